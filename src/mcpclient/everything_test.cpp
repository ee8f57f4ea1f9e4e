// The client against the reference MCP server that offers every kind of tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "mcpclient/manager.h"
#include "mcpclient/peers_test_support.h"
#include "mcpclient/session.h"

namespace orvello::mcpclient {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts one reference server for the whole suite and deletes it after the last test. A failed
// start is kept in start_error_, so each test fails in SetUp instead of running against no server.
class EverythingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new peers::Everything();
    start_error_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(start_error_, "") << "the everything server did not start"; }

  // Gives MCP on, with the single server "everything" enabled over streamable_http at the server's
  // URL. allow_local_endpoints is passed to both the URL check and the dialer. Passing another
  // display_name yields settings that no longer equal the connected ones.
  static config::MCPConfig Config(std::string display_name = "Everything") {
    return {.enabled = true,
            .servers = {{"everything",
                         {.enabled = true,
                          .display_name = std::move(display_name),
                          .transport = "streamable_http",
                          .url = server_->URL(),
                          .permissions = {.read = true, .write = true}}}},
            .allow_local_endpoints = true};
  }

  // Runs a registered tool with raw argument text and parses its reply text as JSON. A missing
  // tool, or text that is not JSON, records a failure and yields null, so the caller's field
  // checks fail too.
  static nlohmann::json Run(tools::Registry& reg, const std::string& name, std::string args) {
    tools::ToolPtr tool = reg.Get(name);
    if (!tool) {
      ADD_FAILURE() << "no tool " << name;
      return nullptr;
    }
    tools::RunResult r = tool->Run(Background(), args);
    auto env = json::Parse(r.text);
    if (!env) ADD_FAILURE() << name << ": " << (r.error ? r.error->Message() : r.text);
    return env ? *env : nlohmann::json();
  }

  static peers::Everything* server_;
  static std::string start_error_;
};

peers::Everything* EverythingTest::server_ = nullptr;
std::string EverythingTest::start_error_;

TEST_F(EverythingTest, ToolsAreRegisteredAndCalled) {
  Manager m = NewManager(Config());
  ASSERT_TRUE(m.ConnectServer(Background(), "everything"));
  // One configured server gives one row, at index 0, and this server lists 13 tools.
  ServerStatus row = m.Statuses().at(0);
  EXPECT_EQ(row.status, "connected");
  EXPECT_EQ(row.tool_count, 13);

  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  std::vector<std::string> names = reg.Names();
  EXPECT_EQ(names.size(), 13u);
  // Every name gets the mcp_ prefix and the server id. Hyphens in tool names become underscores,
  // as trigger-long-running-operation shows.
  EXPECT_THAT(names, Each(StartsWith("mcp_everything_")));
  EXPECT_THAT(names, Contains("mcp_everything_trigger_long_running_operation"));
  EXPECT_FALSE(reg.RequiresConfirmation("mcp_everything_get_sum"));
  EXPECT_TRUE(reg.RequiresConfirmation("mcp_everything_toggle_simulated_logging"));
  EXPECT_THAT(reg.Get("mcp_everything_echo")->Description(), StartsWith("Everything MCP tool: "));

  nlohmann::json echo = Run(reg, "mcp_everything_echo", R"({"message":"hello"})");
  EXPECT_EQ(echo["ok"], true);
  EXPECT_EQ(echo["data"]["content"], "Echo: hello");

  // Non-image text comes first, and each image item is appended after a newline as a line of JSON.
  nlohmann::json image = Run(reg, "mcp_everything_get_tiny_image", "");
  std::string content = image["data"]["content"];
  EXPECT_THAT(content, HasSubstr("\n{\"type\":\"image\",\"data\":\"iVBORw0KGgo"));
  EXPECT_THAT(content, HasSubstr(R"("mimeType":"image/png"})"));

  nlohmann::json weather =
      Run(reg, "mcp_everything_get_structured_content", R"({"location":"New York"})");
  ASSERT_TRUE(weather["data"].contains("structured_content"));
  EXPECT_TRUE(weather["data"]["structured_content"].contains("temperature"));
  // The content text holds the structured content as JSON and parses back to the same value.
  EXPECT_EQ(*json::Parse(weather["data"]["content"].get<std::string>()),
            weather["data"]["structured_content"]);

  // Arguments the tool refuses come back as an error result.
  nlohmann::json refused = Run(reg, "mcp_everything_echo", "{}");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "mcp.tool_error");
  EXPECT_THAT(refused["error"]["message"].get<std::string>(), HasSubstr("Input validation error"));

  // The server sees nothing of our environment but PATH and its temporary HOME.
  nlohmann::json env = Run(reg, "mcp_everything_get_env", "");
  auto vars = json::Parse(env["data"]["content"].get<std::string>());
  ASSERT_TRUE(vars);
  std::vector<std::string> keys;
  for (auto it = vars->begin(); it != vars->end(); ++it) keys.push_back(it.key());
  // The server runs with exactly these three variables, so any other key taken over from the
  // test's environment fails the match.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("PATH", "HOME", "PORT"));
  m.Close();
}

