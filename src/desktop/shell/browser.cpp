#include "desktop/shell/browser.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/text.h"
#include "storage/storage.h"

namespace orvello::desktop::shell::internal {

namespace {

using namespace std::chrono_literals;

// The page must send this header exactly once, carrying the launch token, on every /api/ request;
// assets are served without it.
constexpr std::string_view kTokenHeader = "X-Orvello-Token";
// Upper bound on how many events one write to an event stream takes from the ring.
constexpr size_t kEventsPerWrite = 1024;
// How long an event reader waits for new events before it sends a keep-alive comment instead.
constexpr auto kKeepAlive = 15s;

// Connections of the server run on the shell's worker pool. httplib waits in shutdown() for
// the connections it started; that wait is bounded like every other wait for calls, and the
// server is then left alive for whatever still runs (see State::Stop).
class PoolTaskQueue final : public httplib::TaskQueue {
 public:
  // stragglers is shared with State, so the backend can still see after teardown that some
  // connection was running when the wait gave up.
  PoolTaskQueue(WorkerPool& pool, Duration bound, std::shared_ptr<bool> stragglers)
      : pool_(pool), bound_(bound), stragglers_(std::move(stragglers)) {}

  // A connection counts in running_ from before it is submitted until its function returns, so
  // shutdown can wait for every connection it started.
  void enqueue(std::function<void()> fn) override {
    running_.Add();
    bool queued = pool_.Submit([this, fn = std::move(fn)] {
      fn();
      running_.Done();
    });
    // Undoing the Add keeps shutdown from waiting, until its bound, for a task that will never
    // run.
    if (!queued) running_.Done();  // the pool is closing; the connection is dropped
  }

  // Waits at most bound_ for the running connections; on timeout it sets the shared flag and
  // returns anyway, so stopping the server is never held longer than the bound.
  void shutdown() override {
    auto [ctx, cancel] = WithTimeout(Background(), bound_);
    if (!running_.Wait(ctx)) *stragglers_ = true;
    // Releases the timeout's context whether Wait finished or timed out.
    cancel();
  }

 private:
  WorkerPool& pool_;
  const Duration bound_;
  std::shared_ptr<bool> stragglers_;
  WaitGroup running_;
};

// Adds only the security headers the response lacks, so a value a handler already set is kept;
// Screen calls this first, so refusals carry the headers too.
void AddSecurityHeaders(httplib::Response& res) {
  for (const auto& [k, v] : SecurityHeaders()) {
    if (!res.has_header(k.c_str())) res.set_header(k.c_str(), v);
  }
}

// Used for every refusal and bad-request answer; the body is the text plus a newline, as plain
// text.
void Refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  // A refused request's body is never read: the connection must not carry another request.
  res.set_header("Connection", "close");
  res.set_header("Cache-Control", "no-store");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// A non-empty ASCII identifier: letters and underscore anywhere, digits anywhere but first, so
// "a.b", "" and "1x" fail; this is the same rule as the call route's pattern in Start.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view value) {
  // Everything from the first ';' is dropped, then the rest is trimmed and lower-cased, e.g.
  // "Application/JSON; charset=utf-8" gives "application/json".
  auto semi = value.find(';');
  if (semi != std::string_view::npos) value = value.substr(0, semi);
  return text::ToLower(text::TrimSpace(value));
}

// kNone is what Screen answers with 404.
enum class Route { kAsset, kCall, kEvents, kTestPickers, kTestRecorded, kTestQuit, kNone };

}  // namespace

// State is held through a shared_ptr and every handler captures it by reference, so it must
// outlive the server and its connections.
struct BrowserBackend::State {
  explicit State(Runtime& rt) : runtime(rt) {}

  Runtime& runtime;
  std::unique_ptr<httplib::Server> server;
  std::jthread listener;
  int port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  // Cancelled by end_serving; event streams end once it is done.
  ContextPtr serve_ctx;
  CancelFunc end_serving;
  // Set by QuitFinished; Loop waits on it before it tears down the server.
  OneShot<bool> quit_finished;
  // Shared with every PoolTaskQueue; becomes true once a shutdown wait ran out its bound.
  std::shared_ptr<bool> stragglers = std::make_shared<bool>(false);

  // Any path outside /api/ is an asset route, even if ServeAsset later answers 404; the three test
  // routes exist only while test hooks are set, otherwise they fall to kNone.
  Route RouteOf(const std::string& path) const {
    if (!path.starts_with("/api/")) return Route::kAsset;
    if (path.starts_with("/api/call/")) {
      // 10 is the length of "/api/call/", so the rest of the path is the method name.
      return IsIdentifier(std::string_view(path).substr(10)) ? Route::kCall : Route::kNone;
    }
    if (path == "/api/events") return Route::kEvents;
    if (runtime.Hooks() != nullptr) {
      if (path == "/api/test/pickers") return Route::kTestPickers;
      if (path == "/api/test/recorded") return Route::kTestRecorded;
      if (path == "/api/test/quit") return Route::kTestQuit;
    }
    return Route::kNone;
  }

