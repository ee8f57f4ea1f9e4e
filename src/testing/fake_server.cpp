#include "testing/fake_server.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

namespace orvello::testing {
namespace {

// Only A–Z are folded, so header names match regardless of ASCII case; lengths must be equal, and
// any other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The first match in arrival order wins; a missing header and an empty one both give "", which
// HasHeader tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

FakeReply FakeReply::Text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeReply FakeReply::Json(int status, std::string json) {
  return Text(status, std::move(json), "application/json");
}

// Only Location is set: the body stays empty and the content type keeps its text/plain default.
FakeReply FakeReply::Redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeReply FakeReply::Events(std::vector<Chunk> pieces, Ending ending) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunks = std::move(pieces);
  r.ending = ending;
  return r;
}

// Serve waits out head_delay on the stop context, so in practice this reply ends only when Stop
// cancels it.
FakeReply FakeReply::Hang() {
  FakeReply r;
  r.head_delay = std::chrono::hours(24);
  return r;
}

// For example, data "a\nb" with event "x" gives "event: x\ndata: a\ndata: b\n\n"; empty data still
// yields one "data: " line.
std::string SSEFrame(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    // When nl is npos, the count nl - start is huge and substr clamps it to the rest of the data,
    // so the last line needs no special case.
    out.append("data: ").append(data.substr(start, nl - start)).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append("\n");
  return out;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // Sixteen workers let several requests, such as hanging or long-polled ones, be served at the
  // same time.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    // The query is cut from the raw target, so its escapes are kept, while path comes from the
    // library already decoded.
    if (size_t q = req.target.find('?'); q != std::string::npos)
      rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The server library adds these bookkeeping fields itself.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    Serve(rec, &res);
  };
  // The ".*" pattern sends every path of each method to the same handler, leaving all routing to
  // Serve.
  server_->Get(".*", handler);
  server_->Delete(".*", httplib::Server::Handler(handler));
  server_->Options(".*", handler);
  server_->Post(".*", httplib::Server::Handler(handler));
  server_->Put(".*", httplib::Server::Handler(handler));
  server_->Patch(".*", httplib::Server::Handler(handler));

  // A port of zero or below means the bind failed; the program aborts rather than letting tests
  // run against no server.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fputs("FakeServer: cannot bind 127.0.0.1\n", stderr);
    std::abort();
  }
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // Serve only once the listener runs, so that Stop cannot race its start.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { Stop(); }

// Only the first call proceeds, since stopped_ is set under mu_; later calls, including the
// destructor's, return at once.
void FakeServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The stop context is cancelled before server_->stop, so handlers blocked in head delays, chunk
  // delays or hangs return and the worker threads can drain for the join.
  stop_();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  { std::lock_guard lock(mu_); }  // see Serve
}

std::string FakeServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::Fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

// The reply is captured once and copied out for every matching request.
void FakeServer::Reply(std::string method, std::string path, FakeReply reply) {
  Route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

// Each request advances a shared counter, and the index is clamped to the last reply. With three
// replies, requests one to three get replies 0, 1 and 2, and every later request gets reply 2. An
// empty list answers 500.
void FakeServer::ReplySequence(std::string method, std::string path,
                               std::vector<FakeReply> replies) {
  // The count (second) is guarded by the mutex (first).
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  Route(std::move(method), std::move(path),
        [state, replies = std::move(replies)](const RecordedRequest&) {
          std::lock_guard lock(state->first);
          if (replies.empty()) return FakeReply::Text(500, "no reply scripted");
          size_t i = std::min(state->second, replies.size() - 1);
          ++state->second;
          return replies[i];
        });
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Serve notifies cv_ under mu_ after each push, so the predicate sees every new request.
bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeServer::Serve(const RecordedRequest& rec, void* raw_res) {
  auto& res = *static_cast<httplib::Response*>(raw_res);
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    cv_.notify_all();
    // HEAD requests are looked up under GET routes, so one GET route serves both.
    std::string method = rec.method == "HEAD" ? "GET" : rec.method;
    auto it = routes_.find({method, rec.path});
    // A "*" route is tried only when no route names the exact method.
    if (it == routes_.end()) it = routes_.find({"*", rec.path});
    if (it != routes_.end()) {
      handler = it->second;
    } else {
      handler = fallback_;
    }
  }
  // The handler runs outside mu_, so it may call Route or Requests, or block in a long poll,
  // without stalling other requests.
  FakeReply reply = handler ? handler(rec) : FakeReply::Text(404, "no route");
  // Ends the handler under mu_, which Stop takes after the listener is gone: what a handler
  // touched is then ordered before whatever the test frees after stopping the server. The
  // library's own thread joins and socket writes do not show that order to the thread checker.
  { std::lock_guard lock(mu_); }

  // A local copy of the pointer lets the provider lambdas below keep the stop context alive after
  // Serve returns.
  ContextPtr stop = stop_ctx_;
  // A true result from WaitFor means the server began stopping during the delay; the scripted
  // reply is then dropped for a bare 503.
  if (reply.head_delay.count() > 0 && stop->WaitFor(reply.head_delay)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  // A Content-Type in headers overrides content_type and is passed to the library as the content
  // type rather than as a header, so only one is sent.
  std::string content_type = reply.content_type;
  for (const auto& [k, v] : reply.headers) {
    if (EqualFoldASCII(k, "Content-Type")) {
      content_type = v;
    } else {
      res.set_header(k, v);
    }
  }

  auto hang = [stop] {
    stop->Wait();
    return false;
  };
  if (!reply.chunks.empty()) {
    // Shared ownership keeps the chunks alive for the provider, which the library calls after
    // Serve has returned.
    auto chunks = std::make_shared<std::vector<Chunk>>(std::move(reply.chunks));
    auto ending = reply.ending;
    res.set_chunked_content_provider(content_type,
                                     [chunks, ending, stop, hang](size_t, httplib::DataSink& sink) {
                                       for (const auto& c : *chunks) {
                                         // A chunk delay cut short by Stop, or a failed write,
                                         // aborts the stream without a terminating chunk.
                                         if (c.delay.count() > 0 && stop->WaitFor(c.delay))
                                           return false;
                                         if (!sink.write(c.data.data(), c.data.size()))
                                           return false;
                                       }
                                       if (ending == FakeReply::Ending::kHang) return hang();
                                       // Returning false without sink.done() closes the connection
                                       // before the final zero-length chunk, so the client sees an
                                       // unfinished stream.
                                       if (ending == FakeReply::Ending::kCloseEarly) return false;
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  // A complete reply goes out whole with its exact Content-Length.
  if (reply.ending == FakeReply::Ending::kComplete) {
    res.set_content(reply.body, content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  auto ending = reply.ending;
  // Announce more than is sent, then hang or close.
  res.set_content_provider(body->size() + 1024, content_type,
                           [body, ending, hang](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset < body->size()) {
                               // The whole remainder is written in one call; the library advances
                               // offset by what was written before it calls again.
                               return sink.write(body->data() + offset, body->size() - offset);
                             }
                             if (ending == FakeReply::Ending::kHang) return hang();
                             return false;
                           });
}

}  // namespace orvello::testing
