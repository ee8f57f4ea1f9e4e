// The HTTP client: libcurl underneath, one transfer per call, pulled by the caller.
//
// Stream() sends a request and returns once the final response's head has arrived; the body
// is then read with Read() on the caller's thread, which drives the transfer on demand (no
// thread of the client's own). Closing a Response, or ending the call's context, ends the
// transfer at once. Status and body are returned unjudged: a 404 or 500 is a response, not
// an error.
//
// Connections: every connection target (the request's host, or the proxy's) passes the
// Dialer's planner first; a restricted plan pins the addresses the transport may use and the
// socket hook checks each address again before a socket exists. Idle connections are kept per
// client and per dial policy (restricted or open, planner key, proxy), never across them.
// Sockets are created close-on-exec.
//
//   net::Client client({.dialer = netpolicy::SafeDialContext([&] { return allow_local; })});
//   auto url = netpolicy::ValidateHTTPURL(text, allow_local);       // the URL that is dialled
//   net::Request req{.method = "POST", .url = *url, .body = json};
//   req.headers.Set("Authorization", "Bearer " + key);             // no redirects by default
//   auto resp = client.Stream(ctx, std::move(req));                // status, headers
//   net::SSEReader events(**resp);                                 // or ReadAll(**resp, cap)
//   while (auto ev = events.Next()) { ... }                        // kEndOfStream at the end
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/errors.h"
#include "net/headers.h"
#include "net/proxy.h"
#include "net/reader.h"
#include "net/url.h"

namespace orvello::net {

enum class RedirectMode { kNone, kFollow };

// The redirect about to be followed. The next request's method and header may be changed.
struct RedirectHop {
  const URL& target;    // where the next request goes
  const URL& previous;  // the address that answered with the redirect
  int status;           // the redirect status
  int requests_made;    // requests of this chain so far (1 at the first redirect)
  std::string& method;  // the next request's method
  Headers& headers;     // the next request's header
};

using RedirectCheck = std::function<Status(RedirectHop& hop)>;

struct RedirectPolicy {
  RedirectMode mode = RedirectMode::kNone;
  // With kFollow: called before each redirect; an error stops the chain and becomes the
  // call's error. Without one, a chain stops with "stopped after 10 redirects" once ten
  // requests were made.
  RedirectCheck check;
  // Header fields dropped when a redirect leads to another origin (scheme, host or port),
  // besides Authorization, Cookie, Cookie2, WWW-Authenticate and Host, which always are; for
  // example "x-api-key". Once dropped they stay dropped for the rest of the chain.
  std::vector<std::string> sensitive_headers;
};

// Followed redirects: 301, 302 and 303 turn any method but HEAD into GET without a body;
// 307 and 308 repeat method and body; a redirect without Location is returned as it is.
struct Request {
  std::string method = "GET";
  URL url;
  Headers headers;
  std::string body;
  // The whole exchange, redirects and reading the body included; 0 uses the client's.
  Duration timeout{0};
  // From the start of each request until its response head; 0 uses the client's.
  Duration response_header_timeout{0};
  RedirectPolicy redirect;
  // Ask for "gzip, deflate, br" (unless the header already holds Accept-Encoding) and decode
  // what comes back; the response then lacks Content-Encoding and Content-Length.
  bool decompress = false;
  // Cap on the body bytes a reader receives (after decoding); 0 is no cap. Reading past it
  // fails with "response body too large (limit N bytes)" (NetError kTooLarge).
  int64_t max_body_bytes = 0;
  // Do() only: cut an oversized body at max_body_bytes and set Reply::body_truncated instead.
  bool truncate_body = false;
};

// A request for `url` (parsed, not checked against any policy).
Result<Request> NewRequest(std::string method, std::string_view url, std::string body = {});

namespace internal {
class Transfer;
}

// A response whose body is still being received. Single consumer; end it from another
// thread by cancelling the call's context.
class Response final : public Reader {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const { return status_; }
  const Headers& Header() const { return headers_; }
  // The address that answered, after redirects.
  const URL& FinalURL() const { return url_; }
  // The body was decoded by the client (see Request::decompress).
  bool Uncompressed() const { return uncompressed_; }

  Result<size_t> Read(char* dst, size_t n) override;
  // Ends the transfer (at once when the body is incomplete) and frees it; later reads fail
  // with "read on closed response body". Safe to call twice.
  void Close();

 private:
  friend class Client;
  Response() = default;
  Result<size_t> ReadCapped(char* dst, size_t n);

  int status_ = 0;
  Headers headers_;
  URL url_;
  bool uncompressed_ = false;
  int64_t max_body_ = 0;
  int64_t delivered_ = 0;
  std::optional<Error> sticky_;
  std::unique_ptr<internal::Transfer> transfer_;
  std::unique_ptr<Reader> raw_;      // reads the transfer
  std::unique_ptr<Reader> decoder_;  // over raw_, when decoding
};

// A response read whole.
struct Reply {
  int status = 0;
  Headers headers;
  URL url;  // after redirects
  std::string body;
  bool body_truncated = false;
};

struct ClientOptions {
  Dialer dialer;
  // nullopt: taken from the environment when the client is made (ProxyFromEnvironment).
  std::optional<ProxySettings> proxy;
  // Defaults for requests that set none; 0 means none.
  Duration timeout{0};
  Duration response_header_timeout{0};
  // Used only when a request carries "Expect: 100-continue".
  Duration expect_continue_timeout{std::chrono::seconds(1)};
  // HTTP/2 is offered over TLS.
  bool http2 = true;
  // Sent when a request sets no User-Agent; empty sends none.
  std::string user_agent;
  // Idle connection sets kept per dial policy, and how long they stay.
  size_t max_idle_per_policy = 8;
  Duration idle_timeout{std::chrono::seconds(90)};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; answers when the final response head has arrived. Errors read
  // `<Op> "<url>": <cause>` (see net/errors.h).
  Result<std::unique_ptr<Response>> Stream(const ContextPtr& ctx, Request request);
  // Sends the request and reads the whole body.
  Result<Reply> Do(const ContextPtr& ctx, Request request);

  // Closes idle connections now.
  void CloseIdleConnections();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvello::net