  // Every check that needs no body. Answers true when the request was refused.
  bool Screen(const httplib::Request& req, httplib::Response& res) {
    // The order of checks fixes the status a request gets: host 403, method 405, route 404, method
    // for the route 405, then for /api/ only token 401, and for POST origin 403, type 415, length
    // 413; e.g. a wrong Host on an unknown path gets 403, not 404.
    AddSecurityHeaders(res);
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      Refuse(res, 403, "forbidden host");
      return true;
    }
    const std::string& m = req.method;
    if (m != "GET" && m != "HEAD" && m != "POST") {
      res.set_header("Allow", "GET, HEAD, POST");
      Refuse(res, 405, "method not allowed");
      return true;
    }
    Route route = RouteOf(req.path);
    if (route == Route::kNone) {
      Refuse(res, 404, "not found");
      return true;
    }
    bool wants_post =
        route == Route::kCall || route == Route::kTestPickers || route == Route::kTestQuit;
    // A call or test POST route sent as GET, or an asset or event route sent as POST, gets 405
    // with an Allow header naming what the route takes.
    if (wants_post != (m == "POST")) {
      res.set_header("Allow", wants_post ? "POST" : "GET, HEAD");
      Refuse(res, 405, "method not allowed");
      return true;
    }
    // Assets need neither token, origin nor content type.
    if (route == Route::kAsset) return false;
    res.set_header("Cache-Control", "no-store");
    // Exactly one token header, compared with SecretsEqual; a repeated header is refused even when
    // one copy matches.
    if (req.get_header_value_count(kTokenHeader.data()) != 1 ||
        !SecretsEqual(req.get_header_value(kTokenHeader.data()), token)) {
      Refuse(res, 401, "missing or wrong token");
      return true;
    }
    if (m == "POST") {
      if (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin) {
        Refuse(res, 403, "forbidden origin");
        return true;
      }
      if (MediaType(req.get_header_value("Content-Type")) != "application/json") {
        Refuse(res, 415, "content type must be application/json");
        return true;
      }
      // A declared length is checked before the body is read; a value that is not a plain decimal
      // number, or one that overflows uint64_t, is also answered 413.
      if (req.has_header("Content-Length")) {
        const std::string cl = req.get_header_value("Content-Length");
        uint64_t n = 0;
        // from_chars takes no sign or leading space, so "-1" or " 5" fails here.
        auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec != std::errc() || p != cl.data() + cl.size() ||
            n > runtime.Options().max_call_bytes) {
          Refuse(res, 413, "request body too large");
          return true;
        }
      }
    }
    return false;
  }

  void ServeAssetRequest(const httplib::Request& req, httplib::Response& res) {
    // ServeAsset chooses the status, headers, body and media type, including 404 for paths it does
    // not serve.
    AssetResponse a = ServeAsset(*runtime.Options().assets, req.path);
    // Headers Screen already set keep their values.
    for (const auto& [k, v] : a.headers) {
      if (!res.has_header(k.c_str())) res.set_header(k.c_str(), v);
    }
    res.status = a.status;
    res.set_content(a.body.data(), a.body.size(), std::string(a.mime).c_str());
  }

  void ServeCall(const httplib::Request& req, httplib::Response& res) {
    // Screen let this path through only with an identifier after "/api/call/".
    std::string method = req.path.substr(10);
    CallResult result = runtime.Call(method, std::string_view(req.body));
    // Always 200: whether the call worked is told by the JSON outcome in the body.
    res.status = 200;
    res.set_content(FormatOutcome(result), "application/json");
  }

  void ServeEvents(const httplib::Request& req, httplib::Response& res) {
    // Without "after" the stream starts at 0; a present value that is empty or not a plain number,
    // e.g. "-1", gets 400.
    uint64_t after = 0;
    if (req.has_param("after")) {
      const std::string v = req.get_param_value("after");
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), after);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
        Refuse(res, 400, "after must be a sequence number");
        return;
      }
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // The provider captures the context and ring by value instead of State, and keeps them across
    // its calls.
    ContextPtr ctx = serve_ctx;
    const EventRing* ring = &runtime.Events();
    res.set_chunked_content_provider(
        "text/event-stream",
        [ctx, ring, cursor = after, buf = std::string()](size_t, httplib::DataSink& sink) mutable {
          // Each call waits up to kKeepAlive for events after cursor; the wait is derived from
          // serve_ctx, so ending serving ends it early.
          auto [wait_ctx, cancel] = WithTimeout(ctx, kKeepAlive);
          auto batch = ring->Wait(wait_ctx, cursor, kEventsPerWrite);
          cancel();
          // No batch means either serving ended, and the stream is finished, or the wait timed
          // out, and an SSE comment line is sent, which readers ignore.
          if (!batch) {
            if (ctx->Done()) {
              sink.done();
              return true;
            }
            // 14 is the length of the keep-alive comment with its blank line.
            return sink.write(": keep-alive\n\n", 14);
          }
          buf.clear();
          // A reader that fell behind the ring gets a gap event before the events still held; e.g.
          // a ring of 4 holding events 7 to 10 and a reader after 2 get a gap with id 6 covering 3
          // to 6, then 7 to 10.
          if (batch->gap) AppendFrame(buf, GapEvent(*batch->gap));
          for (const EventPtr& e : batch->events) AppendFrame(buf, *e);
          // next_after moves the cursor so the next call resumes after this batch.
          cursor = batch->next_after;
          // A failed write returns false, which ends the stream when the reader is gone.
          return sink.write(buf.data(), buf.size());
        });
  }

  // A raw CR or LF in a JSON text can only be white space between tokens; each LF starts
  // another "data:" line, which the reader joins back with LF.
  static void AppendFrame(std::string& out, const Event& e) {
    out += "id: ";
    out += std::to_string(e.seq);
    out += "\nevent: ";
    out += e.name;
    out += "\ndata: ";
    std::string_view value = e.value;
    // e.g. the value "{\n  \"a\"\r\n}" gives the data lines "{", "  \"a\"" and "}": each CR is
    // dropped and each LF starts a new data line.
    for (size_t at; (at = value.find_first_of("\r\n")) != std::string_view::npos;) {
      out.append(value.substr(0, at));
      if (value[at] == '\n') out += "\ndata: ";
      value.remove_prefix(at + 1);
    }
    out.append(value);
    // The blank line ends the event.
    out += "\n\n";
  }

  // The body must be an object with optional "directories" (strings) and "files" (arrays of
  // strings); any parse or shape error is 400 and nothing is scripted.
  void ServeTestPickers(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> directories;
    std::vector<std::vector<std::string>> files;
    auto parsed = json::Parse(req.body);
    Status st = parsed ? Ok() : Fail(parsed.error());
    if (st && !parsed->is_object()) st = Fail("test pickers: body must be an object");
    if (st && parsed->contains("directories")) {
      st = bindings_internal::ReadValue(parsed->at("directories"), directories);
    }
    if (st && parsed->contains("files")) {
      st = bindings_internal::ReadValue(parsed->at("files"), files);
    }
    if (!st) {
      Refuse(res, 400, st.error().Message());
      return;
    }
    // Non-null: RouteOf yields this route only while hooks exist.
    TestHooks* hooks = runtime.Hooks();
    // Answers are queued in the order given, each consumed by one later picker call.
    for (auto& d : directories) hooks->ScriptDirectory(std::move(d));
    for (auto& f : files) hooks->ScriptFiles(std::move(f));
    res.set_content("{}", "application/json");
  }

  // Answers with the URLs the host opened and the texts it put on the clipboard, as the hooks
  // recorded them.
  void ServeTestRecorded(httplib::Response& res) {
    TestHooks* hooks = runtime.Hooks();
    json::Writer w;
    w.BeginObject();
    w.Field("open_url", hooks->OpenedURLs());
    w.Field("clipboard", hooks->ClipboardTexts());
    w.EndObject();
    res.set_content(w.Take(), "application/json");
  }
};