// Uses a Session without the manager, so the tool goes by its server-side name. The _meta progress
// token asks for progress notifications during the 0.3 second, 3-step operation, and the call
// still ends with one text item.
TEST_F(EverythingTest, LongRunningOperationWithProgress) {
  SessionOptions o;
  o.endpoint = *net::URL::Parse(server_->URL());
  o.http = std::make_shared<net::Client>();
  o.client = {"orvello", "Orvello", "test"};
  auto s = Session::Connect(Background(), o);
  ASSERT_TRUE(s) << s.error().Message();
  auto r = (*s)->CallTool(Background(), {.name = "trigger-long-running-operation",
                                         .arguments = R"({"duration":0.3,"steps":3})",
                                         .meta = R"({"progressToken":"op-1"})"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_THAT(r->content[0].text, HasSubstr("Long running operation completed"));
  EXPECT_TRUE((*s)->Close());
}

TEST_F(EverythingTest, ConcurrentCalls) {
  Manager m = NewManager(Config());
  ASSERT_TRUE(m.ConnectServer(Background(), "everything"));
  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  tools::ToolPtr sum = reg.Get("mcp_everything_get_sum");
  ASSERT_TRUE(sum);
  // Six calls run at once through one registered tool, and so through one shared session.
  constexpr int kCalls = 6;
  std::vector<std::string> got(kCalls);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        tools::RunResult r = sum->Run(Background(), "{\"a\":" + std::to_string(i) + ",\"b\":1}");
        auto env = json::Parse(r.text);
        // Each thread writes only its own slot, so got needs no lock.
        got[i] = env ? (*env)["data"]["content"].get<std::string>() : r.error->Message();
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(got[i],
              "The sum of " + std::to_string(i) + " and 1 is " + std::to_string(i + 1) + ".");
  }
  m.Close();
}

TEST_F(EverythingTest, UpdateConfigCloseAndRegister) {
  Manager m = NewManager(Config());
  ASSERT_TRUE(m.ConnectServer(Background(), "everything"));
  // The same settings passed again leave the session in place and the row connected with its 13
  // tools.
  m.UpdateConfig(Config());
  EXPECT_EQ(m.Statuses().at(0).status, "connected");
  EXPECT_EQ(m.Statuses().at(0).tool_count, 13);

  tools::Registry before = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(before));
  // A new display name makes the settings differ, so the session is dropped and closed and the row
  // falls back to disconnected.
  m.UpdateConfig(Config("Renamed"));
  EXPECT_EQ(m.Statuses().at(0).status, "disconnected");
  // A tool registered before the drop still holds the closed session and fails with
  // kSessionClosed.
  tools::RunResult dropped =
      before.Get("mcp_everything_echo")->Run(Background(), R"({"message":"x"})");
  ASSERT_TRUE(dropped.failed());
  EXPECT_TRUE(Is(*dropped.error, kSessionClosed));

  ASSERT_TRUE(m.ConnectServer(Background(), "everything"));
  m.Close();
  // Close empties the connected servers, so a fresh registry gets no tools although the server was
  // just connected.
  tools::Registry after = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(after));
  EXPECT_TRUE(after.Names().empty());
}

}  // namespace
}  // namespace orvello::mcpclient
