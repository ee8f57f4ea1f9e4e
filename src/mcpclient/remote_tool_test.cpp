/*
 * Tests RemoteTool end to end against a fake MCP server. A fixture connects a real Session to the
 * fake, whose tools record each call and answer with a reply the test sets. The cases check the
 * arguments sent, the permission switches, the result envelopes and the closed-session error. A
 * last test builds tools with a null session to check description, schema and classification
 * without any call.
 */
#include "mcpclient/remote_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "testing/fake_mcp.h"

namespace orvello::mcpclient {
namespace {

using testing::FakeMCPServer;
using testing::FakeToolReply;
using ::testing::HasSubstr;

// Both switches default to on; the display name "Docs" is what appears in the descriptions and
// error messages checked below.
config::MCPServerConfig Settings(bool read = true, bool write = true) {
  return {.enabled = true,
          .display_name = "Docs",
          .transport = "streamable_http",
          .url = "http://127.0.0.1/mcp",
          .permissions = {.read = read, .write = write}};
}

// A fake server with one tool whose answer the test sets, and a session to it.
class RemoteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // get_page classifies as a read and update_page as a write by their verbs; both share one
    // handler that records the call and returns reply_ under mu_.
    for (const char* name : {"get_page", "update_page"}) {
      fake_.AddTool(testing::ToolDefinition(name, "Works on pages"),
                    [this](const testing::FakeMCPCall& c) {
                      std::lock_guard lock(mu_);
                      calls_.push_back(c);
                      return reply_;
                    });
    }
    SessionOptions o;
    o.endpoint = *net::URL::Parse(fake_.URL());
    o.http = std::make_shared<net::Client>();
    o.client = {"orvello", "Orvello", "test"};
    // An assertion failure here ends SetUp, and gtest then skips the test body.
    auto s = Session::Connect(Background(), o);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
  }

  // Only the name is filled in, so the tool has no annotations and its class comes from the verb
  // in the name; it is registered under "mcp_docs_" plus that name.
  std::shared_ptr<RemoteTool> Tool(std::string remote_name,
                                   config::MCPServerConfig cfg = Settings()) {
    auto info = std::make_shared<ToolInfo>();
    info->name = remote_name;
    return newRemoteToolWithName("docs", session_, info, "mcp_docs_" + remote_name, cfg);
  }

  void SetReply(FakeToolReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<testing::FakeMCPCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Parses the envelope text that Run returns; on bad JSON the expectation fails and a null value
  // is returned.
  nlohmann::json Envelope(const tools::RunResult& r) {
    auto v = json::Parse(r.text);
    EXPECT_TRUE(v) << r.text;
    return v ? *v : nlohmann::json();
  }

  // Written on the server's thread under mu_; tests read them under it, after their calls.
  std::mutex mu_;
  FakeToolReply reply_ = testing::TextResult("ok");  // guarded by mu_
  std::vector<testing::FakeMCPCall> calls_;          // guarded by mu_
  FakeMCPServer fake_;  // stops before the members its handler uses go away
  std::shared_ptr<Session> session_;
};

TEST_F(RemoteToolTest, ArgumentsSent) {
  struct Case {
    std::string args;
    std::string sent;  // "" when nothing may be sent
    std::string error;
  } cases[] = {
      {"", "{}", ""},
      {"  null ", "{}", ""},
      {R"({"id": 7, "q": "a b"})", R"({"id":7,"q":"a b"})", ""},
      {"[1,2]", "", "parse MCP tool arguments: json: cannot unmarshal array into an object"},
      {"{", "", "parse MCP tool arguments: unexpected end of JSON input"},
  };
  // Empty and "null" arguments send "{}", an object is sent compacted, and a non-object or broken
  // text fails before any call reaches the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ClearCalls();
    tools::RunResult r = Tool("get_page")->Run(Background(), c.args);
    if (c.error.empty()) {
      ASSERT_FALSE(r.failed()) << r.error->Message();
      std::vector<testing::FakeMCPCall> calls = Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, "get_page");  // the server's own name, not the registered one
      EXPECT_EQ(calls[0].arguments, c.sent);
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_EQ(r.text, "");
      EXPECT_TRUE(Calls().empty());
    }
  }
}

