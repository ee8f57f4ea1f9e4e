#include "verify/revision.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/hash.h"
#include "base/text.h"
#include "process/command.h"

namespace orvello::verify {

namespace {

// The filter driver names of `git config --name-only --get-regexp` lines such as
// "filter.lfs.clean".
std::set<std::string> FilterNames(std::string_view listing) {
  std::set<std::string> names;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (!line.starts_with("filter.")) continue;
    line.remove_prefix(7);
    size_t dot = line.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    names.emplace(line.substr(0, dot));
  }
  return names;
}

process::Command GitCommand(std::string_view root, const std::set<std::string>& filters,
                            std::vector<std::string> args) {
  process::Command cmd;
  cmd.argv = {"git",
              "-C",
              std::string(root),
              "-c",
              "core.fsmonitor=false",
              "-c",
              "core.hooksPath=/dev/null"};
  for (const std::string& name : filters) {
    for (const char* key : {"clean=", "smudge=", "process="}) {
      cmd.argv.push_back("-c");
      cmd.argv.push_back("filter." + name + "." + key);
    }
    cmd.argv.push_back("-c");
    cmd.argv.push_back("filter." + name + ".required=false");
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  process::HideWindow(&cmd);
  return cmd;
}

// Hashes what is written into a pipe while it is written, on a thread of its own, so that the
// digest is ready as soon as the writers are done and the output never sits in memory.
class PipeHasher {
 public:
  PipeHasher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
    UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!done.Valid() || ::fcntl(read_.Get(), F_SETFL, O_NONBLOCK) != 0) {
      read_.Close();
      write_.Close();
      return;
    }
    done_ = std::move(done);
    // A larger pipe means fewer switches between git and us; the default works too.
    (void)::fcntl(write_.Get(), F_SETPIPE_SZ, 1 << 20);
    reader_ = std::jthread([this] { Read(); });
  }
  ~PipeHasher() { Finish(); }
  PipeHasher(const PipeHasher&) = delete;
  PipeHasher& operator=(const PipeHasher&) = delete;

  bool Valid() const { return reader_.joinable() || finished_; }
  // The write end for the writers.
  int Fd() const { return write_.Get(); }

  // Ends the reading once everything the writers wrote has been read, and answers the digest
  // (nothing when reading failed). A process the writers left behind holding the pipe open
  // does not hold this up: what is in the pipe when the writers are done is what counts.
  std::optional<std::string> Finish() {
    if (!finished_) {
      finished_ = true;
      write_.Close();
      if (reader_.joinable()) {
        uint64_t one = 1;
        (void)!::write(done_.Get(), &one, sizeof one);
        reader_.join();
      }
    }
    if (!ok_) return std::nullopt;
    if (!digest_) digest_ = hasher_.FinishHex();
    return digest_;
  }

 private:
  void Read() {
    std::string buf(256 * 1024, '\0');
    bool draining = false;
    for (;;) {
      ssize_t n = ::read(read_.Get(), buf.data(), buf.size());
      if (n > 0) {
        hasher_.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) return;  // every writer is gone
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ok_ = false;
        return;
      }
      if (draining) return;  // writers done and the pipe is empty
      pollfd fds[2] = {{read_.Get(), POLLIN, 0}, {done_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        ok_ = false;
        return;
      }
      if (fds[1].revents & POLLIN) draining = true;
    }
  }

  UniqueFd read_;
  UniqueFd write_;
  UniqueFd done_;
  Sha256Hasher hasher_;
  bool ok_ = true;  // written by the reader, read after the join
  bool finished_ = false;
  std::optional<std::string> digest_;
  std::jthread reader_;  // last: joined before the members it uses go
};

std::optional<std::string> GitRevision(const ContextPtr& ctx, std::string_view root) {
  // Filter drivers run on worktree content during a diff; list them (reading configuration
  // runs nothing) so that each can be switched off.
  process::Command list =
      GitCommand(root, {}, {"config", "--name-only", "--get-regexp", "^filter\\."});
  list.stdout_to = process::Output::Capture(64 * 1024);
  process::RunResult listed = process::Run(ctx, list);
  if (ctx->Done()) return std::nullopt;
  const std::set<std::string> filters = FilterNames(listed.stdout_buf.Head());

  PipeHasher out;
  if (!out.Valid()) return std::nullopt;
  const std::vector<std::vector<std::string>> runs = {
      {"diff", "--binary", "--no-ext-diff", "--no-textconv", "HEAD"},
      {"--no-optional-locks", "status", "--short", "--untracked-files=all"}};
  for (const std::vector<std::string>& args : runs) {
    process::Command cmd = GitCommand(root, filters, args);
    cmd.stdout_to = process::Output::File(out.Fd());
    cmd.stderr_to = process::Output::SameAsStdout();
    if (!process::Run(ctx, cmd).Success()) return std::nullopt;
  }
  auto digest = out.Finish();
  if (!digest) return std::nullopt;
  return "gitworkspace:" + *digest;
}

}  // namespace

std::string CurrentRevision(const ContextPtr& ctx, std::string_view workspace_root) {
  if (workspace_root.empty()) return "";
  if (auto rev = GitRevision(ctx, workspace_root)) return std::move(*rev);
  return "workspace:" + Sha256Hex(text::TrimSpace(workspace_root));
}

}  // namespace orvello::verify
