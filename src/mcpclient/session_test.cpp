/*
 * Tests drive a Session against a FakeMCPServer and check both what the caller gets back and what
 * the fake recorded: the methods, bodies and headers of every HTTP request. Most tests connect
 * first, then use PushReply or BreakNextStream to make the fake answer one method in a canned way,
 * and finally compare fake.Methods() or fake.Requests(). Several tests run once in JSON mode and
 * once in event-stream mode, so both reply shapes go through the same assertions. Table-driven
 * cases each build a fresh fake, so no state carries over from one case to the next.
 */
#include "mcpclient/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"
#include "net/errors.h"
#include "testing/fake_mcp.h"

namespace orvello::mcpclient {
namespace {

using ::testing::ElementsAre;
using testing::FakeMCPServer;
using testing::FakeReply;
using testing::FakeToolReply;
using ::testing::HasSubstr;

// Gives a plain client with no AuthHandler and the default time-out, retry count and reply cap;
// tests that need other values change the returned options before Connect.
SessionOptions OptionsFor(const std::string& url) {
  SessionOptions o;
  o.endpoint = *net::URL::Parse(url);
  o.http = std::make_shared<net::Client>();
  o.client = {"orvello", "Orvello", "1.2.3"};
  return o;
}

// The echo tool returns its arguments as the fake parsed them, so the text can differ from what
// was sent: "1.50" comes back as "1.5".
void AddEcho(FakeMCPServer& fake) {
  fake.AddTool(testing::ToolDefinition("echo", "Echoes"),
               [](const testing::FakeMCPCall& c) { return testing::TextResult(c.arguments); });
}

// An empty content list yields "", so a missing result fails the comparison instead of reading
// past the end.
std::string FirstText(const CallToolResult& r) {
  return r.content.empty() ? "" : r.content.front().text;
}

// One full session lifetime in each mode: handshake, list, call, then Close, which sends the
// DELETE that the method list ends with.
TEST(Session, HandshakeHeadersAndSequence) {
  for (auto mode : {FakeMCPServer::Mode::kJson, FakeMCPServer::Mode::kEvents}) {
    SCOPED_TRACE(mode == FakeMCPServer::Mode::kJson ? "json" : "events");
    FakeMCPServer fake({.mode = mode});
    AddEcho(fake);
    {
      auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->ServerInfo().protocol_version, "2025-11-25");
      EXPECT_EQ((*s)->ServerInfo().server_info.name, "fake-mcp");
      auto tools = (*s)->ListTools(Background());
      ASSERT_TRUE(tools) << tools.error().Message();
      ASSERT_EQ(tools->tools.size(), 1u);
      EXPECT_EQ(tools->tools[0].input_schema, R"({"type":"object"})");
      auto r = (*s)->CallTool(Background(), {.name = "echo", .arguments = R"({"a": 1.50})"});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(FirstText(*r), R"({"a":1.5})");
      EXPECT_TRUE((*s)->Close());
    }
    // This is checked after the inner block, so Close's DELETE has already reached the fake.
    EXPECT_THAT(fake.Methods(), ElementsAre("initialize", "notifications/initialized", "tools/list",
                                            "tools/call", "DELETE"));
    EXPECT_EQ(fake.OpenSessions(), 0u);

    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_THAT(reqs[0].body, HasSubstr(R"("protocolVersion":"2025-11-25")"));
    EXPECT_THAT(
        reqs[0].body,
        HasSubstr(R"("clientInfo":{"name":"orvello","title":"Orvello","version":"1.2.3"})"));
    // Nothing has been negotiated yet and no handler is set, so initialize goes out with no
    // session id, no version header and no Authorization.
    EXPECT_FALSE(reqs[0].HasHeader("Mcp-Session-Id"));
    EXPECT_FALSE(reqs[0].HasHeader("MCP-Protocol-Version"));
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    // Only the first four requests are checked; index 4 is the DELETE, which carries no JSON body.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
      EXPECT_EQ(reqs[i].Header("Accept"), "application/json, text/event-stream");
    }
    // From the notification on, every request carries the id the server gave and the negotiated
    // version, and this includes the DELETE.
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "fake-session-1");
      EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-11-25");
    }
    // The ids count up as initialize 1, tools/list 2, tools/call 3; the notification takes none.
    // The arguments go out verbatim, so "1.50" keeps its form here even though the echo shows 1.5.
    EXPECT_EQ(
        reqs[3].body,
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":1.50}}})");
  }
}

