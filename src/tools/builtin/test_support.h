// Test fixtures of the built-in tools: a workspace in a fresh temporary folder with a second
// folder outside it, and helpers to run a tool and read its envelope.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/context.h"
#include "tools/tool.h"

namespace orvello::tools::builtin::testsupport {

// Owns a fresh folder under the system temp directory that holds ws, the root the tools see, and
// outside, a sibling folder for paths that leave the root. The destructor removes both.
class Workspace {
 public:
  Workspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvello-tools-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; without
    // this folder no test can run, so a failure aborts.
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    // The path is made canonical so that root() has links in the temp path resolved and can be
    // compared with the roots the tools resolve.
    base_ = std::filesystem::canonical(made).string();
    root_ = base_ + "/ws";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }
  ~Workspace() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(base_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& root() const { return root_; }
  const std::string& outside() const { return outside_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates any missing parent folders first. The mode is applied with chmod after writing, so the
  // umask does not narrow it.
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }
  std::string Read(const std::string& rel) const { return ReadAbs(Path(rel)); }
  // A missing or unreadable file gives an empty string.
  static std::string ReadAbs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as existing.
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    ::lstat(Path(rel).c_str(), &st);
    // Keeps the permission bits together with setuid, setgid and sticky. When lstat fails, the
    // zeroed stat gives 0.
    return st.st_mode & 07777;
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::filesystem::create_symlink(target, Path(rel));
  }
  void Fifo(const std::string& rel) const { ::mkfifo(Path(rel).c_str(), 0644); }

 private:
  std::string base_;
  std::string root_;
  std::string outside_;
};

// The raw result of one tool run, together with its text parsed as the JSON envelope.
struct Outcome {
  RunResult result;
  nlohmann::json envelope;

  // An envelope without "ok" counts as a failure.
  bool ok() const { return envelope.value("ok", false); }
  std::string code() const {
    return envelope.contains("error") ? envelope["error"].value("code", "") : "";
  }
  std::string message() const {
    return envelope.contains("error") ? envelope["error"].value("message", "") : "";
  }
  const nlohmann::json& data() const { return envelope["data"]; }
};

inline Outcome RunTool(Tool& tool, const std::string& args, const ContextPtr& ctx = Background()) {
  Outcome o{tool.Run(ctx, args), nullptr};
  // The parse is called without exceptions, so text that is not JSON gives a discarded value
  // instead of throwing.
  o.envelope = nlohmann::json::parse(o.result.text, nullptr, false);
  // A failure answers its cause; a success answers none.
  EXPECT_EQ(o.result.failed(), !o.ok()) << o.result.text;
  if (o.result.failed()) {
    // The error carried by the result must have the same message as the envelope's error.message.
    EXPECT_EQ(o.result.error->Message(), o.message());
  }
  return o;
}

inline std::string Args(const nlohmann::json& args) { return args.dump(); }

// A context that is already cancelled before the tool runs, for testing how tools handle
// cancellation.
inline ContextPtr Cancelled() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

}  // namespace orvello::tools::builtin::testsupport
