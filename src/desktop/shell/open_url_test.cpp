/*
 * Tests CheckOpenTarget against accepted and refused addresses. Also runs a stub opener script
 * through OpenExternal to see which arguments it receives and who its parent is.
 */
#include "desktop/shell/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process/command.h"

namespace orvello::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell-open-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, creating a fresh directory per test that TearDown
    // removes.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits (bounded) until the file exists with a complete last line.
  std::string WaitForFile(const std::string& path) {
    // Polls up to 1000 times at 10 ms, about ten seconds, then gives up with an empty string.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().ends_with("end\n")) return s.str();
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  std::string dir_;
};

TEST_F(OpenURLTest, OnlyWebAddressesAndExistingFoldersMayBeOpened) {
  fs::create_directories(dir_ + "/a folder");
  std::ofstream(dir_ + "/file.txt") << "x";
  const std::string unsupported =
      "open url: only http, https and folder addresses can be opened";
  const std::string no_folder = "open url: not an existing folder";
  struct Case {
    std::string url;
    std::string want;  // the address handed on, or the error
    bool ok;
  };
  // Accepted addresses come back normalized by the parser: the scheme is lowercased, an empty path
  // becomes "/", and a "localhost" host is dropped.
  const Case cases[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c", true},
      {"HTTP://Example.com", "http://Example.com/", true},
      {"file://" + dir_ + "/a%20folder", "file://" + dir_ + "/a%20folder", true},
      {"file://localhost" + dir_, "file://" + dir_, true},
      {"file://" + dir_ + "/file.txt", no_folder, false},
      {"file://" + dir_ + "/missing", no_folder, false},
      {"file://host.example" + dir_, unsupported, false},
      {"file:relative", unsupported, false},
      {"https://", unsupported, false},
      {"javascript:alert(1)", unsupported, false},
      {"ftp://example.com/", unsupported, false},
      {"orvello://app/", unsupported, false},
      {"-h", unsupported, false},
      {"https://example.com/a b", unsupported, false},
      {"https://example.com/\n", unsupported, false},
      {"", unsupported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckOpenTarget(c.url);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
  }
}

TEST_F(OpenURLTest, TheOpenerGetsTheAddressAsOneArgumentAndIsNotOurChild) {
  std::string out = dir_ + "/args";
  std::string opener = dir_ + "/opener";
  // The script writes each argument in brackets, then its parent PID, to a temporary file and
  // renames it, so WaitForFile never reads a half-written result.
  std::ofstream(opener) << "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + out + ".tmp\n"
                           "echo \"parent $PPID\" >> " + out + ".tmp\n"
                           "echo end >> " + out + ".tmp\n"
                           "mv " + out + ".tmp " + out + "\n";
  ::chmod(opener.c_str(), 0755);
  // The query holds shell metacharacters; arriving as one unchanged bracketed argument shows that
  // no shell parsed it.
  const std::string url = "https://example.com/?q=$(touch%20x);echo&a='b'";
  ASSERT_TRUE(OpenExternal(url, opener).has_value());
  std::string got = WaitForFile(out);
  EXPECT_TRUE(got.starts_with("[" + url + "]\nparent ")) << got;
  // The opener's parent must not be this process, because the middle child has exited and the
  // opener was reparented.
  EXPECT_EQ(got.find("parent " + std::to_string(::getpid()) + "\n"), std::string::npos) << got;

  auto missing = SpawnDetached({"no-such-opener-anywhere"});
  ASSERT_FALSE(missing.has_value());
  // LookPath's failure is answered before any fork.
  EXPECT_TRUE(Is(missing.error(), process::kExecNotFound));
  // A refused address never reaches the opener.
  EXPECT_FALSE(OpenExternal("javascript:x", opener).has_value());
}

}  // namespace
}  // namespace orvello::desktop::shell
