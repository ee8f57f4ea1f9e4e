// The program itself in browser mode, on a user's folders under a temporary folder: it starts,
// answers calls through the bridge, serves its page, and ends with status 0 on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/test_support.h"
#include "net/client.h"
#include "process/command.h"
#include "testing/program.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;

using testing::ReadFile;

// Runs the built program as a child in browser mode. HOME and the XDG folders point into the
// fixture's temporary folder, and both display variables are empty, so the page is served rather
// than shown and no real user folders are read.
class ProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<process::Process> Start(std::vector<std::string> args) {
    process::Command cmd;
    cmd.argv = {DESKTOP_PROGRAM, "--browser"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The child runs in the fixture's cwd folder, and its output is logged to the out file, which
    // failure messages read back.
    cmd.dir = fx_.dir.Path("cwd");
    cmd.env_overrides = {{"HOME", fx_.Home()},
                         {"XDG_CONFIG_HOME", fx_.dir.Path("home/.config")},
                         {"XDG_DATA_HOME", fx_.dir.Path("home/.local/share")},
                         {"XDG_CACHE_HOME", fx_.dir.Path("home/.cache")},
                         {"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""}};
    // 120 seconds bound the child's whole run.
    cmd.timeout = 120s;
    auto p = testing::StartLogged(std::move(cmd), fx_.dir.Path("out"));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    // A failed start is reported by the EXPECT above and returns null, which each test's
    // ASSERT_TRUE(app) stops on.
    return p ? std::move(*p) : nullptr;
  }

  // The page's address once the program has written it.
  std::string WaitForURL(const std::string& url_file) {
    // Polls every 10 ms for up to 12000 tries, about two minutes; the URL counts only once its
    // trailing line feed is there, so a half-written file is not taken.
    for (int i = 0; i < 12000; ++i) {
      std::string url = ReadFile(url_file);
      if (url.ends_with("\n")) return url.substr(0, url.size() - 1);
      std::this_thread::sleep_for(10ms);
    }
    // An empty string means the URL never appeared; callers check its prefix or its emptiness.
    return "";
  }

  Result<net::Reply> Call(const std::string& origin, const std::string& token,
                             const std::string& method, const std::string& args = "[]") {
    net::ClientOptions options;
    // The client gets an empty ProxySettings rather than one taken from the environment.
    options.proxy = net::ProxySettings{};
    net::Client client(options);
    // A method is called by POST to /api/call/<method>. The body holds the arguments as a JSON
    // array, and the request carries the token from the page's URL and an Origin equal to the
    // page's own.
    auto req = net::NewRequest("POST", origin + "/api/call/" + method, args);
    req->headers.Set("X-Orvello-Token", token);
    req->headers.Set("Origin", origin);
    req->headers.Set("Content-Type", "application/json");
    return client.Do(Background(), std::move(*req));
  }

  testsupport::Fixture fx_;
};

TEST_F(ProgramTest, StartsAnswersAndEndsOnSIGTERM) {
  fx_.WriteConfig();
  fx_.StoreSession(fx_.Workspace());
  const std::string url_file = fx_.dir.Path("url");
  auto app = Start({"--url-file", url_file});
  ASSERT_TRUE(app);
  const std::string url = WaitForURL(url_file);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << ReadFile(fx_.dir.Path("out"));
  const std::string origin = url.substr(0, url.find("/#t="));
  const std::string token = url.substr(url.find("#t=") + 3);

  std::string status;
  // Polls StartupStatus until the reply reports ready, stopping early once it mentions a failure,
  // so the expectation below shows the failed status.
  for (int i = 0; i < 12000 && status.find(R"("ready":true)") == std::string::npos; ++i) {
    auto reply = Call(origin, token, "StartupStatus");
    ASSERT_TRUE(reply.has_value());
    status = reply->body;
    if (status.find("failed") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, R"({"ok":true,"result":{"phase":"ready","ready":true}})");
  auto version = Call(origin, token, "AppVersion");
  ASSERT_TRUE(version.has_value());
  // This build of the program reports its version as "dev".
  EXPECT_EQ(version->body, R"({"ok":true,"result":"dev"})");

  net::ClientOptions options;
  options.proxy = net::ProxySettings{};
  net::Client client(options);
  // The page itself is fetched at / with no token header.
  auto page = client.Do(Background(), std::move(*net::NewRequest("GET", origin + "/", "")));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Orvello</title>"), std::string::npos);

  // SIGTERM starts the ordered quit; exit code 0 shows the program handled the signal and ended
  // normally.
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << ReadFile(fx_.dir.Path("out"));
}

// Sends the signal as soon as the URL is written, when startup may not have finished, and still
// expects exit code 0.
TEST_F(ProgramTest, EndsCleanlyOnSIGTERMRightAfterStart) {
  fx_.WriteConfig();
  const std::string url_file = fx_.dir.Path("url");
  auto app = Start({"--url-file", url_file});
  ASSERT_TRUE(app);
  ASSERT_FALSE(WaitForURL(url_file).empty());
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << ReadFile(fx_.dir.Path("out"));
}

// An unknown flag makes the program print the error to stderr and exit with 2 before it starts
// anything.
TEST_F(ProgramTest, ABadFlagIsAUsageError) {
  auto app = Start({"--no-such-flag"});
  ASSERT_TRUE(app);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(ReadFile(fx_.dir.Path("out")).find("unknown flag: --no-such-flag"),
            std::string::npos);
}

}  // namespace
}  // namespace orvello::desktop
