/*
 * Tests net::Client end to end against an in-process FakeServer, checking both what reaches the
 * wire (recorded requests, their remote ports) and what the caller gets back (status, body, error
 * text and error kinds). The fixture gives each test a fresh server and a client with empty proxy
 * settings. Tests that need to observe or steer dialling build their own Client with a planner
 * hook. Helpers produce gzip and Brotli bodies and count /proc entries for the leak test. Timing
 * checks use loose upper bounds, not exact durations.
 */
#include "net/client.h"

#include <brotli/encode.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "net/sse.h"
#include "testing/fake_server.h"
#include "testing/time_scale.h"

namespace orvello::net {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::FakeReply;
using testing::FakeServer;
using testing::SSEFrame;

// An empty ProxySettings, rather than nullopt, keeps the client from reading proxy variables from
// the environment, so every call dials the fake server directly.
ClientOptions NoProxy() {
  ClientOptions o;
  o.proxy = ProxySettings{};
  return o;
}

// A parse failure is reported through EXPECT_TRUE together with the URL, and the result is then
// moved out. Callers here pass only URLs that parse.
Request Get(const std::string& url) {
  auto r = NewRequest("GET", url);
  EXPECT_TRUE(r) << url;
  return std::move(*r);
}

// windowBits 31 (a 15-bit window plus 16) makes zlib write a gzip header and trailer, which
// matches "Content-Encoding: gzip". The buffer is deflateBound plus slack so that a single
// Z_FINISH call completes, and total_out trims it to the real length.
std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Quality 5 with a 22-bit window. `size` goes in as the buffer's capacity and comes back as the
// encoded length, which the resize keeps.
std::string Brotli(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Returns 0 when the directory can't be opened. The count includes "." and "..", and under
// /proc/self/fd it also includes the descriptor opendir holds. These extras are the same on every
// call, so before and after counts still compare.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Members are destroyed in reverse order, so the client goes before the server it may still hold
// idle connections to.
class ClientTest : public ::testing::Test {
 protected:
  FakeServer server_;
  Client client_{NoProxy()};
};

// A 500 comes back as a Reply, not an error. The server must see the caller's method, path, query,
// body and headers, and nothing the transport added on its own.
TEST_F(ClientTest, SendsExactlyTheCallersHeaderAndReturnsStatusUnjudged) {
  server_.Reply("POST", "/v1/things",
                FakeReply::Json(500, R"({"error":"boom"})").Header("X-Reply", "yes"));
  auto req = NewRequest("POST", server_.URL("/v1/things?x=1"), R"({"a":1})");
  ASSERT_TRUE(req);
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Authorization", "Bearer k");
  auto reply = client_.Do(Background(), std::move(*req));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error":"boom"})");
  EXPECT_EQ(reply->headers.Get("x-reply"), "yes");
  EXPECT_EQ(reply->headers.Get("Content-Type"), "application/json");

  auto recorded = server_.Requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/things");
  EXPECT_EQ(r.query, "x=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.Header("Authorization"), "Bearer k");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Nothing of the transport's own: no Accept, no Expect, no User-Agent.
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_FALSE(r.HasHeader("User-Agent"));
}

// One client with a default User-Agent sends three requests: a 5000-byte POST with no
// Content-Type, a PUT with no body and its own User-Agent, and a DELETE.
TEST_F(ClientTest, PostWithoutContentTypeSendsNoneAndUserAgentDefaultApplies) {
  ClientOptions opts = NoProxy();
  opts.user_agent = "orvello/1.0";
  Client client(opts);
  server_.Reply("*", "/x", FakeReply::Text(200, "ok"));
  auto post = NewRequest("POST", server_.URL("/x"), std::string(5000, 'b'));
  ASSERT_TRUE(client.Do(Background(), std::move(*post)));
  auto put = NewRequest("PUT", server_.URL("/x"));
  put->headers.Set("User-Agent", "custom");
  ASSERT_TRUE(client.Do(Background(), std::move(*put)));
  auto del = NewRequest("DELETE", server_.URL("/x"));
  ASSERT_TRUE(client.Do(Background(), std::move(*del)));

  auto recorded = server_.Requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].body.size(), 5000u);
  // No Content-Type is invented for a body the caller left untyped.
  EXPECT_FALSE(recorded[0].HasHeader("Content-Type"));
  EXPECT_EQ(recorded[0].Header("User-Agent"), "orvello/1.0");
  EXPECT_EQ(recorded[1].method, "PUT");
  // An empty PUT still declares its length as 0.
  EXPECT_EQ(recorded[1].Header("Content-Length"), "0");
  // A request's own User-Agent wins over the client default.
  EXPECT_EQ(recorded[1].Header("User-Agent"), "custom");
  EXPECT_EQ(recorded[2].method, "DELETE");
}

