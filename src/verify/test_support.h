// Test fixtures of the verification package: a temporary home with a workspace and a store
// folder (HOME and XDG_CONFIG_HOME point into it, git reads no system configuration), and git
// in that workspace.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process/command.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace orvello::verify::testsupport {

using testing::ScopedEnv;

// <base>/home (HOME), <base>/ws (the workspace), <base>/store (the store folder).
class Sandbox {
 public:
  Sandbox()
      : dir_("orvello-verify"),
        base_(dir_.path()),
        home_("HOME", base_ + "/home"),
        xdg_("XDG_CONFIG_HOME", base_ + "/home/.config"),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    std::filesystem::create_directories(base_ + "/home");
    std::filesystem::create_directories(base_ + "/ws");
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
  testing::TempDir dir_;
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

}  // namespace orvello::verify::testsupport
