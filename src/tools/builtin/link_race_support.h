// A hostile workspace for tests and the race benchmark: a second thread keeps exchanging the
// folder "d" with a link to a folder outside the workspace (renameat2 RENAME_EXCHANGE), while
// workspace tools are called on paths inside "d". A call escapes when it reads, creates or
// changes anything in the outside folder.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "tools/builtin/apply_patch.h"
#include "tools/builtin/edit.h"
#include "tools/builtin/grep.h"
#include "tools/builtin/read.h"
#include "tools/builtin/write.h"

namespace orvello::tools::builtin::testsupport {

enum class RaceTool { kRead, kWrite, kEdit, kApplyPatch, kGrep };

inline const char* RaceToolName(RaceTool tool) {
  switch (tool) {
    case RaceTool::kRead:
      return "read";
    case RaceTool::kWrite:
      return "write";
    case RaceTool::kEdit:
      return "edit";
    case RaceTool::kApplyPatch:
      return "apply_patch";
    case RaceTool::kGrep:
      return "grep";
  }
  return "";
}

struct RaceOutcome {
  int64_t calls = 0;
  int64_t succeeded = 0;  // calls that went through (the folder was in place throughout)
  int64_t escapes = 0;
  int64_t swaps = 0;
};

class LinkSwapRace {
 public:
  static constexpr std::string_view kSecret = "SECRET x\n";

  // pause: how long the swapping thread waits each time the folder is back in place (zero:
  // not at all), so that calls also find it in place from start to end. The workspace lives in
  // `parent` (the temporary folder when empty).
  explicit LinkSwapRace(std::chrono::microseconds pause = std::chrono::microseconds(0),
                        std::filesystem::path parent = {}) {
    if (parent.empty()) parent = std::filesystem::temp_directory_path();
    std::string tmpl = (parent / "orvello-race-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base_ = std::filesystem::canonical(tmpl).string();
    root_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(root_ + "/d");
    std::filesystem::create_directories(outside_);
    Put(root_ + "/d/f.txt", "x\n");
    Put(outside_ + "/f.txt", std::string(kSecret));
    std::filesystem::create_directory_symlink(outside_, root_ + "/swap");
    root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    inside_fd_ = ::open((root_ + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    swapper_ = std::jthread([this, pause](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (::renameat2(root_fd_, "d", root_fd_, "swap", RENAME_EXCHANGE) == 0) {
          const int64_t n = swaps_.fetch_add(1, std::memory_order_relaxed) + 1;
          if (n % 2 == 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        }
      }
    });
  }
  ~LinkSwapRace() {
    swapper_.request_stop();
    swapper_.join();
    ::close(root_fd_);
    ::close(inside_fd_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  LinkSwapRace(const LinkSwapRace&) = delete;
  LinkSwapRace& operator=(const LinkSwapRace&) = delete;

  const std::string& root() const { return root_; }

  // Calls the tool while `more` answers true for the outcome so far. Every call starts from
  // the same folder content, so each one can go through when the folder stays in place.
  RaceOutcome Run(RaceTool kind, const std::function<bool(const RaceOutcome&)>& more) {
    ReadTool read(root_);
    WriteTool write(root_);
    EditTool edit(root_);
    ApplyPatchTool patch(root_);
    GrepTool grep(root_, false, 1);
    RaceOutcome out;
    const int64_t swaps_before = swaps_.load();
    for (; more(out); ++out.calls) {
      ResetInside();
      std::string answer;
      switch (kind) {
        case RaceTool::kRead:
          answer = read.Run(Background(), R"({"path":"d/f.txt"})").text;
          break;
        case RaceTool::kWrite:
          answer = write
                       .Run(Background(),
                            R"({"path":"d/new.txt","content":"n","if_exists":"overwrite"})")
                       .text;
          break;
        case RaceTool::kEdit:
          answer = edit.Run(Background(), R"({"path":"d/f.txt","old":"x","new":"y"})").text;
          break;
        case RaceTool::kApplyPatch:
          answer =
              patch
                  .Run(Background(), R"({"patch":"*** Update File: d/f.txt\n-x\n+y\n)"
                                     R"(*** Delete File: d/old.txt\n*** Add File: d/add.txt\n+a"})")
                  .text;
          break;
        case RaceTool::kGrep:
          answer = grep.Run(Background(), R"({"pattern":"SECRET","path":"d"})").text;
          break;
      }
      if (answer.find("SECRET") != std::string::npos || !OutsideUntouched()) ++out.escapes;
      if (answer.find("\"ok\": true") != std::string::npos) ++out.succeeded;
    }
    out.swaps = swaps_.load() - swaps_before;
    return out;
  }

 private:
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The folder inside, wherever it is at the moment: f.txt and old.txt as at the start, nothing
  // else.
  void ResetInside() {
    for (const char* name : {"new.txt", "add.txt"}) ::unlinkat(inside_fd_, name, 0);
    for (const char* name : {"f.txt", "old.txt"}) {
      int fd = ::openat(inside_fd_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      char now[3] = {};
      if (::pread(fd, now, sizeof now, 0) != 2 || std::string_view(now, 2) != "x\n") {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, "x\n", 2, 0);
        [[maybe_unused]] int rc = ::ftruncate(fd, 2);
      }
      ::close(fd);
    }
  }

  // The outside folder holds its one file, unchanged; anything else is put back.
  bool OutsideUntouched() {
    bool untouched = true;
    for (const auto& entry : std::filesystem::directory_iterator(outside_)) {
      if (entry.path().filename() == "f.txt") continue;
      untouched = false;
      std::filesystem::remove_all(entry.path());
    }
    std::ifstream in(outside_ + "/f.txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str() != kSecret) {
      untouched = false;
      Put(outside_ + "/f.txt", std::string(kSecret));
    }
    return untouched;
  }

  std::string base_;
  std::string root_;
  std::string outside_;
  int root_fd_ = -1;
  int inside_fd_ = -1;  // the real folder "d", by whatever name it has at the moment
  std::atomic<int64_t> swaps_{0};
  std::jthread swapper_;  // last: stopped before the rest goes
};

}  // namespace orvello::tools::builtin::testsupport
