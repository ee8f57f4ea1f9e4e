// Browser mode end to end: the shell runs on a thread of the test, and a real HTTP client
// speaks to it over 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "desktop/shell/shell.h"
#include "desktop_shell_test_page/desktop_shell_test_page.h"
#include "net/client.h"
#include "net/sse.h"

namespace orvello::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Per-test settings; max_call_bytes defaults to 64 << 20 bytes.
struct Options {
  bool test_hooks = true;
  EventRingOptions events;
  size_t max_call_bytes = 64 << 20;
};

// One shell in browser mode with a few bound methods, for the length of a test.
class BrowserShell {
 public:
  // Makes a temporary directory for the URL file, binds the methods, runs Shell::Run on runner_,
  // waits for the shell's context, then reads the URL file; port_ and token_ stay unset when the
  // URL does not have the expected shape.
  explicit BrowserShell(Options o = {}) {
    char tmpl[] = "/tmp/shell-browser-XXXXXX";
    // mkdtemp replaces the trailing X's in tmpl with a unique name and creates the directory.
    dir_ = ::mkdtemp(tmpl);
    options_.title = "test";
    options_.assets = &testapp::TestPageAssets();
    options_.mode = ShellMode::kBrowser;
    options_.url_file = dir_ + "/url";
    options_.events = o.events;
    options_.max_call_bytes = o.max_call_bytes;
    // Without hooks the /api/test/ routes do not exist.
    if (o.test_hooks) options_.test_hooks = std::make_shared<TestHooks>();

    // Echo returns its one argument unchanged; Fail always answers with an error status.
    bindings_.Bind("Echo", [](RawJSON v) { return v; });
    bindings_.Bind("Fail", []() -> Status { return Fail("the host says no"); });
    // Signals blocked_ and then holds its worker until release_ is set, so tests can keep a call
    // running.
    bindings_.Bind("Block", [this] {
      blocked_.Set(true);
      (void)release_.Wait(Background());
      return std::string("released");
    });
    bindings_.Bind("Quick", [] { return std::string("quick"); });
    bindings_.Bind("Pick", [this] { return Ctx().PickDirectory({.title = "Pick"}); });
    bindings_.Bind("PickFiles", [this] { return Ctx().PickFiles({.title = "Pick"}); });
    bindings_.Bind("Copy", [this](std::string text) { return Ctx().SetClipboard(text); });
    bindings_.Bind("Open", [this](std::string url) { return Ctx().OpenURL(url); });
    bindings_.Bind("Quit", [this] { Ctx().Quit(); });

    runner_ = std::jthread([this] {
      // The first callback hands the context to the test; the second runs during shutdown and
      // records whether the context was still live then.
      auto st = Shell::Run(
          options_, bindings_, [this](ShellContext& ctx) { context_.Set(&ctx); },
          [this](ShellContext& ctx) {
            ctx_alive_in_shutdown_ = !ctx.Ctx()->Done();
            shutdown_ran_ = true;
          });
      // Set once Run returns; the destructor uses it to tell whether the shell still runs.
      result_.Set(st);
    });
    // Background never ends, so this returns once the shell has handed over its context.
    (void)context_.Wait(Background());
    std::ifstream in(options_.url_file);
    std::getline(in, url_);
    std::smatch m;
    if (std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#t=([0-9a-f]{64}))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }

  // release_ goes first so a blocked call can finish, idle connections are closed so they do not
  // hold workers, and Quit is called only while Run has not returned.
  ~BrowserShell() {
    release_.Set(true);
    client_.CloseIdleConnections();
    if (!result_.TryGet()) Ctx().Quit();
    runner_.join();
    fs::remove_all(dir_);
  }

  // Blocks until the shell has handed over its context.
  ShellContext& Ctx() { return **context_.Wait(Background()); }
  Status Result() {
    // Closing idle connections first keeps them from holding workers while the shell quits.
    client_.CloseIdleConnections();
    return *result_.Wait(Background());
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A request as the page makes it: right Host, Origin, token and type.
  net::Request PageRequest(std::string method, std::string path, std::string body = {}) const {
    auto req = net::NewRequest(std::move(method), Origin() + path, std::move(body));
    req->headers.Set("X-Orvello-Token", token_);
    // Origin and Content-Type are set only for POST, matching what Screen checks for each method.
    if (req->method == "POST") {
      req->headers.Set("Origin", Origin());
      req->headers.Set("Content-Type", "application/json");
    }
    return std::move(*req);
  }

  net::Reply Do(net::Request req) {
    auto reply = client_.Do(Background(), std::move(req));
    // A transport failure fails the test and yields an empty reply, so later checks still run.
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().Message());
    return reply ? *reply : net::Reply{};
  }

  std::string Call(const std::string& method, const std::string& args) {
    // Only the body, the JSON outcome, since calls always answer 200.
    return Do(PageRequest("POST", "/api/call/" + method, args)).body;
  }

  // Stream hands back the response head with the body left to be read as events.
  std::unique_ptr<net::Response> OpenEvents(uint64_t after) {
    auto resp = client_.Stream(Background(), PageRequest("GET", "/api/events?after=" +
                                                                   std::to_string(after)));
    EXPECT_TRUE(resp.has_value());
    return resp ? std::move(*resp) : nullptr;
  }

  std::string dir_;
  ShellOptions options_;
  Bindings bindings_;
  std::string url_;
  int port_ = 0;
  std::string token_;
  OneShot<bool> blocked_, release_;
  bool shutdown_ran_ = false;
  bool ctx_alive_in_shutdown_ = false;
  // Built with empty proxy settings.
  net::Client client_{[] {
    net::ClientOptions o;
    o.proxy = net::ProxySettings{};
    return o;
  }()};

 private:
  OneShot<ShellContext*> context_;
  OneShot<Status> result_;
  std::jthread runner_;
};

// Collects the named headers into a map so all of them can be compared in one check.
std::map<std::string, std::string> Lower(const net::Headers& h, std::initializer_list<const char*> keys) {
  std::map<std::string, std::string> out;
  for (const char* k : keys) out[k] = h.Get(k);
  return out;
}

TEST(BrowserModeTest, ThePageURLCarriesTheTokenInItsFragmentInAPrivateFile) {
  BrowserShell shell;
  ASSERT_GT(shell.port_, 0) << shell.url_;
  ASSERT_EQ(shell.token_.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(shell.options_.url_file.c_str(), &st), 0);
  // Only the owner may read and write the URL file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  BrowserShell other;
  // Each shell makes its own token at Start.
  EXPECT_NE(other.token_, shell.token_);  // one per launch
}

TEST(BrowserModeTest, RefusalTable) {
  // A 4096-byte limit makes the 5000-character body of the oversize case exceed it.
  BrowserShell shell({.max_call_bytes = 4096});
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::function<void(net::Request&)> change;
    int status;
  };
  // set and drop build the single change each case makes to a correct page request.
  auto set = [](const char* k, std::string v) {
    return [k, v](net::Request& r) { r.headers.Set(k, v); };
  };
  auto drop = [](const char* k) { return [k](net::Request& r) { r.headers.Del(k); }; };
  auto none = [](net::Request&) {};
  const std::string port = std::to_string(shell.port_);
  // Each case changes one thing in a correct page request; its status follows Screen's order of
  // checks.
  const Case cases[] = {
      {"call", "POST", "/api/call/Quick", none, 200},
      {"events", "GET", "/api/events?after=0&x=1", none, 200},
      {"asset", "GET", "/index.html", none, 200},
      {"asset without token", "GET", "/", drop("X-Orvello-Token"), 200},
      {"no token", "POST", "/api/call/Quick", drop("X-Orvello-Token"), 401},
      {"wrong token", "POST", "/api/call/Quick", set("X-Orvello-Token", std::string(64, '0')), 401},
      {"short token", "GET", "/api/events", set("X-Orvello-Token", shell.token_.substr(1)), 401},
      {"events no token", "GET", "/api/events", drop("X-Orvello-Token"), 401},
      {"host localhost", "GET", "/", set("Host", "localhost:" + port), 403},
      {"host other port", "POST", "/api/call/Quick", set("Host", "127.0.0.1:1"), 403},
      {"host without port", "GET", "/api/events", set("Host", "127.0.0.1"), 403},
      {"no origin", "POST", "/api/call/Quick", drop("Origin"), 403},
      {"null origin", "POST", "/api/call/Quick", set("Origin", "null"), 403},
      {"foreign origin", "POST", "/api/call/Quick", set("Origin", "http://evil.example"), 403},
      {"origin other port", "POST", "/api/call/Quick", set("Origin", "http://127.0.0.1:1"), 403},
      {"text/plain", "POST", "/api/call/Quick", set("Content-Type", "text/plain"), 415},
      {"form", "POST", "/api/call/Quick",
       set("Content-Type", "application/x-www-form-urlencoded"), 415},
      {"json with charset", "POST", "/api/call/Quick",
       set("Content-Type", "Application/JSON; charset=utf-8"), 200},
      {"oversize", "POST", "/api/call/Echo",
       [](net::Request& r) { r.body = "[\"" + std::string(5000, 'x') + "\"]"; }, 413},
      {"options", "OPTIONS", "/api/call/Quick", none, 405},
      {"put", "PUT", "/api/call/Quick", none, 405},
      {"get a call", "GET", "/api/call/Quick", none, 405},
      {"post an asset", "POST", "/index.html", none, 405},
      {"unknown api", "GET", "/api/nothing", none, 404},
      {"call name not an identifier", "POST", "/api/call/a.b", none, 404},
      {"empty call name", "POST", "/api/call/", none, 404},
      {"unknown asset", "GET", "/nope.js", none, 404},
      {"after not a number", "GET", "/api/events?after=-1", none, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body "[]" makes a valid call with no arguments.
    net::Request req = shell.PageRequest(c.method, c.path, "[]");
    // OPTIONS and PUT are sent without a body and with a preflight request header, to show no CORS
    // grant comes back.
    if (std::string_view(c.method) == "OPTIONS" || std::string_view(c.method) == "PUT") {
      req.body.clear();
      req.headers.Set("Access-Control-Request-Method", "POST");
    }
    c.change(req);
    // The events route never ends, so it is opened as a stream.
    if (c.path == "/api/events?after=0&x=1") {
      // A stream: only its head matters here.
      auto resp = shell.client_.Stream(Background(), std::move(req));
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ((*resp)->Status(), c.status);
      EXPECT_EQ((*resp)->Header().Get("Content-Type"), "text/event-stream");
      continue;
    }
    net::Reply reply = shell.Do(std::move(req));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Whatever the answer, it carries the same headers, and never a CORS grant.
    EXPECT_EQ(reply.headers.Get("Content-Security-Policy"), kContentSecurityPolicy);
    // The header must appear once: default headers and AddSecurityHeaders must not both add it.
    EXPECT_EQ(reply.headers.Values("Content-Security-Policy").size(), 1u);
    EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Origin"), "");
  }
}

// The request line exactly as given (an HTTP client would clean the path first); the status.
int RawStatus(int port, const std::string& target) {
  // A raw socket sends the target exactly as written.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  char buf[256];
  ssize_t n;
  // Reads until the first CRLF, which ends the status line.
  while (head.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status sits at offset 9 and is 3 characters long; a shorter head
  // gives -1.
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
}

TEST(BrowserModeTest, PathsThatLeaveTheAssetsAreNotFound) {
  BrowserShell shell;
  EXPECT_EQ(RawStatus(shell.port_, "/index.html"), 200);
  // Each target climbs out of, disguises or pads a path; all must be answered 404.
  for (const char* target : {"/../index.html", "/assets/../index.html", "/%2e%2e/index.html",
                             "/..%2Findex.html", "/./index.html", "//index.html",
                             "/%2e%2e/%2e%2e/etc/passwd", "/index.html%00.js", "/..\\index.html"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(RawStatus(shell.port_, target), 404);
  }
}

TEST(BrowserModeTest, CallsAnswerWithTheirOutcome) {
  BrowserShell shell;
  struct Case {
    const char* method;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"Echo", R"([{"a":[1,"<"]}])", R"({"ok":true,"result":{"a":[1,"\u003c"]}})"},
      {"Quick", "[]", R"({"ok":true,"result":"quick"})"},
      {"Fail", "[]", R"({"ok":false,"error":"the host says no"})"},
      {"Missing", "[]", R"({"ok":false,"error":"unknown method: Missing"})"},
      {"Echo", "[]", R"({"ok":false,"error":"Echo: expects 1 argument, got 0"})"},
      {"Echo", "{}", R"({"ok":false,"error":"Echo: arguments must be a JSON array"})"},
      {"Echo", "not json", R"({"ok":false,"error":"Echo: arguments must be a JSON array"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    net::Reply reply = shell.Do(shell.PageRequest("POST", "/api/call/" + std::string(c.method), c.body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.want);
  }
}

// Connections run on the worker pool, so a call that holds one worker leaves others free for later
// requests.
TEST(BrowserModeTest, ACallBlockedOnALatchDoesNotDelayAnother) {
  BrowserShell shell;
  OneShot<std::string> slow;
  std::jthread caller([&] { slow.Set(shell.Call("Block", "[]")); });
  // Waits until Block is really running before the second call.
  ASSERT_TRUE(shell.blocked_.Wait(Background()).has_value());
  // The first call is still running: the second one is answered all the same.
  EXPECT_EQ(shell.Call("Quick", "[]"), R"({"ok":true,"result":"quick"})");
  // The blocked call has still not answered.
  EXPECT_FALSE(slow.TryGet().has_value());
  shell.release_.Set(true);
  EXPECT_EQ(*slow.Wait(Background()), R"({"ok":true,"result":"released"})");
}

// Reads n events, or fewer when the stream fails, which fails the test.
std::vector<net::SSEEvent> ReadEvents(net::Response& resp, size_t n) {
  net::SSEReader reader(resp);
  std::vector<net::SSEEvent> out;
  while (out.size() < n) {
    auto ev = reader.Next();
    if (!ev) {
      ADD_FAILURE() << ev.error().Message();
      break;
    }
    out.push_back(*ev);
  }
  return out;
}

TEST(BrowserModeTest, EventsStreamInOrderAndResumeAfterAPosition) {
  BrowserShell shell;
  for (int i = 1; i <= 5; ++i) {
    // These get ids 1 to 5.
    ASSERT_TRUE(shell.Ctx().Emit("orvello:event", R"({"n":)" + std::to_string(i) + "}"));
  }
  // A value written over several lines arrives whole.
  ASSERT_TRUE(shell.Ctx().Emit("orvello:session-title", "{\n  \"title\": \"a\"\r\n}"));
  auto resp = shell.OpenEvents(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header().Get("Cache-Control"), "no-store");
  auto events = ReadEvents(*resp, 6);
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].id, std::to_string(i + 1));
    EXPECT_EQ(events[i].event, "orvello:event");
    EXPECT_EQ(events[i].data, R"({"n":)" + std::to_string(i + 1) + "}");
  }
  EXPECT_EQ(events[5].event, "orvello:session-title");
  EXPECT_EQ(json::Compact(events[5].data).value_or(""), R"({"title":"a"})");

  // Events emitted while a reader waits reach it.
  OneShot<std::vector<net::SSEEvent>> live;
  // Keeps reading the same stream, past the six events already read.
  std::jthread reader([&] { live.Set(ReadEvents(*resp, 2)); });
  ASSERT_TRUE(shell.Ctx().Emit("orvello:event", "7"));
  ASSERT_TRUE(shell.Ctx().Emit("orvello:event", "8"));
  auto more = *live.Wait(Background());
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1].id, "8");

  // A reader that reconnects gets what followed its last id.
  auto resumed = shell.OpenEvents(3);
  auto rest = ReadEvents(*resumed, 5);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].id, "4");
  EXPECT_EQ(rest[4].data, "8");
  resp->Close();
  resumed->Close();

  // The name "gap" and an empty name are refused, as is a value that is not JSON, with an error
  // that starts "emit <name>: ".
  EXPECT_FALSE(shell.Ctx().Emit("gap", "{}").has_value());
  EXPECT_FALSE(shell.Ctx().Emit("", "{}").has_value());
  auto bad = shell.Ctx().Emit("orvello:event", "{broken");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("emit orvello:event: ")) << bad.error().Message();
}