// A CR LF inside a value would start a new header line on the wire. The request must be refused
// before any byte is sent, so the server's count stays 0.
TEST_F(ClientTest, HeaderInjectionIsRefusedBeforeSending) {
  auto req = Get(server_.URL("/x"));
  req.headers.Set("X-Bad", "a\r\nInjected: 1");
  auto reply = client_.Do(Background(), std::move(req));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Message().find("invalid header field value for \"X-Bad\""),
            std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClientTest, SequentialRequestsReuseTheConnection) {
  server_.Reply("GET", "/a", FakeReply::Text(200, "a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Do(Background(), Get(server_.URL("/a"))));
  auto recorded = server_.Requests();
  ASSERT_EQ(recorded.size(), 3u);
  // The same remote port across all three calls means one TCP connection went back to the idle set
  // and was reused.
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port);
  EXPECT_EQ(recorded[1].remote_port, recorded[2].remote_port);
}

TEST_F(ClientTest, ConnectionsAreNotSharedAcrossDialPolicies) {
  ClientOptions opts = NoProxy();
  std::atomic<int> calls{0};
  opts.dialer.planner = [&](const ContextPtr&, std::string_view, int) -> Result<DialPlan> {
    DialPlan plan;
    // Keys alternate per planner call: calls 0 and 2 get "first", calls 1 and 3 get "second". The
    // port checks below rely on one planner call per request.
    plan.policy_key = (calls++ % 2 == 0) ? "first" : "second";
    return plan;
  };
  Client client(opts);
  server_.Reply("GET", "/a", FakeReply::Text(200, "a"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.Do(Background(), Get(server_.URL("/a"))));
  auto r = server_.Requests();
  ASSERT_EQ(r.size(), 4u);
  // Different policy keys never share a connection, yet each key reuses its own. So the ports pair
  // up request 0 with 2 and request 1 with 3.
  EXPECT_NE(r[0].remote_port, r[1].remote_port);
  EXPECT_EQ(r[0].remote_port, r[2].remote_port);
  EXPECT_EQ(r[1].remote_port, r[3].remote_port);
}

TEST_F(ClientTest, RedirectsAreReturnedUnlessFollowed) {
  server_.Reply("GET", "/old", FakeReply::Redirect(302, "/new"));
  server_.Reply("GET", "/new", FakeReply::Text(200, "new"));
  // Under the default kNone, the 302 comes back as it is, with its Location left relative.
  auto plain = client_.Do(Background(), Get(server_.URL("/old")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.Get("Location"), "/new");

  auto req = Get(server_.URL("/old"));
  req.redirect.mode = RedirectMode::kFollow;
  auto followed = client_.Do(Background(), std::move(req));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "new");
  // After following, the reply's url is the address that answered last, not the one requested.
  EXPECT_EQ(followed->url.String(), server_.URL("/new"));
}

TEST_F(ClientTest, RedirectMethodRules) {
  struct Case {
    int status;
    const char* want_method;
    bool keeps_body;
  };
  // Statuses 301 to 303 turn the POST into a GET without a body. Statuses 307 and 308 resend the
  // method and the "payload" body.
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const auto& c : cases) {
    std::string from = "/from" + std::to_string(c.status), to = "/to" + std::to_string(c.status);
    server_.Reply("POST", from, FakeReply::Redirect(c.status, to));
    server_.Reply("*", to, FakeReply::Text(200, "done"));
    auto req = NewRequest("POST", server_.URL(from), "payload");
    req->headers.Set("Content-Type", "text/plain");
    req->redirect.mode = RedirectMode::kFollow;
    // The fixture's server keeps recording across iterations, so each case counts from `before`
    // and checks only its own two requests.
    size_t before = server_.RequestCount();
    auto reply = client_.Do(Background(), std::move(*req));
    ASSERT_TRUE(reply) << c.status << ": " << reply.error().Message();
    auto recorded = server_.Requests();
    ASSERT_EQ(recorded.size(), before + 2) << c.status;
    const auto& second = recorded.back();
    EXPECT_EQ(second.path, to);
    EXPECT_EQ(second.method, c.want_method) << c.status;
    EXPECT_EQ(second.body, c.keeps_body ? "payload" : "") << c.status;
    // Content-Type travels with the body: it is dropped exactly when the body is dropped.
    EXPECT_EQ(second.HasHeader("Content-Type"), c.keeps_body) << c.status;
  }
}

TEST_F(ClientTest, CrossOriginRedirectDropsCredentialsSameOriginKeepsThem) {
  FakeServer other;
  other.Reply("GET", "/landing", FakeReply::Text(200, "other"));
  // The first hop stays on the same origin. The second goes to `other`, which listens on a
  // different port, so its origin differs.
  server_.Reply("GET", "/same", FakeReply::Redirect(302, "/next"));
  server_.Reply("GET", "/next", FakeReply::Redirect(302, other.URL("/landing")));

  auto req = Get(server_.URL("/same"));
  req.headers.Set("Authorization", "Bearer secret");
  req.headers.Set("X-Api-Key", "key");
  req.headers.Set("X-Trace", "t");
  req.redirect.mode = RedirectMode::kFollow;
  // Given in lower case while the request sets "X-Api-Key". The checks below expect that header
  // dropped all the same.
  req.redirect.sensitive_headers = {"x-api-key"};
  std::vector<std::string> seen_targets;
  req.redirect.check = [&](RedirectHop& hop) -> Status {
    seen_targets.push_back(hop.target.String());
    // requests_made counts the requests of the chain so far. It is 1 at the first redirect and 2
    // at the second, matching the number of targets seen.
    EXPECT_EQ(hop.requests_made, static_cast<int>(seen_targets.size()));
    return Ok();
  };
  auto reply = client_.Do(Background(), std::move(req));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "other");
  EXPECT_EQ(seen_targets, (std::vector<std::string>{server_.URL("/next"), other.URL("/landing")}));

  auto first = server_.Requests();
  ASSERT_EQ(first.size(), 2u);
  // first[1] is the request to /next, still on the same origin, so both credentials are kept.
  EXPECT_EQ(first[1].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(first[1].Header("X-Api-Key"), "key");
  auto landed = other.Requests();
  ASSERT_EQ(landed.size(), 1u);
  // Authorization is always dropped across origins, X-Api-Key is dropped through
  // sensitive_headers, and X-Trace, listed in neither, passes through.
  EXPECT_FALSE(landed[0].HasHeader("Authorization"));
  EXPECT_FALSE(landed[0].HasHeader("X-Api-Key"));
  EXPECT_EQ(landed[0].Header("X-Trace"), "t");
  client_.CloseIdleConnections();  // before `other` stops
}

TEST_F(ClientTest, RedirectChecksStopTheChain) {
  server_.Route("GET", "/loop",
                [&](const testing::RecordedRequest&) { return FakeReply::Redirect(302, "/loop"); });
  auto req = Get(server_.URL("/loop"));
  req.redirect.mode = RedirectMode::kFollow;
  auto reply = client_.Do(Background(), std::move(req));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(),
            "Get \"" + server_.URL("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_.RequestCount(), 10u);

  auto limited = Get(server_.URL("/loop"));
  limited.redirect.mode = RedirectMode::kFollow;
  limited.redirect.check = [](RedirectHop& hop) -> Status {
    // requests_made reaches 5 at the fifth redirect, so this call adds five requests to the
    // earlier ten: 15 in all.
    if (hop.requests_made >= 5) return Fail("stopped after 5 redirects");
    return Ok();
  };
  auto five = client_.Do(Background(), std::move(limited));
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().Message().find("stopped after 5 redirects"), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 15u);
}

TEST_F(ClientTest, StreamsServerSentEventsAsTheyArrive) {
  // Frames arrive with delays. The ": keep-alive" comment line yields no event, the multi-line
  // data is rejoined with "\n", and frames without an event name give an empty name, hence
  // ":two\nlines".
  server_.Reply("GET", "/events",
                FakeReply::Events({{SSEFrame("one", "delta", "1")},
                                   {": keep-alive\n\n", 20ms},
                                   {SSEFrame("two\nlines"), 20ms},
                                   {"data: [DONE]\n\n"}}));
  auto resp = client_.Stream(Background(), Get(server_.URL("/events")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ((*resp)->Header().Get("Content-Type"), "text/event-stream");
  SSEReader events(**resp);
  std::vector<std::string> data;
  for (;;) {
    auto ev = events.Next();
    if (!ev) {
      // The end of the stream arrives as an error of kind kEndOfStream, not as an empty event.
      EXPECT_TRUE(Is(ev.error(), kEndOfStream)) << ev.error().Message();
      break;
    }
    data.push_back(ev->event + ":" + ev->data);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"delta:one", ":two\nlines", ":[DONE]"}));
}

TEST_F(ClientTest, CancellingMidBodyEndsTheReadAtOnce) {
  // The server sends one event and then holds the connection open without ending the body, so the
  // second Next blocks until something ends the transfer.
  server_.Reply("GET", "/stall",
                FakeReply::Events({{SSEFrame("first")}}, FakeReply::Ending::kHang));
  auto [ctx, cancel] = WithCancel(Background());
  auto resp = client_.Stream(ctx, Get(server_.URL("/stall")));
  ASSERT_TRUE(resp) << resp.error().Message();
  SSEReader events(**resp);
  auto first = events.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "first");

  // Cancellation comes from another thread while Next blocks. jthread joins at scope exit, so the
  // canceller has finished before the test returns.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto next = events.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), kCanceled)) << next.error().Message();
  // The read must end soon after the cancel, well before the stalled body could ever finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientTest, ClosingMidBodyFreesTheTransfer) {
  server_.Reply("GET", "/stall",
                FakeReply::Events({{SSEFrame("first")}}, FakeReply::Ending::kHang));
  server_.Reply("GET", "/ok", FakeReply::Text(200, "ok"));
  auto resp = client_.Stream(Background(), Get(server_.URL("/stall")));
  ASSERT_TRUE(resp);
  char buf[16];
  ASSERT_TRUE((*resp)->Read(buf, sizeof(buf)));
  (*resp)->Close();
  auto after = (*resp)->Read(buf, sizeof(buf));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "read on closed response body");
  // Destroying the Response frees its transfer. The call that follows shows the client is still
  // usable.
  resp->reset();
  // The client goes on working with a fresh connection.
  auto ok = client_.Do(Background(), Get(server_.URL("/ok")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(ClientTest, TimeOuts) {
  server_.Reply("GET", "/hang", FakeReply::Hang());
  server_.Reply("GET", "/stall",
                FakeReply::Events({{SSEFrame("first")}}, FakeReply::Ending::kHang));

  auto whole = Get(server_.URL("/hang"));
  whole.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r1 = client_.Do(Background(), std::move(whole));
  ASSERT_FALSE(r1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A request timeout that fires before the head arrives is a NetError timeout wrapped in a
  // URLError with op "Get". It is deliberately not kDeadlineExceeded, which belongs to the
  // caller's context.
  EXPECT_EQ(r1.error().Message(),
            "Get \"" + server_.URL("/hang") + "\": timeout exceeded while awaiting headers");
  ASSERT_NE(AsNetError(r1.error()), nullptr);
  EXPECT_TRUE(AsNetError(r1.error())->Timeout());
  EXPECT_FALSE(Is(r1.error(), kDeadlineExceeded));
  ASSERT_NE(As<URLError>(r1.error()), nullptr);
  EXPECT_EQ(As<URLError>(r1.error())->op, "Get");

  auto head = Get(server_.URL("/hang"));
  head.response_header_timeout = 100ms;
  auto r2 = client_.Do(Background(), std::move(head));
  ASSERT_FALSE(r2);
  // response_header_timeout produces its own message, separate from the whole-call timeout.
  EXPECT_NE(r2.error().Message().find("timeout awaiting response headers"), std::string::npos);

  // A stream that stalls after its first event ends within the call's time-out.
  auto body = Get(server_.URL("/stall"));
  body.timeout = 200ms * testing::kTimeScale;  // the head and first event must arrive first
  auto resp = client_.Stream(Background(), std::move(body));
  ASSERT_TRUE(resp) << resp.error().Message();
  // No cap is set, so reading continues until the call's timeout fires mid-body. That error has no
  // op and URL prefix.
  auto all = ReadAll(**resp);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "timeout exceeded while reading body");

  // The caller's own deadline reads as the context's error.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto r3 = client_.Do(ctx, Get(server_.URL("/hang")));
  ASSERT_FALSE(r3);
  // A caller's context deadline reads as kDeadlineExceeded, unlike a request timeout of the same
  // length.
  EXPECT_TRUE(Is(r3.error(), kDeadlineExceeded)) << r3.error().Message();
}

TEST_F(ClientTest, RefusedConnectionCarriesItsCause) {
  int port = 0;
  {
    // The port is taken from a server that is destroyed at the end of this block, so nothing
    // listens on it when the client dials.
    FakeServer gone;
    port = gone.Port();
  }
  auto reply = client_.Do(Background(), Get("http://127.0.0.1:" + std::to_string(port) + "/x?k=s"));
  ASSERT_FALSE(reply);
  const std::string& msg = reply.error().Message();
  // The prefix quotes the URL without its query "?k=s".
  EXPECT_TRUE(msg.starts_with("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": ")) << msg;
  EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
  const NetError* ne = AsNetError(reply.error());
  ASSERT_NE(ne, nullptr);
  // The cause stays machine-readable: kind kConnect with the system errno.
  EXPECT_EQ(ne->kind, NetError::Kind::kConnect);
  EXPECT_EQ(ne->sys_errno, ECONNREFUSED);
}

TEST_F(ClientTest, BodyCutOffMidwayIsAnUnexpectedEOF) {
  server_.Reply("GET", "/cut", FakeReply::Text(200, std::string(1000, 'x')));
  FakeReply cut = FakeReply::Text(200, std::string(1000, 'x'));
  // kCloseEarly closes the connection before the declared 1000 bytes are sent.
  cut.ending = FakeReply::Ending::kCloseEarly;
  server_.Reply("GET", "/cut", cut);
  auto reply = client_.Do(Background(), Get(server_.URL("/cut")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Message().find("unexpected EOF"), std::string::npos)
      << reply.error().Message();
  ASSERT_NE(AsNetError(reply.error()), nullptr);
  EXPECT_EQ(AsNetError(reply.error())->kind, NetError::Kind::kUnexpectedEOF);

  // The same early close applied to an event stream.
  FakeReply chunked = FakeReply::Events({{SSEFrame("a")}}, FakeReply::Ending::kCloseEarly);
  server_.Reply("GET", "/cut-chunked", chunked);
  auto resp = client_.Stream(Background(), Get(server_.URL("/cut-chunked")));
  ASSERT_TRUE(resp);
  SSEReader events(**resp);
  ASSERT_TRUE(events.Next());
  auto next = events.Next();
  ASSERT_FALSE(next);
  // A stream cut off midway must fail with something other than kEndOfStream, so it is never
  // mistaken for a finished stream.
  EXPECT_FALSE(Is(next.error(), kEndOfStream));
}

TEST_F(ClientTest, BodyCap) {
  server_.Reply("GET", "/big", FakeReply::Text(200, std::string(100, 'x')));
  struct Case {
    int64_t cap;
    bool truncate;
    bool ok;
    size_t size;
    bool truncated;
  };
  // The body is 100 bytes. A cap of 100 passes. A cap of 99 fails. A cap of 99 with truncate_body
  // yields 99 bytes and sets the flag. A cap of 0 means no cap.
  const Case cases[] = {
      {100, false, true, 100, false},
      {99, false, false, 0, false},
      {99, true, true, 99, true},
      {0, false, true, 100, false},
  };
  for (const auto& c : cases) {
    auto req = Get(server_.URL("/big"));
    req.max_body_bytes = c.cap;
    req.truncate_body = c.truncate;
    auto reply = client_.Do(Background(), std::move(req));
    ASSERT_EQ(reply.has_value(), c.ok) << c.cap;
    if (!c.ok) {
      EXPECT_EQ(reply.error().Message(), "response body too large (limit 99 bytes)");
      ASSERT_NE(AsNetError(reply.error()), nullptr);
      EXPECT_EQ(AsNetError(reply.error())->kind, NetError::Kind::kTooLarge);
      continue;
    }
    EXPECT_EQ(reply->body.size(), c.size) << c.cap;
    EXPECT_EQ(reply->body_truncated, c.truncated) << c.cap;
  }
}

TEST_F(ClientTest, Decompression) {
  std::string plain;
  // About 40 KB of repetitive text, so both encodings shrink it well below its decoded size.
  for (int i = 0; i < 2000; ++i) plain += "compressible text " + std::to_string(i) + "\n";
  // Served as octet-stream so the server adds no coding of its own.
  server_.Reply("GET", "/gz",
                FakeReply::Text(200, Gzip(plain), "application/octet-stream")
                    .Header("Content-Encoding", "gzip"));
  server_.Reply("GET", "/br",
                FakeReply::Text(200, Brotli(plain), "application/octet-stream")
                    .Header("Content-Encoding", "br"));

  for (const char* path : {"/gz", "/br"}) {
    auto req = Get(server_.URL(path));
    req.decompress = true;
    // The cap counts decoded bytes, so a limit equal to the plain length lets the whole body
    // through.
    req.max_body_bytes = static_cast<int64_t>(plain.size());
    auto reply = client_.Do(Background(), std::move(req));
    ASSERT_TRUE(reply) << path << ": " << reply.error().Message();
    EXPECT_TRUE(reply->body == plain) << path;
    EXPECT_FALSE(reply->headers.Has("Content-Encoding")) << path;
    EXPECT_FALSE(reply->headers.Has("Content-Length")) << path;
  }
  // Requests()[0] is the decompress request to /gz, which asked for all three codings because it
  // set no Accept-Encoding of its own.
  EXPECT_EQ(server_.Requests()[0].Header("Accept-Encoding"), "gzip, deflate, br");

  // Without decompress the bytes arrive as sent, for the caller to decode.
  auto raw = client_.Do(Background(), Get(server_.URL("/gz")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, Gzip(plain));
  EXPECT_EQ(raw->headers.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(server_.Requests().back().HasHeader("Accept-Encoding"));
}

TEST_F(ClientTest, DialPlanPinsAddressesAndFallsBackInOrder) {
  ClientOptions opts = NoProxy();
  std::vector<std::string> planned;
  // A restricted plan pins the addresses in the order they are to be tried.
  opts.dialer.planner = [&](const ContextPtr&, std::string_view host,
                            int port) -> Result<DialPlan> {
    planned.push_back(std::string(host) + ":" + std::to_string(port));
    DialPlan plan;
    plan.restricted = true;
    // Nothing listens on 127.0.0.2, so the first address refuses and the second is used.
    plan.addresses = {IPAddr::V4(127, 0, 0, 2), IPAddr::V4(127, 0, 0, 1)};
    plan.check = [](const IPAddr&) { return Ok(); };
    return plan;
  };
  Client client(opts);
  server_.Reply("GET", "/pinned", FakeReply::Text(200, "pinned"));
  // The .invalid name cannot resolve, so success proves the client dialled only the pinned
  // addresses. The Host header still carries the name and port from the URL.
  std::string url = "http://fake-name.invalid:" + std::to_string(server_.Port()) + "/pinned";
  auto reply = client.Do(Background(), Get(url));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "pinned");
  // The planner ran once, for the URL's host and port, even though two addresses were tried.
  EXPECT_EQ(planned,
            (std::vector<std::string>{"fake-name.invalid:" + std::to_string(server_.Port())}));
  EXPECT_EQ(server_.Requests()[0].Header("Host"),
            "fake-name.invalid:" + std::to_string(server_.Port()));
}

TEST_F(ClientTest, SocketHookRefusesAddressesBeforeConnecting) {
  ClientOptions opts = NoProxy();
  opts.dialer.planner = [](const ContextPtr&, std::string_view, int) -> Result<DialPlan> {
    DialPlan plan;
    plan.restricted = true;
    plan.addresses = {IPAddr::V4(127, 0, 0, 1)};
    // The socket hook runs this check on every address and refuses them all, so no connection is
    // made and the server records nothing.
    plan.check = [](const IPAddr& ip) -> Status { return Fail("refused " + ip.String()); };
    return plan;
  };
  Client client(opts);
  server_.Reply("GET", "/x", FakeReply::Text(200, "x"));
  auto reply = client.Do(Background(), Get(server_.URL("/x")));
  ASSERT_FALSE(reply);
  // The check's own message becomes the cause under the op and URL prefix.
  EXPECT_EQ(reply.error().Message(), "Get \"" + server_.URL("/x") + "\": refused 127.0.0.1");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A planner error is the call's error.
  ClientOptions failing = NoProxy();
  failing.dialer.planner = [](const ContextPtr&, std::string_view, int) -> Result<DialPlan> {
    return Fail("no way");
  };
  Client client2(failing);
  auto r2 = client2.Do(Background(), Get(server_.URL("/x")));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "Get \"" + server_.URL("/x") + "\": no way");
}

TEST_F(ClientTest, ProxyFromSettingsIsUsedAndPlannedInsteadOfTheTarget) {
  // The fake server plays the proxy: an http target through it arrives in absolute form.
  server_.Route("GET", "http://upstream.example/path",
                [](const testing::RecordedRequest&) { return FakeReply::Text(200, "via proxy"); });
  ClientOptions opts;
  opts.proxy = ProxySettings{.http_proxy = "127.0.0.1:" + std::to_string(server_.Port())};
  std::vector<std::string> planned;
  opts.dialer.planner = [&](const ContextPtr&, std::string_view host, int) -> Result<DialPlan> {
    planned.emplace_back(host);
    return DialPlan{};
  };
  Client client(opts);
  auto reply = client.Do(Background(), Get("http://upstream.example/path"));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "via proxy");
  // Only the proxy's host is planned. The target host, upstream.example, never reaches the
  // planner.
  EXPECT_EQ(planned, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(server_.Requests()[0].target, "http://upstream.example/path");
}

TEST_F(ClientTest, ConcurrentCallsOnOneClient) {
  // Each reply echoes its request's query, so a reply that went to the wrong call would fail the
  // body comparison.
  server_.Route("GET", "/echo",
                [](const testing::RecordedRequest& r) { return FakeReply::Text(200, r.query); });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string q = std::to_string(t) + "-" + std::to_string(i);
          auto reply = client_.Do(Background(), Get(server_.URL("/echo?" + q)));
          if (reply && reply->body == q) ++ok;
        }
      });
    }
  }
  // Six threads times ten calls is 60. Every call must succeed with its own body.
  EXPECT_EQ(ok.load(), 60);
}