// The three newer versions are accepted; 2024-11-05 and a malformed string make Connect fail.
TEST(Session, ProtocolVersionNegotiation) {
  struct Case {
    std::string answered;
    bool ok;
  } cases[] = {{"2025-11-25", true},
               {"2025-06-18", true},
               {"2025-03-26", true},
               {"2024-11-05", false},
               {"bogus", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    FakeMCPServer fake({.protocol_version = c.answered});
    auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_TRUE((*s)->ListTools(Background()));
      // Later requests send the version the server answered, not the one the client offered.
      EXPECT_EQ(fake.Requests().back().Header("MCP-Protocol-Version"), c.answered);
      EXPECT_TRUE((*s)->Close());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(),
                "initialize: unsupported protocol version \"" + c.answered + "\"");
      // The session the server opened is ended again.
      EXPECT_THAT(fake.Methods(), ElementsAre("initialize", "DELETE"));
    }
    EXPECT_EQ(fake.OpenSessions(), 0u);
  }
}

// A tool reply whose event stream carries, before the result, a notification, two server requests
// and a response with a foreign id.
TEST(Session, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  FakeMCPServer fake({.mode = FakeMCPServer::Mode::kEvents});
  fake.AddTool(testing::ToolDefinition("work"), [](const testing::FakeMCPCall&) {
    FakeToolReply r = testing::TextResult("done");
    r.before = {
        testing::JSONRPCNotification("notifications/progress", R"({"progress":1,"total":2})"),
        testing::JSONRPCRequest(R"("s1")", "ping"),
        testing::JSONRPCRequest("7", "sampling/createMessage"),
        // A response that is not ours is ignored.
        R"({"jsonrpc":"2.0","id":999,"result":{"content":[]}})",
    };
    return r;
  });
  auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(Background(), {.name = "work"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(FirstText(*r), "done");
  // Only the two server requests get answers. The ping's string id "s1" is echoed unchanged, and
  // the sampling request gets -32601. The notification and the id-999 response get nothing.
  EXPECT_THAT(
      fake.ClientResponses(),
      ElementsAre(
          R"({"jsonrpc":"2.0","id":"s1","result":{}})",
          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
  // The answers POSTed back while the stream runs still carry the session id.
  for (const auto& req : fake.Requests()) {
    if (req.body.find("\"result\":{}") != std::string::npos) {
      EXPECT_EQ(req.Header("Mcp-Session-Id"), "fake-session-1");
    }
  }
  (void)(*s)->Close();
}

// The tool's stream has three events: a priming event, progress and the response. break_after is
// how many of them arrive before the fake cuts the connection.
TEST(Session, BrokenReplyStreams) {
  struct Case {
    std::string label;
    int max_retries;
    size_t break_after;  // events of the call's stream: priming, progress, response
    std::optional<FakeReply> reply;
    std::string error;  // "" for success
    bool resumed;
  } cases[] = {
      {"cut after the progress event is resumed", 1, 2, std::nullopt, "", true},
      {"cut after the priming event is resumed", 1, 1, std::nullopt, "", true},
      {"no retry left", 0, 2, std::nullopt, "tools/call: reply stream broke off", false},
      {"ended without ids cannot be resumed", 1, 0,
       FakeReply::Events({{testing::SSEFrame(testing::JSONRPCNotification("notifications/progress"),
                                             "message")}}),
       "tools/call: the reply stream ended without a response", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake({.mode = FakeMCPServer::Mode::kEvents});
    fake.AddTool(testing::ToolDefinition("slow"), [](const testing::FakeMCPCall&) {
      FakeToolReply r = testing::TextResult("finished");
      r.before = {testing::JSONRPCNotification("notifications/progress")};
      return r;
    });
    SessionOptions o = OptionsFor(fake.URL());
    o.max_retries = c.max_retries;
    auto s = Session::Connect(Background(), o);
    ASSERT_TRUE(s);
    if (c.reply) {
      fake.PushReply("tools/call", *c.reply);
    } else {
      fake.BreakNextStream(c.break_after);
    }
    auto r = (*s)->CallTool(Background(), {.name = "slow"});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(FirstText(*r), "finished");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
    auto methods = fake.Methods();
    // However the stream ends, the request itself is POSTed once; only the GET may follow.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/call"), 1);  // never sent twice
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET"), c.resumed ? 1 : 0);
    if (c.resumed) {
      auto reqs = fake.Requests();
      auto get = std::find_if(reqs.begin(), reqs.end(), [](auto& q) { return q.method == "GET"; });
      // The resume asks for what follows the last delivered event. For example, break_after 2
      // means the progress event, id "1-1", was the last one seen.
      EXPECT_EQ(get->Header("Last-Event-ID"), "1-" + std::to_string(c.break_after - 1));
      EXPECT_EQ(get->Header("Accept"), "text/event-stream");
      EXPECT_EQ(get->Header("Mcp-Session-Id"), "fake-session-1");
    }
    (void)(*s)->Close();
  }
}

// Each case pushes one bad reply to tools/call. The error must name the method and the cause, and
// it must not count as an auth error.
TEST(Session, BadRepliesGiveClearErrors) {
  struct Case {
    std::string label;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"not JSON", FakeReply::Json(200, "<html>"), "tools/call: invalid JSON-RPC message: "},
      {"a JSON that is no message", FakeReply::Json(200, "42"),
       "tools/call: invalid JSON-RPC message"},
      {"no response in the body", FakeReply::Json(200, R"({"jsonrpc":"2.0","method":"x"})"),
       "tools/call: the reply carried no response"},
      {"other content type", FakeReply::Text(200, "hello", "text/html; charset=utf-8"),
       "tools/call: unexpected content type \"text/html\""},
      {"server error", FakeReply::Text(500, "boom"), "tools/call: HTTP 500 Internal Server Error"},
      {"accepted without answer", FakeReply::Text(202, ""),
       "tools/call: the server accepted the request without answering it (HTTP 202 Accepted)"},
      {"redirect not followed", FakeReply::Redirect(307, "http://127.0.0.1:1/elsewhere"),
       "tools/call: HTTP 307 Temporary Redirect"},
      {"oversized", FakeReply::Json(200, std::string(5000, ' ') + "{}"), "too large"},
      {"oversized event", FakeReply::Events({{"data: " + std::string(5000, 'x') + "\n\n"}}),
       "too large"},
      {"jsonrpc error",
       FakeReply::Json(
           200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: x"}})"),
       "tools/call: Unknown tool: x (code -32602)"},
      {"bad result", FakeReply::Json(200, R"({"jsonrpc":"2.0","id":2,"result":{"content":"x"}})"),
       "tools/call: invalid result: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake;
    AddEcho(fake);
    SessionOptions o = OptionsFor(fake.URL());
    // A 4096-byte cap makes both the 5000-byte JSON body and the 5000-byte event fail as too
    // large.
    o.max_reply_bytes = 4096;
    auto s = Session::Connect(Background(), o);
    ASSERT_TRUE(s);
    fake.PushReply("tools/call", c.reply);
    auto r = (*s)->CallTool(Background(), {.name = "echo"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(IsAuthError(r.error()));
    // The session stays usable.
    EXPECT_TRUE((*s)->CallTool(Background(), {.name = "echo"}));
    (void)(*s)->Close();
  }
}

// Both a server that never sends a head and a stream that goes quiet after one event must end with
// a network time-out.
TEST(Session, HungServerEndsWithTheExchangeTimeout) {
  struct Case {
    std::string label;
    FakeReply reply;
  } cases[] = {
      {"no head", FakeReply::Hang()},
      {"stream goes silent",
       FakeReply::Events({{testing::SSEFrame("", "", "0-0")}}, FakeReply::Ending::kHang)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake;
    AddEcho(fake);
    SessionOptions o = OptionsFor(fake.URL());
    o.exchange_timeout = std::chrono::seconds(2);  // room for the handshake on slow builds
    auto s = Session::Connect(Background(), o);
    ASSERT_TRUE(s);
    fake.PushReply("tools/call", c.reply);
    auto r = (*s)->CallTool(Background(), {.name = "echo"});
    ASSERT_FALSE(r);
    // The error must still be a net::NetError reporting Timeout, not a wrapped message alone.
    const net::NetError* ne = net::AsNetError(r.error());
    ASSERT_NE(ne, nullptr) << r.error().Message();
    EXPECT_TRUE(ne->Timeout());
    auto methods = fake.Methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET"), 0);  // a time-out is final
    (void)(*s)->Close();
    fake.Server().Stop();
  }
}

// ForgetSessions makes the fake drop its sessions. The next call gets a 404, and the error adds a
// note that the session has expired.
TEST(Session, ExpiredSessionIsReported) {
  FakeMCPServer fake;
  AddEcho(fake);
  auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
  ASSERT_TRUE(s);
  fake.ForgetSessions();
  auto r = (*s)->CallTool(Background(), {.name = "echo"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "tools/call: HTTP 404 Not Found (the server no longer knows this mcp session)");
}

// The call hangs on the server, and Close must end it from another thread.
TEST(Session, CloseEndsCallsInFlightAndLaterCalls) {
  FakeMCPServer fake;
  AddEcho(fake);
  auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
  ASSERT_TRUE(s);
  fake.PushReply("tools/call", FakeReply::Hang());
  // The count taken before the call lets the test wait until the call's request has actually
  // reached the fake before closing.
  size_t before = fake.Server().RequestCount();
  OneShot<Result<CallToolResult>> done;
  std::jthread call([&] { done.Set((*s)->CallTool(Background(), {.name = "echo"})); });
  ASSERT_TRUE(fake.Server().WaitForRequests(before + 1, std::chrono::seconds(10)));
  EXPECT_TRUE((*s)->Close());
  auto r = done.Wait(Background());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // The error matches kSessionClosed and its message is prefixed by the method.
  EXPECT_TRUE(Is(r->error(), kSessionClosed)) << r->error().Message();
  EXPECT_EQ(r->error().Message(), "tools/call: mcp session is closed");

  auto later = (*s)->ListTools(Background());
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), kSessionClosed));
  // A second Close returns success again.
  EXPECT_TRUE((*s)->Close());  // twice is fine
  EXPECT_EQ(fake.OpenSessions(), 0u);
  fake.Server().Stop();
}

// 200, 204 and 405 to the DELETE all count as success; 500 fails with a "close mcp session:"
// prefix.
TEST(Session, CloseToleratesOnly405) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {200, ""}, {204, ""}, {405, ""}, {500, "close mcp session: HTTP 500 Internal Server Error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeMCPServer fake({.delete_status = c.status});
    auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
    ASSERT_TRUE(s);
    Status st = (*s)->Close();
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// Eight calls share one session at once. Each must get back the echo of its own arguments, which
// shows responses are matched by id.
TEST(Session, ConcurrentCallsGetTheirOwnResponses) {
  for (auto mode : {FakeMCPServer::Mode::kJson, FakeMCPServer::Mode::kEvents}) {
    FakeMCPServer fake({.mode = mode});
    AddEcho(fake);
    auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
    ASSERT_TRUE(s);
    constexpr int kCalls = 8;
    std::vector<std::string> got(kCalls);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] {
          auto r = (*s)->CallTool(
              Background(), {.name = "echo", .arguments = "{\"n\":" + std::to_string(i) + "}"});
          // A failed call stores its error text, so the comparison below shows the reason for the
          // failure.
          got[i] = r ? FirstText(*r) : r.error().Message();
        });
      }
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
    (void)(*s)->Close();
  }
}

// Hands out the token it holds and records what it was asked.
class TestAuth : public AuthHandler {
 public:
  // The token sent with each request; Authorize replaces it with after_authorize.
  std::optional<Token> token;
  std::optional<Token> after_authorize;
  // When set, Authorize records the refusal and then fails without changing the token.
  std::optional<Error> authorize_error;
  std::vector<Refusal> refusals;
  // When set, TokenSource fails before any request is sent.
  std::optional<Error> source_error;

  Result<std::optional<Token>> TokenSource(const ContextPtr&) override {
    if (source_error) return Fail(*source_error);
    return token;
  }
  // Every refusal is recorded before anything else, so tests can count calls even when
  // authorisation fails.
  Status Authorize(const ContextPtr&, const net::Request& req, const Refusal& r) override {
    refusals.push_back(r);
    if (authorize_error) return Fail(*authorize_error);
    token = after_authorize;
    return Ok();
  }
};

// The tools/list replies are queued refusals. The session must call Authorize once, repeat the
// request once with the new token, and report an auth error that never leaks a token.
TEST(Session, AuthorisationAfterRefusal) {
  auto bearer = [](std::string v) {
    return Token{.access_token = std::move(v), .token_type = "bearer"};
  };
  struct Case {
    std::string label;
    std::vector<FakeReply> refusals;  // replies to tools/list before the normal answer
    std::optional<Error> authorize_error;
    std::string error;  // "" for success
    size_t authorize_calls;
  } cases[] = {
      {"401 then success",
       {FakeReply::Text(401, "").Header("WWW-Authenticate", "Bearer realm=\"x\"")},
       std::nullopt,
       "",
       1},
      {"403 then success", {FakeReply::Text(403, "")}, std::nullopt, "", 1},
      {"refused again",
       {FakeReply::Text(403, ""), FakeReply::Text(401, "")},
       std::nullopt,
       "tools/list: HTTP 401 Unauthorized",
       1},
      {"authorisation fails",
       {FakeReply::Text(401, "")},
       Error("user went away"),
       "tools/list: authorize: user went away",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMCPServer fake;
    auto auth = std::make_shared<TestAuth>();
    auth->token = bearer("secret-one");
    auth->after_authorize = bearer("secret-two");
    auth->authorize_error = c.authorize_error;
    SessionOptions o = OptionsFor(fake.URL());
    o.auth = auth;
    auto s = Session::Connect(Background(), o);
    ASSERT_TRUE(s);
    for (const FakeReply& r : c.refusals) fake.PushReply("tools/list", r);
    auto listed = (*s)->ListTools(Background());
    ASSERT_EQ(auth->refusals.size(), c.authorize_calls);
    EXPECT_EQ(auth->refusals[0].status, c.refusals[0].status);
    // The expected challenge is the value of the last header on the first refusal reply, so it is
    // empty for replies without headers. Authorize must receive the WWW-Authenticate header
    // unchanged.
    std::string challenge;
    for (const auto& [k, v] : c.refusals[0].headers) challenge = v;
    EXPECT_EQ(auth->refusals[0].headers.Get("WWW-Authenticate"), challenge);
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().Message();
      // The repeated request carries the token set by Authorize, not the original one.
      EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Bearer secret-two");
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().Message(), c.error);
      EXPECT_TRUE(IsAuthError(listed.error()));
      EXPECT_THAT(listed.error().Message(), ::testing::Not(HasSubstr("secret")));
    }
    // The handshake, before any refusal, used the original token.
    EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "Bearer secret-one");
    (void)(*s)->Close();
  }
}

// Without a handler, a 401 on initialize fails Connect with an auth error. A failing token source
// stops the second Connect before it sends anything.
TEST(Session, RefusalWithoutHandlerAndFailingTokenSource) {
  FakeMCPServer fake;
  fake.PushReply("initialize", FakeReply::Text(401, ""));
  auto s = Session::Connect(Background(), OptionsFor(fake.URL()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "initialize: HTTP 401 Unauthorized");
  EXPECT_TRUE(IsAuthError(s.error()));

  auto auth = std::make_shared<TestAuth>();
  auth->source_error = Error("parse mcp secrets: bad");
  SessionOptions o = OptionsFor(fake.URL());
  o.auth = auth;
  auto t = Session::Connect(Background(), o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "initialize: parse mcp secrets: bad");
  // The only recorded request is the first Connect's initialize. Since that Connect failed, it
  // opened no session and sent no DELETE.
  EXPECT_EQ(fake.Requests().size(), 1u);  // nothing sent without the token source
}

}  // namespace
}  // namespace orvello::mcpclient
