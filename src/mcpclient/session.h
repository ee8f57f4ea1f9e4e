// An MCP client session over the streamable HTTP transport.
//
// Every JSON-RPC message is POSTed to the endpoint on its own. The reply to a request is
// either one JSON body or an event stream that carries, besides the response, the server's
// notifications (ignored) and requests (a "ping" is answered with an empty result, any other
// method with the error -32601); the answers are POSTed back while the stream goes on.
//
//   auto session = Session::Connect(ctx, {.endpoint = url, .http = client,
//                                         .client = {"orvello", "Orvello", version::Get()}});
//   auto page = (*session)->ListTools(ctx);                 // first page only
//   auto result = (*session)->CallTool(ctx, {.name = "echo", .arguments = R"({"x":1})"});
//   (*session)->Close();                                    // DELETE; ends calls in flight
//
// Each HTTP exchange, a streamed reply included, has its own time-out (60 s by default) and a
// body cap (16 MiB). A request is never sent twice: when a reply stream breaks, or ends
// without the response, after the server gave its events ids, the transport's one retry asks
// for the rest with a GET carrying Last-Event-ID. No standalone stream is opened and
// redirects are not followed.
//
// Authorisation: an AuthHandler supplies the bearer token of every request; when the server
// refuses one with 401 or 403 the handler is asked to authorise, and the request is repeated
// once. Such refusals and failed authorisations are auth errors (IsAuthError); error texts
// read like `tools/call: HTTP 401 Unauthorized` and never hold a token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "mcpclient/protocol.h"
#include "net/client.h"

namespace orvello::mcpclient {

// An OAuth 2 bearer token.
struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  Time expiry;                // zero: no expiry
  int expiry_utc_offset = 0;  // seconds east of UTC that the expiry is written in

  friend bool operator==(const Token&, const Token&) = default;
};

// The head of a response that refused a request (401 or 403); its body is already closed.
struct Refusal {
  int status = 0;
  net::Headers headers;
};

// Thread safety: implementations must be thread-safe; the session calls them from every
// thread that makes a request.
class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  // The token sent with the next request ("Authorization: Bearer <access token>"); none
  // sends no Authorization. An error fails the request.
  virtual Result<std::optional<Token>> TokenSource(const ContextPtr& ctx) = 0;
  // Called when `request` was refused with 401 or 403; the request is repeated once after a
  // success. Blocks for as long as the authorisation takes; the context ends the wait.
  virtual Status Authorize(const ContextPtr& ctx, const net::Request& request,
                           const Refusal& response) = 0;
};

// Marks an error as a refusal by the server (status 401 or 403) or a failed authorisation
// (status 0). Found with IsAuthError / As<AuthError>.
struct AuthError : ErrorDetail {
  explicit AuthError(int status) : status(status) {}
  int status;
};

bool IsAuthError(const Error& err);

// Calls on a session that was closed, and calls that its closing ended.
inline constexpr Sentinel kSessionClosed{"mcp session is closed"};

struct SessionOptions {
  // The MCP endpoint, already checked against the endpoint policy.
  net::URL endpoint;
  // REQUIRES: not null. Dials as the caller decided (the endpoint policy's dialer).
  std::shared_ptr<net::Client> http;
  Implementation client;
  // May be null: requests then go out without Authorization.
  std::shared_ptr<AuthHandler> auth;
  // Per HTTP exchange, reading a streamed reply included.
  Duration exchange_timeout = std::chrono::seconds(60);
  // How often a broken reply stream is resumed.
  int max_retries = 1;
  // Cap on the body of one reply.
  int64_t max_reply_bytes = 16 << 20;
};

// Thread safety: thread-safe; calls may run concurrently.
class Session {
 public:
  // Runs the handshake: initialize (offering kLatestProtocolVersion), then
  // notifications/initialized. A server answering a version that is not supported fails with
  // `initialize: unsupported protocol version "x"`; its session is closed again.
  static Result<std::shared_ptr<Session>> Connect(const ContextPtr& ctx, SessionOptions options);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One tools/list request; `cursor` empty asks for the first page.
  Result<ListToolsResult> ListTools(const ContextPtr& ctx, std::string_view cursor = {});
  // tools/call. A server's JSON-RPC error fails the call; a result marked isError does not.
  Result<CallToolResult> CallTool(const ContextPtr& ctx, const CallToolParams& params);

  // Ends calls in flight (they fail with kSessionClosed) and sends DELETE with the session
  // id, waiting at most the exchange time-out. 405 (the server keeps no sessions that way)
  // is no error. Later calls answer nothing.
  Status Close();

  const InitializeResult& ServerInfo() const { return init_; }
  const std::string& SessionID() const { return session_id_; }

  // Reads the "result" of the response to a request (errors are recorded in the reader).
  using ResultDecoder = std::function<void(json::ObjectReader& result)>;

 private:
  explicit Session(SessionOptions options);

  // The request being answered.
  struct Call {
    std::string_view method;
    int64_t id;
    const ResultDecoder& decode;
  };

  // Sends one request and waits for its response, whose result goes to `decode`; answers the
  // head of the reply that carried the response.
  Result<net::Headers> Request(const ContextPtr& ctx, std::string_view method, std::string params,
                               const ResultDecoder& decode);
  Status Notify(const ContextPtr& ctx, std::string_view method);
  // One POST (or GET, DELETE) with the session's headers and authorisation; answers any
  // response but a refusal (401, 403) that authorisation could not mend.
  Result<std::unique_ptr<net::Response>> Exchange(const ContextPtr& ctx, std::string_view what,
                                                  std::string http_method, std::string body,
                                                  std::string_view last_event_id = {},
                                                  bool may_authorize = true);
  Result<net::Headers> ReadReply(const ContextPtr& ctx, const Call& call,
                                 std::unique_ptr<net::Response> response);
  Result<net::Headers> ReadStream(const ContextPtr& ctx, const Call& call,
                                  std::unique_ptr<net::Response> response);
  // Handles one message of a reply: true when it was the response to the call (decoded).
  Result<bool> Dispatch(const ContextPtr& ctx, const Call& call, std::string_view message);
  // The error of a call that meets a closed session.
  Error Closed(std::string_view method) const;

  const SessionOptions options_;
  // Set by Connect before the session is handed out; constant afterwards.
  InitializeResult init_;
  std::string session_id_;
  std::string protocol_version_;

  std::atomic<int64_t> next_id_{1};
  ContextPtr life_;  // ends with Close
  CancelFunc end_life_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

namespace internal {
// "HTTP 401 Unauthorized": the status and its reason phrase, when it has one.
std::string HTTPStatusText(int status);
}  // namespace internal

}  // namespace orvello::mcpclient
