// Test support: a private temporary home with a configuration folder and a working folder,
// and the fixed environment that points at them. Tests never see the real home folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/environment.h"

namespace orvello::config::testfixture {

// Creates root, then root/home as the home folder and home/work/proj as the working folder, so
// ProjectFile sits inside the home tree. The destructor removes the whole root.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvello-config-XXXXXX").string();
    // mkdtemp fills in the X characters in place; on failure root_ stays empty and the expectation
    // below reports it.
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(root_.empty());
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    cwd_ = home_ + "/work/proj";
    std::filesystem::create_directories(cwd_);
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if cleanup fails.
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }
  // This matches DefaultGlobalConfigPath as long as vars has no XDG_CONFIG_HOME.
  std::string UserFile() const { return home_ + "/.config/orvello/config.yaml"; }
  std::string FallbackFile() const { return home_ + "/.orvello/config.yaml"; }
  std::string ProjectFile() const { return cwd_ + "/.orvello/config.yaml"; }

  // Creates the folder before switching, so loads can run there.
  void set_cwd(std::string cwd) {
    std::filesystem::create_directories(cwd);
    cwd_ = std::move(cwd);
  }
  std::map<std::string, std::string>& vars() { return vars_; }
  // Built from the current home, cwd and vars on each call, so tests call it again after changing
  // them.
  Environment Env() const { return FixedEnvironment(home_, cwd_, vars_); }

 private:
  std::string root_;
  std::string home_;
  std::string cwd_;
  std::map<std::string, std::string> vars_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission and special bits, so a result compares directly with
  // 0600 or 0700.
  return st.st_mode & 07777;
}

}  // namespace orvello::config::testfixture
