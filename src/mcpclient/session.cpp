/*
 * Runs a JSON-RPC session with an MCP server over HTTP. Connect performs the initialize handshake,
 * keeps the Mcp-Session-Id and protocol version, and sends the initialized notification; ListTools
 * and CallTool then go through Request. Each request passes through Exchange, which sends the HTTP
 * request and retries once after Authorize on 401 or 403. ReadReply then reads a JSON body or
 * passes an event stream to ReadStream, and Dispatch matches the response by id and answers server
 * requests. Close or the destructor cancels life_, which cancels every call still running.
 */
#include "mcpclient/session.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "net/errors.h"
#include "net/reader.h"
#include "net/sse.h"
#include "provider/http.h"

namespace orvello::mcpclient {

// True when the error carries an AuthError detail. StatusError attaches one for 401 and 403, and
// Exchange attaches one when Authorize fails.
bool IsAuthError(const Error& err) { return As<AuthError>(err) != nullptr; }

namespace internal {

// E.g. 404 gives "HTTP 404", plus the reason phrase StatusText returns, if any.
std::string HTTPStatusText(int status) {
  std::string text = "HTTP " + std::to_string(status);
  if (std::string_view reason = provider::StatusText(status); !reason.empty()) {
    text.append(" ").append(reason);
  }
  return text;
}

}  // namespace internal

namespace {

using internal::HTTPStatusText;

// The JSON-RPC code sent back for any server request other than ping.
constexpr int kMethodNotFound = -32601;

Error StatusError(std::string_view what, int status) {
  Error err(std::string(what) + ": " + HTTPStatusText(status));
  if (status == 401 || status == 403) return err.WithDetail(std::make_shared<AuthError>(status));
  return err;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(const net::Headers& headers) {
  std::string value = headers.Get("Content-Type");
  // Everything from the first ';' on is dropped, so "Text/Event-Stream; charset=utf-8" becomes
  // "text/event-stream"; a missing header gives "".
  value = value.substr(0, value.find(';'));
  return text::ToLower(text::TrimSpace(value));
}

// A reply stream that broke off in transit; one that timed out or grew too large is not.
bool Resumable(const Error& err) {
  const net::NetError* ne = net::AsNetError(err);
  return ne != nullptr && (ne->kind == net::NetError::Kind::kRecv ||
                           ne->kind == net::NetError::Kind::kUnexpectedEOF);
}

// Mcp-Session-Id holds visible ASCII only.
bool ValidSessionID(std::string_view id) {
  // An empty id passes, since all_of holds on an empty range; the session then sends no
  // Mcp-Session-Id header.
  return std::ranges::all_of(id, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string RequestBody(int64_t id, std::string_view method, std::string_view params) {
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Field("id", id).Field("method", method);
  if (!params.empty()) (void)w.RawField("params", params);  // params are ours, always valid
  w.EndObject();
  return w.Take();
}

// A decoder that reads the result into `out`.
template <class T>
Session::ResultDecoder Into(T& out) {
  // The decoder holds a reference to out, so out must outlive it; Request runs it before
  // returning.
  return [&out](json::ObjectReader& r) { ReadJson(r, out); };
}

}  // namespace

Session::Session(SessionOptions options) : options_(std::move(options)) {
  // life_ is a child of Background, not of any caller's context, so only end_life_ ends it.
  std::tie(life_, end_life_) = WithCancel(Background());
}

// This only cancels running calls; unlike Close, it sends no DELETE.
Session::~Session() { end_life_(); }

Result<std::shared_ptr<Session>> Session::Connect(const ContextPtr& ctx, SessionOptions options) {
  std::shared_ptr<Session> s(new Session(std::move(options)));

  json::Writer params;
  params.BeginObject().Field("protocolVersion", kLatestProtocolVersion);
  params.Key("capabilities").BeginObject().EndObject();
  params.Key("clientInfo");
  WriteJson(params, s->options_.client);
  params.EndObject();
  InitializeResult init;
  // This is sent before session_id_ and protocol_version_ are set, so the handshake carries
  // neither header. The headers returned are those of the reply to this POST.
  Result<net::Headers> head = s->Request(ctx, "initialize", params.Take(), Into(init));
  if (!head) return Fail(head.error());

  std::string id = head->Get("Mcp-Session-Id");
  if (!ValidSessionID(id)) return Fail("initialize: invalid Mcp-Session-Id");
  s->session_id_ = std::move(id);
  // The session id is stored before this check, so Close can still end the session on the server.
  if (!IsSupportedProtocolVersion(init.protocol_version)) {
    (void)s->Close();  // the handshake's error is what counts
    return Fail("initialize: unsupported protocol version " + text::Quote(init.protocol_version));
  }
  // This is set only after the check, so the initialized notification and every later request
  // carry MCP-Protocol-Version.
  s->protocol_version_ = init.protocol_version;
  s->init_ = std::move(init);

  if (Status st = s->Notify(ctx, "notifications/initialized"); !st) {
    (void)s->Close();
    return Fail(st.error());
  }
  return s;
}

Result<ListToolsResult> Session::ListTools(const ContextPtr& ctx, std::string_view cursor) {
  json::Writer params;
  params.BeginObject().FieldOmitEmpty("cursor", cursor).EndObject();
  ListToolsResult out;
  if (auto head = Request(ctx, "tools/list", params.Take(), Into(out)); !head) {
    return Fail(head.error());
  }
  return out;
}

Result<CallToolResult> Session::CallTool(const ContextPtr& ctx, const CallToolParams& params) {
  json::Writer w;
  w.BeginObject().Field("name", params.name);
  // A failure to insert the raw arguments stops the call before anything is sent.
  if (Status st = w.RawField("arguments", params.arguments); !st) {
    return Fail(Wrap(st.error(), "tools/call: arguments"));
  }
  if (Status st = w.RawFieldOmitEmpty("_meta", params.meta); !st) {
    return Fail(Wrap(st.error(), "tools/call: _meta"));
  }
  w.EndObject();
  CallToolResult out;
  if (auto head = Request(ctx, "tools/call", w.Take(), Into(out)); !head) {
    return Fail(head.error());
  }
  return out;
}

Status Session::Close() {
  {
    // closed_ under mu_ lets Close run once; later calls return Ok.
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  // Cancelling life_ first ends running calls, which then report the session as closed.
  end_life_();
  Status result = Ok();
  if (!session_id_.empty()) {
    // life_ is already done, so the DELETE gets a fresh context bounded by the exchange timeout. A
    // refused DELETE is not retried after Authorize.
    auto [ctx, cancel] = WithTimeout(Background(), options_.exchange_timeout);
    Result<std::unique_ptr<net::Response>> resp =
        Exchange(ctx, "close mcp session", "DELETE", "", {}, /*may_authorize=*/false);
    cancel();
    if (!resp) {
      result = Fail(resp.error());
    } else {
      int status = (*resp)->Status();
      (*resp)->Close();
      // Any 2xx status and 405 count as success.
      if ((status < 200 || status > 299) && status != 405) {
        result = Fail(StatusError("close mcp session", status));
      }
    }
  }
  options_.http->CloseIdleConnections();
  return result;
}

Error Session::Closed(std::string_view method) const { return Wrap(Error(kSessionClosed), method); }

Result<net::Headers> Session::Request(const ContextPtr& caller, std::string_view method,
                                      std::string params, const ResultDecoder& decode) {
  // ctx ends when the caller's context ends or, through link, when life_ ends.
  auto [ctx, cancel] = WithCancel(caller);
  ContextCallback link = life_->OnDone(cancel);
  // This is checked after link is registered. A Close that came first is caught here, and one that
  // comes later cancels ctx.
  if (life_->Done()) return Fail(Closed(method));

  // The atomic counter gives concurrent calls distinct ids to match replies against.
  Call call{method, next_id_.fetch_add(1), decode};
  Result<net::Headers> head = [&]() -> Result<net::Headers> {
    Result<std::unique_ptr<net::Response>> resp =
        Exchange(ctx, method, "POST", RequestBody(call.id, method, params));
    if (!resp) return Fail(resp.error());
    return ReadReply(ctx, call, std::move(*resp));
  }();
  // A call that Close ended reads as such, not as a cancelled transfer.
  if (!head && life_->Done() && !caller->Done()) return Fail(Closed(method));
  return head;
}

// A notification has no id and gets no JSON-RPC reply, so only the HTTP status is checked.
Status Session::Notify(const ContextPtr& caller, std::string_view method) {
  auto [ctx, cancel] = WithCancel(caller);
  ContextCallback link = life_->OnDone(cancel);
  json::Writer w;
  w.BeginObject().Field("jsonrpc", "2.0").Field("method", method).EndObject();
  Result<std::unique_ptr<net::Response>> resp = Exchange(ctx, method, "POST", w.Take());
  // As in Request, a failure after life_ ended, while the caller's context has not, reports the
  // session as closed.
  if (!resp) return Fail(life_->Done() && !caller->Done() ? Closed(method) : resp.error());
  int status = (*resp)->Status();
  (*resp)->Close();
  if (status < 200 || status > 299) return Fail(StatusError(method, status));
  return Ok();
}

// The request is rebuilt on each pass, so a retry carries a fresh token from TokenSource. The loop
// runs at most twice.
Result<std::unique_ptr<net::Response>> Session::Exchange(const ContextPtr& ctx,
                                                         std::string_view what,
                                                         std::string http_method, std::string body,
                                                         std::string_view last_event_id,
                                                         bool may_authorize) {
  bool authorized = false;
  for (;;) {
    net::Request req;
    req.method = http_method;
    req.url = options_.endpoint;
    req.body = body;
    req.timeout = options_.exchange_timeout;
    req.max_body_bytes = options_.max_reply_bytes;
    if (http_method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
    } else if (http_method == "GET") {
      req.headers.Set("Accept", "text/event-stream");
    }
    if (!session_id_.empty()) req.headers.Set("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) req.headers.Set("MCP-Protocol-Version", protocol_version_);
    if (!last_event_id.empty()) req.headers.Set("Last-Event-ID", last_event_id);
    if (options_.auth) {
      Result<std::optional<Token>> token = options_.auth->TokenSource(ctx);
      if (!token) return Fail(Wrap(token.error(), what));
      // When TokenSource yields no token, the request goes without Authorization.
      if (*token) req.headers.Set("Authorization", "Bearer " + (*token)->access_token);
    }

    std::optional<net::Request> sent;
    // A copy of the first attempt, with the token it carried, is kept for Authorize.
    if (options_.auth && may_authorize && !authorized) sent = req;
    Result<std::unique_ptr<net::Response>> resp = options_.http->Stream(ctx, std::move(req));
    if (!resp) return Fail(Wrap(resp.error(), what));
    int status = (*resp)->Status();
    // Every status except 401 and 403, error statuses included, is left to the caller.
    if (status != 401 && status != 403) return resp;

    Refusal refusal{status, (*resp)->Header()};
    (*resp)->Close();
    // A second refusal, a request that may not authorize, or no auth configured ends here with a
    // StatusError carrying AuthError.
    if (!options_.auth || !may_authorize || authorized) return Fail(StatusError(what, status));
    authorized = true;
    // A failed Authorize is tagged with AuthError(0), so IsAuthError still holds.
    if (Status st = options_.auth->Authorize(ctx, *sent, refusal); !st) {
      return Fail(Wrap(st.error(), std::string(what) + ": authorize")
                      .WithDetail(std::make_shared<AuthError>(0)));
    }
  }
}

Result<net::Headers> Session::ReadReply(const ContextPtr& ctx, const Call& call,
                                        std::unique_ptr<net::Response> resp) {
  int status = resp->Status();
  if (status < 200 || status > 299) {
    resp->Close();
    Error err = StatusError(call.method, status);
    // A 404 while a session id is held is read as the server having dropped the session.
    if (status == 404 && !session_id_.empty()) {
      err = Error(err.Message() + " (the server no longer knows this mcp session)");
    }
    return Fail(err);
  }
  // 202 and 204 are 2xx but carry no body, and a request needs a response.
  if (status == 202 || status == 204) {
    resp->Close();
    return Fail(std::string(call.method) +
                ": the server accepted the request without answering it (" +
                HTTPStatusText(status) + ")");
  }
  std::string type = MediaType(resp->Header());
  if (type == "text/event-stream") return ReadStream(ctx, call, std::move(resp));
  if (type != "application/json") {
    resp->Close();
    return Fail(std::string(call.method) + ": unexpected content type " + text::Quote(type));
  }
  Result<std::string> body = net::ReadAll(*resp);
  resp->Close();
  if (!body) return Fail(Wrap(body.error(), call.method));
  Result<bool> answered = Dispatch(ctx, call, *body);
  if (!answered) return Fail(answered.error());
  // A body holding only notifications or server requests leaves the call unanswered.
  if (!*answered) return Fail(std::string(call.method) + ": the reply carried no response");
  return resp->Header();
}

Result<net::Headers> Session::ReadStream(const ContextPtr& ctx, const Call& call,
                                         std::unique_ptr<net::Response> resp) {
  const std::string_view method = call.method;
  // The first reply's headers are returned even after resuming, so Connect reads Mcp-Session-Id
  // from the POST reply.
  net::Headers headers = resp->Header();
  std::string last_id;
  std::optional<Duration> retry_delay;
  // Bounds the resumes: with max_retries 2, at most two GETs follow the POST.
  int retries = options_.max_retries;
  for (;;) {
    std::optional<Error> broken;
    {
      net::SSEReader events(
          *resp, net::SSEOptions{.max_event_bytes = static_cast<size_t>(options_.max_reply_bytes)});
      net::SSEEvent ev;
      for (;;) {
        Status next = events.Next(ev);
        // The newest id is kept even when the stream breaks, so a resume starts after the last
        // event seen.
        if (!events.LastEventID().empty()) last_id = events.LastEventID();
        if (!next) {
          // A clean end leaves broken empty, yet the stream may still be resumed below.
          if (!Is(next.error(), kEndOfStream)) broken = next.error();
          break;
        }
        if (text::TrimSpace(ev.data).empty()) continue;  // a priming event carries only an id
        Result<bool> answered = Dispatch(ctx, call, ev.data);
        if (!answered) return Fail(answered.error());
        if (*answered) {
          resp->Close();
          return headers;
        }
      }
      // A server retry value lasts across resumed streams until another one replaces it.
      if (events.Retry()) retry_delay = events.Retry();
    }
    resp->Close();
    if (auto err = ctx->Err()) return Fail(Wrap(*err, method));
    if (broken && !Resumable(*broken)) return Fail(Wrap(*broken, method));
    // Without an event id there is no point to resume from.
    if (last_id.empty() || retries <= 0) {
      if (broken) return Fail(Wrap(*broken, std::string(method) + ": reply stream broke off"));
      return Fail(std::string(method) + ": the reply stream ended without a response");
    }
    --retries;
    if (retry_delay) {
      // The wait is capped at the exchange timeout: a requested 60 s with a 30 s timeout waits 30
      // s.
      Duration wait = std::min(*retry_delay, options_.exchange_timeout);
      if (Status st = SleepFor(ctx, wait); !st) return Fail(Wrap(st.error(), method));
    }
    // Resuming is a GET with Last-Event-ID, and it may authorize again as the POST could.
    Result<std::unique_ptr<net::Response>> resumed = Exchange(ctx, method, "GET", "", last_id);
    if (!resumed) return Fail(resumed.error());
    resp = std::move(*resumed);
    int status = resp->Status();
    // Any reply other than 200 with an event stream ends the call.
    if (status != 200 || MediaType(resp->Header()) != "text/event-stream") {
      resp->Close();
      return Fail(std::string(method) + ": resume reply stream: " + HTTPStatusText(status));
    }
  }
}

// Returns true once the call's response has been read and false for any other message. It fails on
// an error response or on a message that does not decode.
Result<bool> Session::Dispatch(const ContextPtr& ctx, const Call& call, std::string_view message) {
  if (text::TrimSpace(message).starts_with('[')) {  // a batch
    Result<nlohmann::json> parsed = json::Parse(message);
    if (!parsed) {
      return Fail(Wrap(parsed.error(), std::string(call.method) + ": invalid JSON-RPC message"));
    }
    // Items are handled in order, and the first error or response ends the batch. Items that fail
    // to marshal are skipped.
    for (const nlohmann::json& item : *parsed) {
      Result<std::string> text = json::Marshal(item);
      if (!text) continue;
      Result<bool> answered = Dispatch(ctx, call, *text);
      if (!answered || *answered) return answered;
    }
    return false;
  }

  enum class Kind { kOther, kServerRequest, kResponse } kind = Kind::kOther;
  std::string answer;              // to a server request
  std::optional<Error> rpc_error;  // of the response
  Status decoded = json::DecodeObject(message, {}, [&](json::ObjectReader& r) {
    const nlohmann::json* id = r.Find("id");
    bool has_id = id != nullptr && !id->is_null();
    if (const nlohmann::json* m = r.Find("method"); m != nullptr) {
      // A server notification is ignored and leaves kind at kOther.
      if (!has_id) return;  // a notification
      // A request of the server's: a ping gets its empty result, anything else "not found".
      kind = Kind::kServerRequest;
      json::Writer w;
      w.BeginObject().Field("jsonrpc", "2.0").Key("id").Value(*id);
      if (m->is_string() && m->get<std::string>() == "ping") {
        w.Key("result").BeginObject().EndObject();
      } else {
        w.Key("error").BeginObject().Field("code", kMethodNotFound);
        w.Field("message", "Method not found").EndObject();
      }
      w.EndObject();
      answer = w.Take();
      return;
    }
    // Only an integer id equal to the call's counts; a reply with the string id "7" to call 7 is
    // skipped.
    if (!has_id || !id->is_number_integer() || *id != nlohmann::json(call.id)) return;  // not ours
    kind = Kind::kResponse;
    // E.g. {"code": -32000, "message": "boom"} on tools/call gives "tools/call: boom (code
    // -32000)"; a non-object error gives "tools/call: error".
    if (const nlohmann::json* err = r.Find("error"); err != nullptr && !err->is_null()) {
      std::string text = std::string(call.method) + ": ";
      auto m = err->is_object() ? err->find("message") : err->end();
      text += m != err->end() && m->is_string() ? m->get<std::string>() : "error";
      if (auto c = err->is_object() ? err->find("code") : err->end();
          c != err->end() && c->is_number_integer()) {
        text += " (code " + std::to_string(c->get<int64_t>()) + ")";
      }
      rpc_error = Error(std::move(text));
      return;
    }
    json::ObjectReader result = r.Object("result");
    call.decode(result);
  });

  switch (kind) {
    case Kind::kOther:
      // A message that is neither a server request nor this call's response fails only if it did
      // not decode.
      if (!decoded) {
        return Fail(Wrap(decoded.error(), std::string(call.method) + ": invalid JSON-RPC message"));
      }
      return false;
    case Kind::kServerRequest: {
      // The answer goes out as a separate POST with no authorize retry. A failure is only logged,
      // and reading continues.
      Result<std::unique_ptr<net::Response>> sent =
          Exchange(ctx, "answer server request", "POST", std::move(answer), {},
                   /*may_authorize=*/false);
      if (sent) {
        (*sent)->Close();
      } else {
        log::Debug("mcp: answering a server request failed", {{"error", sent.error()}});
      }
      return false;
    }
    case Kind::kResponse:
      // An error response takes precedence over any decode failure.
      if (rpc_error) return Fail(*rpc_error);
      if (!decoded)
        return Fail(Wrap(decoded.error(), std::string(call.method) + ": invalid result"));
      return true;
  }
  return false;
}

}  // namespace orvello::mcpclient