TEST(BrowserModeTest, AReaderBehindTheRingGetsAGap) {
  // A 4-event ring after ten emits holds only 7 to 10, so a reader after 2 has missed 3 to 6.
  BrowserShell shell({.events = {.max_events = 4, .max_bytes = 1 << 20}});
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(shell.Ctx().Emit("orvello:event", std::to_string(i)));
  auto resp = shell.OpenEvents(2);
  auto events = ReadEvents(*resp, 5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, "gap");
  EXPECT_EQ(events[0].id, "6");
  // The gap covers from 3 to 6, and its id 6 lets a reader resume after it.
  EXPECT_EQ(events[0].data, R"({"from":3,"to":6})");
  EXPECT_EQ(events[1].id, "7");
  EXPECT_EQ(events[4].data, "10");
}

TEST(BrowserModeTest, AStalledReaderNeverHoldsUpEmit) {
  // 20000 values of about 4 KB each are far more than this 1000-event ring holds.
  BrowserShell shell({.events = {.max_events = 1000, .max_bytes = 1 << 20}});
  auto stalled = shell.OpenEvents(0);  // opened, never read
  const std::string value = "\"" + std::string(4000, 'v') + "\"";
  // Far more than the socket buffers hold: were Emit to wait for the reader, this would hang.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(shell.Ctx().Emit("orvello:event", value));
  // Another reader still gets the newest events (after a gap).
  auto fresh = shell.OpenEvents(0);
  auto events = ReadEvents(*fresh, 2);
  ASSERT_EQ(events.size(), 2u);
  // A fresh reader from 0 is behind the ring, so it gets a gap first.
  EXPECT_EQ(events[0].event, "gap");
  stalled->Close();
  fresh->Close();
}

