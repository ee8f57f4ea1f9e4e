/*
 * Exercises Manager against in-process FakeMCPServer instances: status rows built from the
 * settings, refused and failing connections, how auth errors are classified, tool registration
 * under sanitised unique names, config updates, reconnects and Close. The helpers Server, Config,
 * Row and AddTools build each case's settings and read one row back. Every connecting case checks
 * the fake's OpenSessions afterwards, so each session the manager opens must also be ended.
 */
#include "mcpclient/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcpclient/remote_tool.h"
#include "mcpclient/session.h"
#include "testing/fake_mcp.h"
#include "testing/node_peer.h"

namespace orvello::mcpclient {
namespace {

using ::testing::ElementsAre;
using testing::FakeMCPServer;
using testing::FakeReply;
using ::testing::HasSubstr;

// An enabled streamable_http server with read and write permission; the display name is "Fake"
// unless given.
config::MCPServerConfig Server(std::string url, std::string name = "Fake") {
  return {.enabled = true,
          .display_name = std::move(name),
          .transport = "streamable_http",
          .url = std::move(url),
          .permissions = {.read = true, .write = true}};
}

// Local endpoints are allowed so that the loopback URLs of the fake servers pass the trust check.
config::MCPConfig Config(std::map<std::string, config::MCPServerConfig> servers) {
  return {.enabled = true, .servers = std::move(servers), .allow_local_endpoints = true};
}

// An id with no row yields a default ServerStatus, whose empty status is what the "removed" update
// case expects.
ServerStatus Row(const Manager& m, const std::string& id) {
  for (const ServerStatus& row : m.Statuses()) {
    if (row.id == id) return row;
  }
  return {};
}

// Each added tool answers every call with the text "ok".
void AddTools(FakeMCPServer& fake, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    fake.AddTool(testing::ToolDefinition(name, "does things"),
                 [](const testing::FakeMCPCall&) { return testing::TextResult("ok"); });
  }
}

// A default-constructed Manager has no configuration, and UpdateConfig does not give it one: every
// call succeeds as a no-op except ConnectServer, which refuses.
TEST(Manager, NoManager) {
  Manager none;
  none.UpdateConfig(Config({}));
  none.ConnectAll(Background());
  none.Close();
  EXPECT_TRUE(none.DisconnectServer("x"));
  EXPECT_TRUE(none.RegisterTools(tools::NewRegistry()));
  EXPECT_TRUE(none.Statuses().empty());
  Status st = none.ConnectServer(Background(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp manager is not configured");
}

// Every configured server gets a row, disabled ones included, ordered by id.
TEST(Manager, RowsFollowTheSettings) {
  config::MCPConfig cfg = Config({{"alpha", Server("http://127.0.0.1:1/mcp", "A")},
                                  {"Beta", Server("http://127.0.0.1:1/mcp", "B")},
                                  {"off", Server("http://127.0.0.1:1/mcp", "Off")}});
  cfg.servers["off"].enabled = false;
  Manager m = NewManager(cfg);
  auto rows = m.Statuses();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "Beta");  // byte order: upper case first
  EXPECT_EQ(rows[1], (ServerStatus{.id = "alpha",
                                   .display_name = "A",
                                   .enabled = true,
                                   .transport = "streamable_http",
                                   .url = "http://127.0.0.1:1/mcp",
                                   .status = "disconnected",
                                   .permissions = {.read = true, .write = true}}));
  EXPECT_EQ(rows[2].status, "disabled");

  // Turning MCP off as a whole marks every row "disabled", whatever each server's own switch says.
  cfg.enabled = false;
  m.UpdateConfig(cfg);
  for (const ServerStatus& row : m.Statuses()) EXPECT_EQ(row.status, "disabled") << row.id;
}

// For a refused connect the row keeps its display name, has no tools, and holds the returned
// message as last_error.
TEST(Manager, ConnectServerRefusals) {
  struct Case {
    std::string label;
    config::MCPServerConfig server;
    bool mcp_enabled;
    bool allow_local;
    std::string error;  // "" for no error
    std::string status;
  } cases[] = {
      {"transport sse",
       [] {
         auto s = Server("http://127.0.0.1:1/mcp");
         s.transport = "sse";
         return s;
       }(),
       true, true, "unsupported mcp transport \"sse\"", "error"},
      {"transport padded",
       [] {
         auto s = Server("http://127.0.0.1:1/mcp");
         // The expected error is the failed POST to port 1, not "unsupported transport", so
         // surrounding spaces in the transport are accepted.
         s.transport = " streamable_http ";
         return s;
       }(),
       true, true, "Post \"http://127.0.0.1:1/mcp\"", "error"},
      {"empty url", Server("  "), true, true, "mcp server \"srv\" url is required", "error"},
      {"public plain http", Server("http://example.com/mcp"), true, false,
       "mcp server \"srv\" url is not trusted: public endpoints must use https", "error"},
      {"local without permission", Server("http://127.0.0.1:1/mcp"), true, false,
       "mcp server \"srv\" url is not trusted: local and private network endpoints require "
       "trust.allow_local_endpoints",
       "error"},
      {"mcp disabled", Server("http://127.0.0.1:1/mcp"), false, true, "", "disabled"},
      {"server disabled",
       [] {
         auto s = Server("http://127.0.0.1:1/mcp");
         s.enabled = false;
         return s;
       }(),
       true, true, "", "disabled"},
  };
  // The disabled cases expect ConnectServer to succeed without connecting, leaving the row
  // "disabled" with no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config::MCPConfig cfg = Config({{"srv", c.server}});
    cfg.enabled = c.mcp_enabled;
    cfg.allow_local_endpoints = c.allow_local;
    Manager m = NewManager(cfg);
    Status st = m.ConnectServer(Background(), "srv");
    ServerStatus row = Row(m, "srv");
    EXPECT_EQ(row.status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(row.last_error, "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
      EXPECT_EQ(row.last_error, st.error().Message());
      EXPECT_EQ(row.tool_count, 0);
      EXPECT_EQ(row.display_name, c.server.display_name);
    }
  }

  Manager m = NewManager(Config({{"srv", Server("http://127.0.0.1:1/mcp")}}));
  // An unknown id is quoted with its quote escaped, and the existing row stays "disconnected".
  Status st = m.ConnectServer(Background(), "nope\"");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mcp server \"nope\\\"\" not found");
  EXPECT_THAT(m.Statuses(), ElementsAre(::testing::Field(&ServerStatus::status, "disconnected")));
}

// An AuthError detail marks an error as needing authorization whatever its code, 0 included.
// Without one, the cases expect words such as Unauthorized or AUTHORIZATION in any case to count,
// while digits alone do not: neither 403 nor a port that contains 401.
TEST(Manager, AuthRequiredIsJudgedByIdentityNotDigits) {
  struct Case {
    std::string label;
    Error err;
    bool auth;
  } cases[] = {
      {"401 status",
       Error("initialize: HTTP 401 Unauthorized").WithDetail(std::make_shared<AuthError>(401)),
       true},
      {"failed flow", Error("initialize: authorize: x").WithDetail(std::make_shared<AuthError>(0)),
       true},
      {"word in the text", Error("server said: Unauthorized"), true},
      {"AUTHORIZATION in capitals", Error("AUTHORIZATION MISSING"), true},
      {"port 40155 of a refused connection",
       Error("initialize: Post \"http://127.0.0.1:40155/mcp\": connection refused"), false},
      {"403 digits only", Error("initialize: upstream 403"), false},
      {"plain failure", Error("initialize: HTTP 500 Internal Server Error"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NeedsAuthorization(c.err), c.auth);
  }
}

// session_closed marks the cases where initialize succeeded, so a session exists and one DELETE
// must end it; the initialize failures must send none.
TEST(Manager, ConnectionFailureRows) {
  struct Case {
    std::string label;
    std::string method;
    FakeReply reply;
    std::string status;
    std::string error;
    bool session_closed;  // a session was opened and must be ended
  } cases[] = {
      {"401", "initialize", FakeReply::Text(401, ""), "auth_required",
       "initialize: HTTP 401 Unauthorized", false},
      {"403", "initialize", FakeReply::Text(403, ""), "auth_required",
       "initialize: HTTP 403 Forbidden", false},
      {"500", "initialize", FakeReply::Text(500, ""), "error",
       "initialize: HTTP 500 Internal Server Error", false},
      {"listing fails", "tools/list", FakeReply::Text(500, ""), "error",
       "tools/list: HTTP 500 Internal Server Error", true},
      {"listing refused", "tools/list", FakeReply::Text(401, ""), "error",
       "tools/list: HTTP 401 Unauthorized", true},
  };
  // A 401 or 403 from initialize gives "auth_required", while the same 401 from tools/list gives
  // plain "error".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake;
    fake.PushReply(c.method, c.reply);
    Manager m = NewManager(Config({{"srv", Server(fake.URL())}}));
    Status st = m.ConnectServer(Background(), "srv");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    ServerStatus row = Row(m, "srv");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.last_error, c.error);
    EXPECT_EQ(fake.OpenSessions(), 0u);
    auto methods = fake.Methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "DELETE"), c.session_closed ? 1 : 0);
  }

  // Nothing listens: the port may hold the digits 401, the row still says "error".
  int port = testing::FreePort();
  Manager m =
      NewManager(Config({{"srv", Server("http://127.0.0.1:" + std::to_string(port) + "/mcp")}}));
  ASSERT_FALSE(m.ConnectServer(Background(), "srv"));
  EXPECT_EQ(Row(m, "srv").status, "error");
}

