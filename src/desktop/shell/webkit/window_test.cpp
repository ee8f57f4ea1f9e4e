// The shell's test program in a real WebKitGTK window (CTest runs this binary under Xvfb) and,
// without a display, in browser mode. The test page drives the bridge from inside and reports
// what it saw; see testapp/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/shell/assets.h"
#include "net/client.h"
#include "process/command.h"

namespace orvello::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reports of one run, by name (the last of each name).
struct AppRun {
  int exit_code = -1;
  std::vector<std::string> names;  // in order
  std::map<std::string, json> reports;
  std::string err;

  bool Has(const std::string& name) const { return reports.contains(name); }
  const json& operator[](const std::string& name) const {
    static const json kNull;
    auto it = reports.find(name);
    return it == reports.end() ? kNull : it->second;
  }
};

AppRun Parse(std::string_view out, int exit_code, std::string err) {
  AppRun run{.exit_code = exit_code, .err = std::move(err)};
  std::istringstream lines{std::string(out)};
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line, nullptr, false);
    if (!v.is_object() || !v.contains("report")) continue;
    std::string name = v["report"];
    run.names.push_back(name);
    run.reports[name] = v["value"];
  }
  return run;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell-window-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  process::Command App(std::vector<std::string> args) const {
    process::Command cmd;
    cmd.argv = {SHELL_TEST_APP};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env_overrides = {{"HOME", dir_},
                         {"XDG_DATA_HOME", dir_ + "/data"},
                         {"XDG_CACHE_HOME", dir_ + "/cache"},
                         {"XDG_CONFIG_HOME", dir_ + "/config"}};
    cmd.timeout = 120s;
    cmd.stdout_to = process::Output::Capture();
    cmd.stderr_to = process::Output::Capture(64 << 10);
    return cmd;
  }

  AppRun RunApp(std::vector<std::string> args) const {
    auto r = process::Run(Background(), App(std::move(args)));
    return Parse(r.stdout_buf.String(), r.exit_code, r.stderr_buf.String());
  }

  // Starts the program with its output going to a file, for tests that act while it runs.
  std::unique_ptr<process::Process> Start(process::Command cmd, const std::string& out) const {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.stdout_to = process::Output::File(fd);
    cmd.stderr_to = process::Output::SameAsStdout();
    auto p = process::Start(Background(), std::move(cmd));
    ::close(fd);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // Waits (bounded) until the file holds `text`.
  bool WaitForText(const std::string& path, const std::string& text) const {
    for (int i = 0; i < 6000; ++i) {
      if (ReadFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
};

TEST_F(WindowTest, ThePageCallsReceivesEventsInOrderAndStaysOnTheApp) {
  const std::string png = dir_ + "/snapshot.png";
  AppRun run = RunApp({"--test-hooks", "--snapshot=" + png});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(run.Has("page_error")) << run["page_error"];

  // An event emitted by startup before the page listened was kept for it.
  EXPECT_EQ(run["early"], json::parse(R"({"seq":1,"name":"hello","value":{"early":true}})"));
  EXPECT_EQ(run["echo"], json::parse(R"(["h\u00e9llo \u2713",[1,2.5,{"a":null}]])"));
  EXPECT_EQ(run["unknown"], "unknown method: Missing");
  EXPECT_EQ(run["arity"], "Echo: expects 2 arguments, got 1");
  EXPECT_EQ(run["host_error"], "the host says no");
  // 1,000 events from 4 threads: all there, in seq order, each thread's in its order, and all
  // before the reply of the call that emitted them.
  EXPECT_EQ(run["burst"], json::parse(
                              R"({"emitted":1000,"count":1000,"contiguous":true,
                                  "per_thread_in_order":true})"));
  // The page's own world has neither the handler nor the relay.
  EXPECT_EQ(run["page_world"], json::parse(R"({"handler":"undefined","deliver":"undefined"})"));
  EXPECT_EQ(run["fetch"]["index_status"], 200);
  EXPECT_EQ(run["fetch"]["csp"], std::string(kContentSecurityPolicy));
  EXPECT_EQ(run["fetch"]["nosniff"], "nosniff");
  EXPECT_EQ(run["fetch"]["referrer"], "no-referrer");
  EXPECT_EQ(run["fetch"]["missing_status"], 404);

  // No second window, no navigation away: window.open and the page leaving for a web address
  // went to OpenURL (recorded under the test hooks); a frame, file:, javascript: and other
  // origins went nowhere.
  const json& nav = run["navigation"];
  EXPECT_EQ(nav["window_open_null"], true);
  EXPECT_EQ(nav["new_window"], true);
  EXPECT_EQ(nav["navigate"], true);
  EXPECT_EQ(nav["location"], "orvello://app/");
  EXPECT_EQ(nav["opened"], json::parse(R"(["https://example.test/new-window",
                                           "https://example.test/navigate"])"));

  ASSERT_TRUE(run.Has("snapshot")) << run["snapshot_error"];
  EXPECT_EQ(run["snapshot"]["width"], 800);
  EXPECT_EQ(run["snapshot"]["height"], 600);
  EXPECT_GT(run["snapshot"]["unlike_corner"].get<int>(), 10000);  // not blank
  EXPECT_TRUE(fs::exists(png));

  // The ordered quit: shutdown ran, then Run returned.
  std::vector<std::string> tail(run.names.end() - 2, run.names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"shutdown", "exit"}));
}

TEST_F(WindowTest, LocalStorageSurvivesARelaunch) {
  AppRun first = RunApp({"--test-hooks"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(first["stored_set"].is_string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/data/orvello/webview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  AppRun second = RunApp({"--test-hooks", "--phase=relaunch"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second["stored"], first["stored_set"]);
}

TEST_F(WindowTest, ASignalRunsTheOrderedQuit) {
  const std::string out = dir_ + "/out";
  auto app = Start(App({"--test-hooks", "--phase=idle"}), out);
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitForText(out, R"({"report":"ready","value":true})")) << ReadFile(out);
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << ReadFile(out);
  std::string text = ReadFile(out);
  auto shutdown = text.find(R"({"report":"shutdown","value":true})");
  auto exit = text.find(R"({"report":"exit","value":true})");
  ASSERT_NE(shutdown, std::string::npos) << text;
  EXPECT_GT(exit, shutdown) << text;
}

TEST_F(WindowTest, WithoutADisplayTheProgramServesTheBrowserInstead) {
  const std::string out = dir_ + "/out";
  const std::string url_file = dir_ + "/url";
  process::Command cmd = App({"--url-file", url_file});
  cmd.env_overrides.push_back({"DISPLAY", ""});
  cmd.env_overrides.push_back({"WAYLAND_DISPLAY", ""});
  auto app = Start(std::move(cmd), out);
  ASSERT_TRUE(app);
  ASSERT_TRUE(WaitForText(out, R"({"report":"startup","value":true})")) << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("shell: no display, using browser mode"), std::string::npos);
  // The token reaches the page through the file only: never the output or the log.
  std::string url = ReadFile(url_file);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  std::string token = url.substr(url.find("#t=") + 3, 64);
  EXPECT_EQ(ReadFile(out).find(token), std::string::npos);

  std::string origin = url.substr(0, url.find("/#t="));
  net::ClientOptions options;
  options.proxy = net::ProxySettings{};
  {
    net::Client client(options);
    auto req = net::NewRequest("POST", origin + "/api/call/Echo", R"(["hi", 1])");
    req->headers.Set("X-Orvello-Token", token);
    req->headers.Set("Origin", origin);
    req->headers.Set("Content-Type", "application/json");
    auto reply = client.Do(Background(), std::move(*req));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"ok":true,"result":["hi",1]})");
  }
  ASSERT_EQ(::kill(app->Pid(), SIGTERM), 0);
  auto r = app->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(ReadFile(out).find(R"({"report":"exit","value":true})"), std::string::npos);
}

}  // namespace
}  // namespace orvello::desktop::shell