TEST(BrowserModeTest, AssetsAreServedWithTheirTypeAndHeaders) {
  BrowserShell shell;
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  // Expected bodies come straight from the asset table.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", std::string(testapp::TestPageAssets().Find("/")->bytes)},
      {"/pixel.png", "image/png",
       std::string(testapp::TestPageAssets().Find("/pixel.png")->bytes)},
      {"/app.js", "text/javascript; charset=utf-8",
       std::string(testapp::TestPageAssets().Find("/app.js")->bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    net::Reply reply = shell.Do(shell.PageRequest("GET", c.path));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Lower(reply.headers, {"Content-Security-Policy", "X-Content-Type-Options",
                                    "Referrer-Policy"}),
              (std::map<std::string, std::string>{
                  {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Referrer-Policy", "no-referrer"}}));
  }
  // HEAD answers the same status with an empty body.
  net::Reply head = shell.Do(shell.PageRequest("HEAD", "/index.html"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(BrowserModeTest, TestHooksScriptPickersAndRecordWhatTheHostAskedFor) {
  BrowserShell shell;
  // Two directory answers and one files answer are queued; the empty string is a valid answer.
  net::Reply scripted = shell.Do(shell.PageRequest(
      "POST", "/api/test/pickers", R"({"directories":["/picked",""],"files":[["/a","/b"]]})"));
  EXPECT_EQ(scripted.status, 200);
  EXPECT_EQ(shell.Call("Pick", "[]"), R"({"ok":true,"result":"/picked"})");
  EXPECT_EQ(shell.Call("Pick", "[]"), R"({"ok":true,"result":""})");
  EXPECT_EQ(shell.Call("PickFiles", "[]"), R"({"ok":true,"result":["/a","/b"]})");
  // Once the queue is empty the picker fails.
  EXPECT_EQ(shell.Call("Pick", "[]"),
            R"({"ok":false,"error":"test hooks: no scripted picker answer"})");
  // A files entry that is not an array of strings is 400.
  EXPECT_EQ(shell.Do(shell.PageRequest("POST", "/api/test/pickers", R"({"files":[1]})")).status,
            400);

  EXPECT_EQ(shell.Call("Open", R"(["https://example.com/x"])"), R"({"ok":true,"result":null})");
  // The refused URL is not recorded, so only the https address shows below.
  EXPECT_EQ(shell.Call("Open", R"x(["javascript:alert(1)"])x"),
            R"({"ok":false,"error":"open url: only http, https and folder addresses can be opened"})");
  EXPECT_EQ(shell.Call("Copy", R"(["copied text"])"), R"({"ok":true,"result":null})");
  net::Reply recorded = shell.Do(shell.PageRequest("GET", "/api/test/recorded"));
  EXPECT_EQ(recorded.body, R"({"open_url":["https://example.com/x"],"clipboard":["copied text"]})");

  // The hooks answer only to the page: token and origin as for calls.
  net::Request foreign = shell.PageRequest("POST", "/api/test/quit", "{}");
  foreign.headers.Set("Origin", "http://evil.example");
  EXPECT_EQ(shell.Do(std::move(foreign)).status, 403);
  // The quit hook ends Run after shutdown has run.
  EXPECT_EQ(shell.Do(shell.PageRequest("POST", "/api/test/quit", "{}")).status, 200);
  EXPECT_TRUE(shell.Result().has_value());
  EXPECT_TRUE(shell.shutdown_ran_);
}

TEST(BrowserModeTest, WithoutTestHooksPickersFailClearlyAndTheHooksDoNotExist) {
  // Without hooks the pickers fail with the backend's message and the test routes are 404.
  BrowserShell shell({.test_hooks = false});
  EXPECT_EQ(shell.Call("Pick", "[]"), R"({"ok":false,"error":")" +
                                          std::string(ShellContext::kPickersUnavailable) + "\"}");
  EXPECT_EQ(shell.Call("Copy", R"(["x"])"),
            R"({"ok":false,"error":"clipboard is not available in browser mode"})");
  for (const char* path : {"/api/test/recorded", "/api/test/pickers", "/api/test/quit"}) {
    SCOPED_TRACE(path);
    std::string_view p(path);
    // recorded is a GET route, the others are POST, so each is asked with the method it would
    // take.
    EXPECT_EQ(shell.Do(shell.PageRequest(p == "/api/test/recorded" ? "GET" : "POST", path, "{}"))
                  .status,
              404);
  }
}

// The shutdown callback must see a live context, which ends only after Run returns.
TEST(BrowserModeTest, QuitRunsShutdownBeforeTheContextEnds) {
  BrowserShell shell;
  const ContextPtr ctx = shell.Ctx().Ctx();
  EXPECT_EQ(shell.Call("Quit", "[]"), R"({"ok":true,"result":null})");
  ASSERT_TRUE(shell.Result().has_value());
  EXPECT_TRUE(shell.shutdown_ran_);
  EXPECT_TRUE(shell.ctx_alive_in_shutdown_);
  EXPECT_TRUE(ctx->Done());
}

TEST(ShellFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // Values come as "--flag value" or "--flag=value"; ports must be 0 to 65535; "--browser" takes
  // no value; an empty string means accepted.
  const Case cases[] = {
      {{}, ""},
      {{"--browser", "--port", "8080", "--url-file", "/tmp/u", "--test-hooks"}, ""},
      {{"--port=0", "--url-file=/tmp/u"}, ""},
      {{"--port"}, "flag needs a value: --port"},
      {{"--port", "x"}, "invalid port: x"},
      {{"--port=65536"}, "invalid port: 65536"},
      {{"--port=-1"}, "invalid port: -1"},
      {{"--url-file="}, "flag needs a value: --url-file"},
      {{"--browser=yes"}, "unknown flag: --browser=yes"},
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"browser"}, "unknown flag: browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ShellOptions o;
    auto st = ApplyFlags(c.args, o);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
  // The accepted full set of flags is also checked for the values it sets.
  ShellOptions o;
  ASSERT_TRUE(ApplyFlags({"--browser", "--port", "8080", "--url-file", "/tmp/u", "--test-hooks"}, o));
  EXPECT_EQ(o.mode, ShellMode::kBrowser);
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.url_file, "/tmp/u");
  EXPECT_NE(o.test_hooks, nullptr);
}

}  // namespace
}  // namespace orvello::desktop::shell