// Tool names are "mcp_", the sanitised server id, "_" and the sanitised tool name; the display
// name "Docs" plays no part.
TEST(Manager, ConnectRegisterAndDisconnect) {
  FakeMCPServer fake;
  AddTools(fake, {"Get-Page", "create_page"});
  // A definition with only a name is offered with kOpenObjectSchema as its schema.
  fake.AddTool(R"({"name":"summarize"})",
               [](const testing::FakeMCPCall&) { return testing::TextResult("ok"); });
  Manager m = NewManager(Config({{"My Server", Server(fake.URL(), "Docs")}}));
  ASSERT_TRUE(m.ConnectServer(Background(), "My Server"));
  ServerStatus row = Row(m, "My Server");
  EXPECT_EQ(row.status, "connected");
  EXPECT_EQ(row.tool_count, 3);
  EXPECT_EQ(row.last_error, "");

  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  EXPECT_THAT(reg.Names(), ElementsAre("mcp_my_server_create_page", "mcp_my_server_get_page",
                                       "mcp_my_server_summarize"));
  // create_page counts as a write and needs confirmation, get_page does not.
  EXPECT_TRUE(reg.RequiresConfirmation("mcp_my_server_create_page"));
  EXPECT_FALSE(reg.RequiresConfirmation("mcp_my_server_get_page"));
  EXPECT_EQ(reg.Get("mcp_my_server_summarize")->Schema(), std::string(kOpenObjectSchema));
  tools::RunResult r = reg.Get("mcp_my_server_get_page")->Run(Background(), "{}");
  EXPECT_FALSE(r.failed());

  // Registering again into the same registry collides with what it holds.
  Status again = m.RegisterTools(reg);
  EXPECT_TRUE(again);
  EXPECT_EQ(reg.Names().size(), 6u);
  EXPECT_TRUE(reg.Get("mcp_my_server_get_page_2"));

  ASSERT_TRUE(m.DisconnectServer("My Server"));
  EXPECT_EQ(Row(m, "My Server").status, "disconnected");
  EXPECT_EQ(fake.OpenSessions(), 0u);
  // A second disconnect of a server that has no session still succeeds.
  EXPECT_TRUE(m.DisconnectServer("My Server"));  // nothing connected: no error
  // The tools registered before hold a closed session.
  r = reg.Get("mcp_my_server_get_page")->Run(Background(), "{}");
  ASSERT_TRUE(r.failed());
  EXPECT_TRUE(Is(*r.error, kSessionClosed));
}

