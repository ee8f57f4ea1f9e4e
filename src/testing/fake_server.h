// A scriptable HTTP server on 127.0.0.1 (an ephemeral port) for tests: replies scripted per
// route, every request recorded, bodies sent whole, chunked with pauses (server-sent events),
// hanging, or cut off mid-body. Fakes of particular peers (model APIs, services) build on it
// with Route() handlers.
//
// The server keeps a connection open for a second after each reply so clients can reuse it;
// Stop waits for such idle connections, so destroy clients (or close their idle connections)
// before the server they talked to: declare the server first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/sync.h"

namespace httplib {
class Server;
}

namespace orvello::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded, without query
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal for requests on one connection

  // The first value of a header field (names compare without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One piece of a chunked body, written after `delay`.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct FakeReply {
  enum class Ending {
    kComplete,    // the body ends normally
    kHang,        // after the body, nothing more is sent until the server stops
    kCloseEarly,  // the connection is closed before the announced body is complete
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  // The body, sent with Content-Length (unless `chunks` is used).
  std::string body;
  // When not empty: chunked transfer of these pieces (body is then ignored).
  std::vector<Chunk> chunks;
  // Waited before the response head is sent (ended early by Stop).
  std::chrono::milliseconds head_delay{0};
  Ending ending = Ending::kComplete;

  FakeReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static FakeReply Text(int status, std::string body, std::string content_type = "text/plain");
  static FakeReply Json(int status, std::string json);
  static FakeReply Redirect(int status, std::string location);
  // A text/event-stream reply made of the given pieces (see SSEFrame).
  static FakeReply Events(std::vector<Chunk> pieces, Ending ending = Ending::kComplete);
  // Sends nothing at all (not even the head) until the server stops.
  static FakeReply Hang();
};

// One server-sent event: optional "event:" and "id:" lines, one "data:" line per line of
// `data`, and the closing empty line.
std::string SSEFrame(std::string_view data, std::string_view event = {}, std::string_view id = {});

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening at once; aborts the test program when no port can be bound.
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;

  // Routes by method ("*" for any) and exact path (without query). Later routes for the same
  // method and path replace earlier ones. Unrouted requests get 404 "no route".
  void Route(std::string method, std::string path, Handler handler);
  // Handles every request that no route matches (in place of 404 "no route"): fakes of peers
  // whose paths carry identifiers route these themselves.
  void Fallback(Handler handler);
  // The same reply every time.
  void Reply(std::string method, std::string path, FakeReply reply);
  // The replies in order; the last one repeats.
  void ReplySequence(std::string method, std::string path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests arrived; false when `timeout` passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Ends when the server stops: handlers that wait (a long poll, say) wait on it, so that
  // Stop never waits for them.
  const ContextPtr& Stopping() const { return stop_ctx_; }

  // Ends hanging and delayed replies, closes the listener and joins every server thread.
  void Stop();

 private:
  void Serve(const RecordedRequest& req, void* res);

  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  int port_ = 0;
  ContextPtr stop_ctx_;
  CancelFunc stop_;

  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  bool stopped_ = false;
};

}  // namespace orvello::testing