// Each switch guards only its own kind: a read tool still runs with writes off, and a write tool
// still runs with reads off.
TEST_F(RemoteToolTest, PermissionSwitchesStopCallsBeforeSending) {
  struct Case {
    std::string tool;
    bool read, write;
    std::string error;
  } cases[] = {
      {"get_page", false, true, "Docs read tools are disabled in MCP settings"},
      {"update_page", true, false, "Docs write tools are disabled in MCP settings"},
      {"get_page", true, false, ""},
      {"update_page", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + (c.read ? " read" : "") + (c.write ? " write" : ""));
    ClearCalls();
    tools::RunResult r = Tool(c.tool, Settings(c.read, c.write))->Run(Background(), "{}");
    if (c.error.empty()) {
      EXPECT_FALSE(r.failed());
      EXPECT_EQ(Calls().size(), 1u);
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error->Message(), c.error);
      EXPECT_EQ(r.text, "");
      EXPECT_TRUE(Calls().empty());
    }
  }
}

TEST_F(RemoteToolTest, ResultsBecomeEnvelopes) {
  // 65535 ASCII bytes, then the two-byte é, then 10 more: the 65536-byte cut keeps only the first
  // byte of é and omits 1 + 10 = 11 bytes.
  std::string cut_in_char = std::string(65535, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // 70000 - 65536 = 4464 omitted bytes. In the joined case the blank item vanishes and " one "
  // keeps its inner space. Structured content alone is shown indented with keys sorted; beside
  // text it only fills structured_content.
  struct Case {
    std::string label;
    std::string result;  // the result object
    bool ok;
    std::string content;
    int64_t omitted;
    std::string structured;  // JSON text, "" when absent
    std::string message;     // of a failure
  } cases[] = {
      {"70,000 bytes of text",
       R"({"content":[{"type":"text","text":")" + std::string(70000, 'x') + R"("}]})", true,
       std::string(65536, 'x') + "\n[... 4464 bytes omitted ...]", 4464, "", ""},
      {"cut inside a character", R"({"content":[{"type":"text","text":")" + cut_in_char + R"("}]})",
       true, std::string(65535, 'a') + "\xef\xbf\xbd" + "\n[... 11 bytes omitted ...]", 11, "", ""},
      {"items joined, blank text dropped, other items as sent",
       R"({"content":[{"type":"text","text":" one "},{"type":"text","text":"  "},)"
       R"({"type":"image","mimeType":"image/png","data":"AAA="},{"type":"text","text":"two"}]})",
       true, "one \n{\"type\":\"image\",\"mimeType\":\"image/png\",\"data\":\"AAA=\"}\ntwo", 0, "",
       ""},
      {"structured content only", R"({"content":[],"structuredContent":{"b":1,"a":[true]}})", true,
       "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}", 0, R"({"a":[true],"b":1})", ""},
      {"structured beside text",
       R"({"content":[{"type":"text","text":"hot"}],"structuredContent":{"t":30}})", true, "hot", 0,
       R"({"t":30})", ""},
      {"error with text", R"({"content":[{"type":"text","text":"no such page"}],"isError":true})",
       false, "no such page", 0, "", "no such page"},
      {"error with blank text", R"({"content":[{"type":"text","text":"  "}],"isError":true})",
       false, "", 0, "", "remote MCP tool returned an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetReply({c.result, {}});
    tools::RunResult r = Tool("get_page")->Run(Background(), "{}");
    nlohmann::json env = Envelope(r);
    const nlohmann::json& data = env["data"];
    // Written as valid UTF-8: a byte of a cut character reads as U+FFFD.
    EXPECT_EQ(data["content"], c.content);
    EXPECT_EQ(data["omitted_bytes"], c.omitted);
    // The truncated flag is checked twice: in the data and at the envelope's top level.
    EXPECT_EQ(data["truncated"], c.omitted > 0);
    EXPECT_EQ(env["truncated"], c.omitted > 0);
    if (c.structured.empty()) {
      // Absent structured content leaves the key out of the data instead of writing null.
      EXPECT_FALSE(data.contains("structured_content"));
    } else {
      EXPECT_EQ(data["structured_content"], *json::Parse(c.structured));
    }
    EXPECT_EQ(env["ok"], c.ok);
    if (c.ok) {
      EXPECT_FALSE(r.failed());
      EXPECT_EQ(env["summary"], "MCP tool succeeded");
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error->Message(), c.message);
      EXPECT_EQ(env["summary"], "MCP tool failed");
      // Failures carry the code mcp.tool_error and are marked recoverable; with blank text the
      // message falls back to the fixed default.
      EXPECT_EQ(env["error"]["code"], "mcp.tool_error");
      EXPECT_EQ(env["error"]["message"], c.message);
      EXPECT_EQ(env["error"]["recoverable"], true);
    }
  }
}

// The keys come out alphabetically, which is also the order Run inserts them in;
// structured_content appears as a nested object, not a string.
TEST_F(RemoteToolTest, DataKeysInOrder) {
  SetReply({R"({"content":[{"type":"text","text":"hi"}],"structuredContent":{"z":1}})", {}});
  tools::RunResult r = Tool("get_page")->Run(Background(), "{}");
  EXPECT_THAT(r.text, HasSubstr(R"("data": {
    "content": "hi",
    "omitted_bytes": 0,
    "structured_content": {
      "z": 1
    },
    "truncated": false
  })"));
}

TEST_F(RemoteToolTest, CallOnAClosedSessionFails) {
  // The tool still holds a non-null pointer to the closed session, so the error here comes from
  // CallTool, not from the null-session check in Run.
  ASSERT_TRUE(session_->Close());
  tools::RunResult r = Tool("get_page")->Run(Background(), "{}");
  ASSERT_TRUE(r.failed());
  EXPECT_TRUE(Is(*r.error, kSessionClosed));
  EXPECT_EQ(r.text, "");
}

// No session is given because Run is never called; only the values set at construction and the
// methods derived from them are checked.
TEST(RemoteTool, DescriptionSchemaAndClassification) {
  struct Case {
    std::string label;
    ToolInfo info;
    std::string description;
    std::string schema;
  } cases[] = {
      {"own description trimmed",
       {.name = "get_page",
        .description = "  Reads a page. ",
        .input_schema = R"({"type":"object","required":["id"]})"},
       "Docs MCP tool: Reads a page.",
       R"({"type":"object","required":["id"]})"},
      {"title",
       {.name = "get_page", .title = "Page Reader"},
       "Docs MCP tool: Call the Page Reader tool on Docs.",
       std::string(kOpenObjectSchema)},
      {"annotation title",
       {.name = "get_page", .annotations = ToolAnnotations{.title = "Reader"}},
       "Docs MCP tool: Call the Reader tool on Docs.",
       std::string(kOpenObjectSchema)},
      {"name",
       {.name = "get_page", .description = " \n", .input_schema = "null"},
       "Docs MCP tool: Call the get_page tool on Docs.",
       std::string(kOpenObjectSchema)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = newRemoteToolWithName("docs", nullptr, std::make_shared<ToolInfo>(c.info),
                                   "mcp_docs_get_page", Settings());
    EXPECT_EQ(t->Name(), "mcp_docs_get_page");
    EXPECT_EQ(t->Description(), c.description);
    EXPECT_EQ(t->Schema(), c.schema);
  }

  // list_pages matches the read verb "list" and add_page matches the write verb "add", which
  // decides confirmation, the permission class and the reason.
  auto read = newRemoteToolWithName("docs", nullptr,
                                    std::make_shared<ToolInfo>(ToolInfo{.name = "list_pages"}),
                                    "mcp_docs_list_pages", Settings());
  auto write = newRemoteToolWithName("docs", nullptr,
                                     std::make_shared<ToolInfo>(ToolInfo{.name = "add_page"}),
                                     "mcp_docs_add_page", Settings());
  EXPECT_FALSE(read->RequiresConfirmation());
  EXPECT_TRUE(write->RequiresConfirmation());
  EXPECT_EQ(read->Metadata(),
            (tools::ToolMetadata{.name = "mcp_docs_list_pages",
                                 .description = "Docs MCP tool: Call the list_pages tool on Docs.",
                                 .permission_class = "network"}));
  EXPECT_EQ(write->Metadata().permission_class, "shared_state");
  EXPECT_EQ(read->Classify("{}"),
            (tools::PermissionAssessment{.permission_class = "network",
                                         .reason = "call remote MCP read tool",
                                         .confirm = false,
                                         .summary = "mcp_docs_list_pages"}));
  // Classify ignores its argument, so text that is not JSON still classifies by the tool alone.
  EXPECT_EQ(write->Classify("not json"),
            (tools::PermissionAssessment{.permission_class = "shared_state",
                                         .reason = "call remote MCP write tool",
                                         .confirm = true,
                                         .summary = "mcp_docs_add_page"}));
}

}  // namespace
}  // namespace orvello::mcpclient