TEST(ClientLeakTest, NoDescriptorsOrThreadsOutliveTheClient) {
  // Warm up what the libraries set up once per process (the deadline timer among them).
  {
    FakeServer server;
    server.Reply("GET", "/a", FakeReply::Text(200, "a"));
    Client warm(NoProxy());
    auto req = Get(server.URL("/a"));
    req.timeout = 1h;
    ASSERT_TRUE(warm.Do(Background(), std::move(req)));
  }
  // Baseline counts of open descriptors and threads, taken after the warm-up.
  size_t fds = CountEntries("/proc/self/fd");
  size_t threads = CountEntries("/proc/self/task");
  {
    FakeServer server;
    server.Reply("GET", "/a", FakeReply::Text(200, "a"));
    server.Reply("GET", "/stall",
                 FakeReply::Events({{SSEFrame("first")}}, FakeReply::Ending::kHang));
    FakeReply cut = FakeReply::Text(200, "partial");
    cut.ending = FakeReply::Ending::kCloseEarly;
    server.Reply("GET", "/cut", cut);
    Client client(NoProxy());
    // The measured block covers reused connections, a cancelled stream, a timeout mid-body, a body
    // cut short and a stream closed early.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do(Background(), Get(server.URL("/a"))));
    auto [ctx, cancel] = WithCancel(Background());
    auto resp = client.Stream(ctx, Get(server.URL("/stall")));
    ASSERT_TRUE(resp);
    // Cancelling before any read makes ReadAll fail. The test then checks that nothing from that
    // transfer outlives the block.
    cancel();
    EXPECT_FALSE(ReadAll(**resp));
    auto timed = Get(server.URL("/stall"));
    timed.timeout = 50ms;
    EXPECT_FALSE(client.Do(Background(), std::move(timed)));
    EXPECT_FALSE(client.Do(Background(), Get(server.URL("/cut"))));
    auto closed = client.Stream(Background(), Get(server.URL("/stall")));
    ASSERT_TRUE(closed);
    (*closed)->Close();
  }
  // Leaving the block destroys the client and the server. Descriptors and threads must return
  // exactly to the baseline.
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

TEST_F(ClientTest, BadURLs) {
  // A space in the host fails at parse time, before any client is involved.
  EXPECT_FALSE(NewRequest("GET", "http://exa mple.com/"));
  auto ftp = client_.Do(Background(), Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp);
  // The URL parses, but the client refuses the scheme.
  EXPECT_NE(ftp.error().Message().find("unsupported protocol scheme \"ftp\""), std::string::npos);
  Request empty;
  // A default Request with an empty URL is refused.
  EXPECT_FALSE(client_.Do(Background(), std::move(empty)));
  auto bad_method = Get(server_.URL("/x"));
  // A method carrying CR LF could forge a request line on the wire. It is refused, and like every
  // case here it never reaches the server.
  bad_method.method = "GET /evil HTTP/1.1\r\nX:";
  EXPECT_FALSE(client_.Do(Background(), std::move(bad_method)));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace orvello::net
