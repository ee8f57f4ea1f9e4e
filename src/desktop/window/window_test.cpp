// The desktop program as a user starts it where there is a display (CTest runs this binary
// under Xvfb): its window opens with its title and size, start-up runs the kernel, and SIGTERM
// ends the program through the ordered shutdown with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/context.h"
#include "process/command.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;

using testing::ReadFile;

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb";
    for (const char* d : {"home/.config/orvello", "cwd"}) {
      std::filesystem::create_directories(dir_.Path(d));
    }
  }

  std::unique_ptr<process::Process> Start() {
    process::Command cmd;
    cmd.argv = {DESKTOP_PROGRAM};
    cmd.dir = dir_.Path("cwd");
    cmd.env_overrides = {{"HOME", dir_.Path("home")},
                         {"XDG_CONFIG_HOME", dir_.Path("home/.config")},
                         {"XDG_DATA_HOME", dir_.Path("home/.local/share")},
                         {"XDG_CACHE_HOME", dir_.Path("home/.cache")}};
    cmd.timeout = 240s;
    auto p = testing::StartLogged(std::move(cmd), out_);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The display's window tree as xwininfo lists it.
  static std::string Windows() {
    process::Command cmd;
    cmd.argv = {"xwininfo", "-root", "-tree"};
    cmd.stdout_to = process::Output::Capture();
    cmd.timeout = 30s;
    return process::Run(Background(), cmd).stdout_buf.String();
  }

  // Waits until `ok` holds for what `read` answers, at most 150 s of wall time however slow
  // each reading is on a busy machine; answers the last reading.
  template <class Read, class Ok>
  static std::string WaitFor(Read read, Ok ok) {
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    std::string last;
    for (;;) {
      last = read();
      if (ok(last) || std::chrono::steady_clock::now() >= deadline) return last;
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::TempDir dir_{"orvello-window"};
  const std::string out_ = dir_.Path("out");
};

TEST_F(ProgramWindowTest, OpensItsWindowAndEndsOnSIGTERM) {
  auto app = Start();
  ASSERT_TRUE(app);

  // A top-level window named "Orvello", 1280 by 800.
  const std::regex window(R"re("Orvello": \("orvello-desktop" [^)]*\)\s+(\d+)x(\d+))re");
  std::smatch m;
  const std::string tree = WaitFor(Windows, [&](const std::string& t) {
    return std::regex_search(t, m, window);
  });
  ASSERT_TRUE(std::regex_search(tree, m, window)) << tree << ReadFile(out_);
  EXPECT_EQ(m[1].str() + "x" + m[2].str(), "1280x800");

  // Start-up runs the kernel with the desktop channel.
  EXPECT_NE(WaitFor([&] { return ReadFile(out_); },
                    [](const std::string& s) {
                      return s.find("kernel channel starting") != std::string::npos;
                    })
                .find("kernel channel starting"),
            std::string::npos)
      << ReadFile(out_);

  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  const std::string log = ReadFile(out_);
  EXPECT_EQ(r->exit_code, 0) << log;
  // The ordered shutdown stopped the kernel's channel, and the window is gone.
  EXPECT_NE(log.find("kernel channel stopped"), std::string::npos) << log;
  EXPECT_FALSE(std::regex_search(Windows(), window));
}

}  // namespace
}  // namespace orvello::desktop
