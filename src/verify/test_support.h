// Test fixtures of the verification package: a temporary home with a workspace and a store
// folder (HOME and XDG_CONFIG_HOME point into it, git reads no system configuration), git in
// that workspace, and an event sink that records what it receives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/event/event.h"
#include "channel/channel.h"
#include "process/command.h"
#include "testing/scoped_env.h"

namespace orvello::verify::testsupport {

using testing::ScopedEnv;

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvello-verify-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return std::filesystem::canonical(tmpl).string();
}

// <base>/home (HOME), <base>/ws (the workspace), <base>/store (the store folder).
class Sandbox {
 public:
  Sandbox()
      : base_(MakeTempDir()),
        home_("HOME", base_ + "/home"),
        xdg_("XDG_CONFIG_HOME", base_ + "/home/.config"),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    std::filesystem::create_directories(base_ + "/home");
    std::filesystem::create_directories(base_ + "/ws");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& base() const { return base_; }
  std::string ws() const { return base_ + "/ws"; }
  std::string store() const { return base_ + "/store"; }
  std::string Path(const std::string& rel) const { return ws() + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(Path(rel)); }

  // Runs git in the workspace; fails the test when git fails.
  void Git(const std::vector<std::string>& args) const {
    process::Command cmd;
    cmd.argv = {"git", "-C", ws()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stdout_to = process::Output::Capture();
    cmd.stderr_to = process::Output::SameAsStdout();
    process::RunResult r = process::Run(Background(), cmd);
    ASSERT_TRUE(r.Success()) << "git " << args[0] << ": " << r.stdout_buf.String();
  }
  // A repository with one commit holding tracked.txt.
  void InitRepo() const {
    Git({"init", "-q"});
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "t"});
    Write("tracked.txt", "one\n");
    Git({"add", "tracked.txt"});
    Git({"commit", "-q", "-m", "init"});
  }

 private:
  std::string base_;
  ScopedEnv home_;
  ScopedEnv xdg_;
  ScopedEnv nosystem_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Records every event; optionally answers each with an error.
class RecordingSink final : public channel::EventSink {
 public:
  explicit RecordingSink(std::optional<std::string> fail = std::nullopt) : fail_(std::move(fail)) {}

  std::string Name() const override { return "recording"; }
  Status Send(const ContextPtr&, const types::Message&) override { return Ok(); }
  Status Start(const ContextPtr&, std::shared_ptr<types::MessageQueue>) override { return Ok(); }
  Status Stop(const ContextPtr&) override { return Ok(); }
  Status AgentEvent(const ContextPtr&, const agent::event::AgentEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    if (fail_) return Fail(*fail_);
    return Ok();
  }

  std::vector<agent::event::AgentEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::optional<std::string> fail_;
  mutable std::mutex mu_;
  std::vector<agent::event::AgentEvent> events_;
};

}  // namespace orvello::verify::testsupport
