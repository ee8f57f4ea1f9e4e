// The whole authorisation against the SDK's example server and its authorisation server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "mcpclient/manager.h"
#include "mcpclient/peers_test_support.h"
#include "mcpclient/secret_store.h"

namespace orvello::mcpclient {
namespace {

using ::testing::HasSubstr;

// Answers only the nine permission bits, so an owner-only file reads as 0600. A failed stat
// records a test failure without aborting, and the zeroed struct then gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads the file as raw bytes. A missing file just leaves the stream failed, so the answer is an
// empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bool parameter goes to server_.Start, and the suite runs each test twice, named "Plain" for
// false and "Strict" for true.
class OAuthPeerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Start answers an empty string on success and a failure text otherwise.
    ASSERT_EQ(server_.Start(GetParam()), "") << "the example server did not start";
  }

  // Builds a manager for one enabled server "demo" at the example server's URL, with the
  // local-endpoint switch on. The browser is captured by reference, so it must outlive the
  // returned manager.
  Manager Make(peers::TestBrowser& browser) {
    config::MCPConfig cfg{.enabled = true,
                          .servers = {{"demo",
                                       {.enabled = true,
                                        .display_name = "Demo",
                                        .transport = "streamable_http",
                                        .url = server_.URL(),
                                        .permissions = {.read = true, .write = true}}}},
                          .allow_local_endpoints = true};
    return NewManager(cfg, store_, ManagerOptions{.open_browser = [&browser](std::string_view url) {
                        return browser.Open(url);
                      }});
  }

  peers::OAuthExample server_;
  testing::TempDir config_;
  std::shared_ptr<SecretStore> store_ = *NewSecretStore(
      "", config::FixedEnvironment("/nowhere", "/", {{"XDG_CONFIG_HOME", config_.Path("xdg")}}));
};

TEST_P(OAuthPeerTest, FirstConnectAuthorisesLaterOnesUseTheStoredToken) {
  peers::TestBrowser browser;
  Manager m = Make(browser);
  // With no stored token the connect must run the whole flow, which opens the authorisation page
  // exactly once.
  Status st = m.ConnectServer(Background(), "demo");
  ASSERT_TRUE(st) << st.error().Message() << "\n" << server_.peer->Output();
  ServerStatus row = m.Statuses().at(0);
  EXPECT_EQ(row.status, "connected");
  EXPECT_GT(row.tool_count, 0);
  EXPECT_EQ(browser.Opened().size(), 1u);
  EXPECT_EQ(browser.Pages(),
            std::vector<std::string>{"Orvello connected to Demo. You can close this window."});

  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  tools::ToolPtr greet = reg.Get("mcp_demo_greet");
  ASSERT_TRUE(greet) << ::testing::PrintToString(reg.Names());
  // A tool call that reaches the server shows that the saved token also works past initialize.
  tools::RunResult r = greet->Run(Background(), R"({"name":"Ada"})");
  ASSERT_FALSE(r.failed()) << r.error->Message();
  EXPECT_THAT(r.text, HasSubstr("Hello, Ada!"));
  // Closing before the file is read leaves the stored token in place for the second manager below.
  m.Close();

  // The token file: owner-only, and the layout of the store.
  const std::string path = config_.Path("xdg/orvello/mcp-secrets.json");
  ASSERT_EQ(store_->Path(), path);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(config_.Path("xdg/orvello")), 0700u);
  std::string text = ReadText(path);
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["servers"].size(), 1u);
  const nlohmann::json& entry = (*doc)["servers"]["demo"];
  EXPECT_EQ(entry["token_type"], "bearer");
  EXPECT_FALSE(entry["access_token"].get<std::string>().empty());
  EXPECT_FALSE(entry.contains("refresh_token"));
  // The token was issued moments ago. The 50 to 60 minute window allows for the test's own running
  // time against an expiry at most an hour ahead.
  auto expiry = internal::ParseExpiry(entry["expiry"].get<std::string>());
  ASSERT_TRUE(expiry);
  Duration left = expiry->first.Sub(Now());
  EXPECT_GT(left, std::chrono::minutes(50));
  EXPECT_LE(left, std::chrono::minutes(60));
  // Pins the store's layout: two-space indentation, servers keyed by name, and access_token as the
  // entry's first key.
  EXPECT_TRUE(text.starts_with("{\n  \"servers\": {\n    \"demo\": {\n      \"access_token\": "));
  EXPECT_TRUE(text.ends_with("}\n"));

  // A new manager connects with the stored token and opens no browser.
  peers::TestBrowser unused;
  // The second manager shares store_, so it finds the token written by the first.
  Manager again = Make(unused);
  ASSERT_TRUE(again.ConnectServer(Background(), "demo"));
  EXPECT_TRUE(unused.Opened().empty());
  again.Close();
}

TEST_P(OAuthPeerTest, MismatchedStateFailsAndSavesNothing) {
  peers::TestBrowser browser;
  // Everything from the first "state=" on is replaced, so the callback keeps the real code but
  // carries a state the flow never sent.
  browser.rewrite = [](std::string location) {
    size_t at = location.find("state=");
    return location.substr(0, at) + "state=forged";
  };
  Manager m = Make(browser);
  Status st = m.ConnectServer(Background(), "demo");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("oauth: the authorization state does not match"));
  // The failed flow leaves the server needing authorisation and never creates the token file.
  EXPECT_EQ(m.Statuses().at(0).status, "auth_required");
  EXPECT_EQ(browser.Opened().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store_->Path()));
}

INSTANTIATE_TEST_SUITE_P(Modes, OAuthPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Strict" : "Plain"; });

}  // namespace
}  // namespace orvello::mcpclient
