// Test fixtures of the workspace operations: a temp folder holding a workspace "ws", a folder
// "outside" beside it and a session registry whose one session works in "ws"; HOME and the
// XDG folders point into the temp folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "session/registry.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace orvello::desktop::workspace::testsupport {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest()
      : home_("HOME", temp_.Path("home")),
        xdg_config_("XDG_CONFIG_HOME", temp_.Path("home/.config")),
        xdg_data_("XDG_DATA_HOME", temp_.Path("home/.local/share")) {
    std::filesystem::create_directories(temp_.Path("home"));
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(outside());
  }

  void SetUp() override { UseWorkspace(root()); }

  // A fresh registry whose one session works in `workspace`.
  void UseWorkspace(const std::string& workspace) {
    auto registry = session::Registry::New(temp_.Path("tapes"));
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_ = *registry;
    auto created = registry_->Create(workspace, "");
    ASSERT_TRUE(created) << created.error().Message();
    id_ = created->id;
  }

  // The temp folder holding everything of the test.
  std::string base() const { return temp_.path(); }
  std::string root() const { return temp_.Path("ws"); }
  std::string outside() const { return temp_.Path("outside"); }
  std::string Path(const std::string& rel) const { return root() + "/" + rel; }

  static void WriteAbs(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void Write(const std::string& rel, const std::string& content) const {
    WriteAbs(Path(rel), content);
  }
  static std::string ReadAbs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::filesystem::create_symlink(target, Path(rel));
  }
  static bool ExistsAbs(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  bool Exists(const std::string& rel) const { return ExistsAbs(Path(rel)); }

  const session::Registry& registry() const { return *registry_; }
  const std::string& id() const { return id_; }

 private:
  testing::TempDir temp_{"orvello-desktop-ws"};
  testing::ScopedEnv home_, xdg_config_, xdg_data_;
  std::shared_ptr<session::Registry> registry_;
  std::string id_;
};

}  // namespace orvello::desktop::workspace::testsupport