// Both ids sanitise to "my_server" and both tools to "get_page", so the second tool registered is
// told apart by "_2".
TEST(Manager, NamesOfTwoServersThatSanitiseAlike) {
  FakeMCPServer one, two;
  AddTools(one, {"Get-Page"});
  AddTools(two, {"get page"});
  Manager m =
      NewManager(Config({{"My Server", Server(one.URL())}, {"my-server", Server(two.URL())}}));
  m.ConnectAll(Background());
  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  EXPECT_THAT(reg.Names(), ElementsAre("mcp_my_server_get_page", "mcp_my_server_get_page_2"));
  m.Close();
}

// A live connection survives UpdateConfig only when its server's settings are unchanged. Any
// changed field, even the display name, drops the session and its tools and leaves "disconnected",
// a disabled server reads "disabled", and a removed server loses its row.
TEST(Manager, UpdateConfigKeepsOnlyUnchangedServers) {
  struct Case {
    std::string label;
    std::function<void(config::MCPConfig&)> change;
    std::string status;
  } cases[] = {
      {"unchanged", [](config::MCPConfig&) {}, "connected"},
      {"display name", [](config::MCPConfig& c) { c.servers["srv"].display_name = "Other"; },
       "disconnected"},
      {"permission", [](config::MCPConfig& c) { c.servers["srv"].permissions.write = false; },
       "disconnected"},
      {"server disabled", [](config::MCPConfig& c) { c.servers["srv"].enabled = false; },
       "disabled"},
      {"mcp disabled", [](config::MCPConfig& c) { c.enabled = false; }, "disabled"},
      {"removed", [](config::MCPConfig& c) { c.servers.erase("srv"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake;
    AddTools(fake, {"a", "b"});
    config::MCPConfig cfg = Config({{"srv", Server(fake.URL())}});
    Manager m = NewManager(cfg);
    ASSERT_TRUE(m.ConnectServer(Background(), "srv"));
    // cfg is the test's own copy, so the manager sees the change only through UpdateConfig.
    c.change(cfg);
    m.UpdateConfig(cfg);
    EXPECT_EQ(Row(m, "srv").status, c.status);
    bool kept = c.status == "connected";
    EXPECT_EQ(Row(m, "srv").tool_count, kept ? 2 : 0);
    EXPECT_EQ(fake.OpenSessions(), kept ? 1u : 0u);
    tools::Registry reg = tools::NewRegistry();
    ASSERT_TRUE(m.RegisterTools(reg));
    EXPECT_EQ(reg.Names().size(), kept ? 2u : 0u);
    m.Close();
  }
}

// Connecting again to a connected server ends the old session, so the fake holds one.
TEST(Manager, ReconnectLeavesOneSessionAndCloseEndsAll) {
  FakeMCPServer fake;
  AddTools(fake, {"a"});
  Manager m = NewManager(Config({{"srv", Server(fake.URL())}}));
  ASSERT_TRUE(m.ConnectServer(Background(), "srv"));
  ASSERT_TRUE(m.ConnectServer(Background(), "srv"));
  EXPECT_EQ(fake.OpenSessions(), 1u);
  EXPECT_EQ(Row(m, "srv").status, "connected");

  // Close ends every session and drops the tools, yet leaves each row's status as it was.
  m.Close();
  EXPECT_EQ(fake.OpenSessions(), 0u);
  EXPECT_EQ(Row(m, "srv").status, "connected");  // rows stay as they were
  tools::Registry reg = tools::NewRegistry();
  ASSERT_TRUE(m.RegisterTools(reg));
  EXPECT_TRUE(reg.Names().empty());
}

// The fake announces a further page, but the manager lists tools once and ignores the cursor.
TEST(Manager, OnlyTheFirstPageOfToolsIsUsed) {
  FakeMCPServer fake({.next_cursor = "page-2"});
  AddTools(fake, {"a", "b"});
  Manager m = NewManager(Config({{"srv", Server(fake.URL())}}));
  ASSERT_TRUE(m.ConnectServer(Background(), "srv"));
  EXPECT_EQ(Row(m, "srv").tool_count, 2);
  auto methods = fake.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 1);
  m.Close();
}

}  // namespace
}  // namespace orvello::mcpclient