// serve_ctx is made here, so end_serving can be called even when Start never ran or failed.
BrowserBackend::BrowserBackend(Runtime& runtime) : state_(std::make_shared<State>(runtime)) {
  std::tie(state_->serve_ctx, state_->end_serving) = WithCancel(Background());
}

BrowserBackend::~BrowserBackend() {
  // Ends event streams first, so their waits do not hold up the server's stop.
  state_->end_serving();
  if (state_->server) {
    state_->server->stop();
    if (state_->listener.joinable()) state_->listener.join();
  }
  if (*state_->stragglers) {
    // Calls still run inside the server's connections: the server must outlive them.
    (void)state_->server.release();
  }
}

Status BrowserBackend::Start() {
  State& s = *state_;
  const ShellOptions& options = s.runtime.Options();
  // 32 random bytes give a 64-character hex token.
  auto token = RandomBytes(32);
  if (!token) return Fail(Wrap(token.error(), "shell: make token"));
  s.token = HexEncode(*token);

  s.server = std::make_unique<httplib::Server>();
  httplib::Server& server = *s.server;
  // Each listen asks for a fresh queue; all of them share State's stragglers flag and the options'
  // stop bound.
  server.new_task_queue = [&s, bound = options.stop_bound] {
    return new PoolTaskQueue(s.runtime.Pool(), bound, s.stragglers);
  };
  auto security_headers = SecurityHeaders();
  server.set_default_headers(httplib::Headers(security_headers.begin(), security_headers.end()));
  // Also limits bodies sent without Content-Length, which Screen cannot check.
  server.set_payload_max_length(options.max_call_bytes);
  server.set_keep_alive_max_count(10000);
  // An idle connection holds a worker and delays the end of a quit until it times out.
  server.set_keep_alive_timeout(2);
  // Screen runs before any route handler; Handled makes its refusal the answer.
  server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    return s.Screen(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
  });
  // The pattern repeats IsIdentifier's rule; Screen has already refused any other name.
  server.Post(R"(/api/call/[A-Za-z_][A-Za-z0-9_]*)",
              [&s](const httplib::Request& req, httplib::Response& res) { s.ServeCall(req, res); });
  server.Get("/api/events", [&s](const httplib::Request& req, httplib::Response& res) {
    s.ServeEvents(req, res);
  });
  server.Post("/api/test/pickers", [&s](const httplib::Request& req, httplib::Response& res) {
    s.ServeTestPickers(req, res);
  });
  server.Get("/api/test/recorded",
             [&s](const httplib::Request&, httplib::Response& res) { s.ServeTestRecorded(res); });
  server.Post("/api/test/quit", [&s](const httplib::Request&, httplib::Response& res) {
    // The reply is set before Quit, and httplib sends it once the handler returns.
    res.set_content("{}", "application/json");
    s.runtime.Quit();
  });
  // Catch-all asset route; Screen only lets GET and HEAD for non-/api/ paths reach it.
  server.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    s.ServeAssetRequest(req, res);
  });

  // Cleared so a bind failure that sets no errno reports "cannot bind" and not a stale error.
  errno = 0;
  // Port 0 lets the system pick the port, which bind_to_any_port returns; a non-positive result is
  // taken as failure below.
  if (options.port == 0) {
    s.port = server.bind_to_any_port("127.0.0.1");
  } else {
    s.port = server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (s.port <= 0) {
    int err = errno;
    return Fail("shell: listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                (err != 0 ? ErrnoText(err) : std::string("cannot bind")));
  }
  // Host and origin are set before serving starts, so Screen compares against the port actually
  // bound.
  s.host = "127.0.0.1:" + std::to_string(s.port);
  s.origin = "http://" + s.host;
  // Lets the wait below also end when listen returns at once, e.g. when it fails.
  auto listener_ended = std::make_shared<std::atomic<bool>>(false);
  s.listener = std::jthread([&server, listener_ended] {
    server.listen_after_bind();
    listener_ended->store(true);
  });
  // The server's stop() does nothing until its loop runs, and a quit that came before that
  // would leave the listener in accept() for good: serve only once the loop is running.
  while (!server.is_running() && !listener_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The token goes in the fragment after "/#t=".
  std::string url = s.origin + "/#t=" + s.token;
  if (!options.url_file.empty()) {
    // Written atomically and privately; the test expects mode 0600.
    if (auto st = storage::WriteFileAtomicPrivate(options.url_file, url + "\n"); !st) {
      return Fail(Wrap(st.error(), "shell: write url file"));
    }
  } else {
    std::fputs((url + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  log::Info("shell: browser mode", {{"address", s.origin}});
  return Ok();
}

// 0 before Start, positive after a successful Start.
int BrowserBackend::Port() const { return state_->port; }

// Blocks until QuitFinished, then ends event streams, stops the server and joins the listener
// thread.
void BrowserBackend::Loop() {
  (void)state_->quit_finished.Wait(Background());
  state_->end_serving();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
}

// Always fails with the shared pickers-unavailable message.
Result<std::string> BrowserBackend::PickDirectory(const PickOptions&) {
  return Fail(std::string(ShellContext::kPickersUnavailable));
}

Result<std::vector<std::string>> BrowserBackend::PickFiles(const PickOptions&) {
  return Fail(std::string(ShellContext::kPickersUnavailable));
}

Status BrowserBackend::SetClipboard(std::string) {
  return Fail("clipboard is not available in browser mode");
}

// Wakes Loop.
void BrowserBackend::QuitFinished() { state_->quit_finished.Set(true); }

}  // namespace orvello::desktop::shell::internal
