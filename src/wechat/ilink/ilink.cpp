/*
 * Implements the iLink client: JSON writers and readers for the wire records and the state file, a
 * shared Client::Impl that performs every HTTP exchange, the public calls built on it, and loading
 * and saving state.json. A call such as GetUpdates or SendTextResult builds its request, Post
 * encodes it, and Exchange checks the URL against the endpoint policy, adds the headers, caps the
 * answer body, rejects any status other than 200 and decodes the answer. The caller then judges
 * ret and errcode itself. Impl is filled once in MakeClient and only read after that. The QR
 * functions make an unauthenticated client and call Exchange directly with GET through their
 * friend access.
 */
#include "wechat/ilink/ilink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/ids.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "net/client.h"
#include "net/url.h"
#include "netpolicy/policy.h"
#include "provider/http.h"
#include "storage/storage.h"

#ifndef ORVELLO_WECHAT_BASE_URL
#define ORVELLO_WECHAT_BASE_URL "https://ilinkai.weixin.qq.com"
#endif

namespace orvello::wechat::ilink {

const char* const kDefaultBaseURL = ORVELLO_WECHAT_BASE_URL;

namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB). Because truncate_body is set, a larger answer is cut
// rather than failing inside the HTTP client, and Exchange turns that cut into its own error.
constexpr int64_t kMaxBodyBytes = 16 << 20;
constexpr size_t kMaxErrorBodyBytes = 4096;
constexpr const char* kStateFile = "state.json";

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void WriteBaseInfo(json::Writer& w, const BaseInfo& v) {
  // When channel_version is empty, base_info is still written, as an empty object.
  w.Key("base_info").BeginObject().FieldOmitEmpty("channel_version", v.channel_version).EndObject();
}

void WriteItems(json::Writer& w, const std::vector<MessageItem>& items) {
  w.Key("item_list");
  // An empty item list is written as null, not as [].
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const MessageItem& item : items) {
    w.BeginObject().FieldOmitEmpty("type", item.type);
    if (item.text_item) w.Key("text_item").BeginObject().Field("text", item.text_item->text).EndObject();
    w.EndObject();
  }
  w.EndArray();
}

void ReadItems(json::ObjectReader& r, std::vector<MessageItem>& out) {
  r.ForEach("item_list", [&out](json::ObjectReader& ir) {
    MessageItem item;
    ir.Get("type", item.type);
    // Only a non-null text_item gives the item a TextItem. An object without "text" gives one with
    // empty text, while a null value leaves text_item unset, so ExtractText skips that item.
    if (ir.Has("text_item")) {
      json::ObjectReader tr = ir.Object("text_item");
      if (const nlohmann::json* v = ir.Find("text_item"); v != nullptr && !v->is_null()) {
        TextItem t;
        tr.Get("text", t.text);
        item.text_item = std::move(t);
      }
    }
    out.push_back(std::move(item));
  });
}

}  // namespace

void WriteJson(json::Writer& w, const Credentials& v) {
  w.BeginObject()
      .Field("bot_token", v.bot_token)
      .Field("ilink_bot_id", v.ilink_bot_id)
      .Field("ilink_user_id", v.ilink_user_id)
      .FieldOmitEmpty("base_url", v.base_url)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, Credentials& out) {
  r.Get("bot_token", out.bot_token);
  r.Get("ilink_bot_id", out.ilink_bot_id);
  r.Get("ilink_user_id", out.ilink_user_id);
  r.Get("base_url", out.base_url);
}

void WriteJson(json::Writer& w, const State& v) {
  // The credentials are always written as a nested object. The cursor and the bound user id are
  // left out when empty.
  w.BeginObject().Key("credentials");
  WriteJson(w, v.credentials);
  w.FieldOmitEmpty("get_updates_buf", v.get_updates_buf)
      .FieldOmitEmpty("bound_user_id", v.bound_user_id)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, State& out) {
  json::ObjectReader cr = r.Object("credentials");
  ReadJson(cr, out.credentials);
  r.Get("get_updates_buf", out.get_updates_buf);
  r.Get("bound_user_id", out.bound_user_id);
}

void WriteJson(json::Writer& w, const GetUpdatesRequest& v) {
  w.BeginObject().Field("get_updates_buf", v.get_updates_buf);
  WriteBaseInfo(w, v.base_info);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SendMessageRequest& v) {
  const SendMsg& m = v.msg;
  w.BeginObject().Key("msg").BeginObject();
  // from_user_id is written even when empty, which is always the case for requests from
  // NewTextMessageRequest.
  w.Field("from_user_id", m.from_user_id).Field("to_user_id", m.to_user_id);
  w.FieldOmitEmpty("context_token", m.context_token).FieldOmitEmpty("client_id", m.client_id);
  w.FieldOmitEmpty("message_type", m.message_type).FieldOmitEmpty("message_state", m.message_state);
  WriteItems(w, m.item_list);
  w.EndObject();
  WriteBaseInfo(w, v.base_info);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, GetUpdatesResponse& out) {
  r.Get("ret", out.ret);
  r.Get("errcode", out.errcode);
  r.Get("errmsg", out.errmsg);
  r.ForEach("msgs", [&out](json::ObjectReader& mr) {
    WeixinMessage m;
    mr.Get("message_id", m.message_id);
    mr.Get("message_type", m.message_type);
    mr.Get("message_state", m.message_state);
    mr.Get("client_id", m.client_id);
    mr.Get("from_user_id", m.from_user_id);
    mr.Get("to_user_id", m.to_user_id);
    mr.Get("context_token", m.context_token);
    ReadItems(mr, m.item_list);
    out.msgs.push_back(std::move(m));
  });
  r.Get("get_updates_buf", out.get_updates_buf);
  r.Get("longpolling_timeout_ms", out.longpolling_timeout_ms);
}

void ReadJson(json::ObjectReader& r, SendMessageResponse& out) {
  r.Get("ret", out.ret);
  r.Get("errcode", out.errcode);
  r.Get("errmsg", out.errmsg);
}

void ReadJson(json::ObjectReader& r, QRCodeResponse& out) {
  r.Get("ret", out.ret);
  r.Get("errcode", out.errcode);
  r.Get("errmsg", out.errmsg);
  r.Get("qrcode", out.qrcode);
  r.Get("qrcode_url", out.qrcode_url);
  r.Get("qrcode_img_content", out.qrcode_img_content);
}

void ReadJson(json::ObjectReader& r, QRStatusResponse& out) {
  r.Get("ret", out.ret);
  r.Get("errcode", out.errcode);
  r.Get("errmsg", out.errmsg);
  r.Get("status", out.status);
  r.Get("bot_token", out.bot_token);
  r.Get("ilink_bot_id", out.ilink_bot_id);
  r.Get("ilink_user_id", out.ilink_user_id);
  r.Get("base_url", out.base_url);
}

namespace internal {

// Example: 42 becomes the text "42", which encodes to "NDI=".
std::string EncodeWechatUIN(uint32_t uin) { return Base64Encode(std::to_string(uin)); }

}  // namespace internal

struct Client::Impl {
  std::string base_url;
  std::string token;
  std::string bot_id;
  ClientOptions options;
  // Zero for account clients, which bound each call with a context time-out instead.
  Duration overall_timeout{0};  // the QR client's per request; 0 for none
  std::shared_ptr<net::Client> http;

  // One exchange: the URL passes the endpoint policy first; the answer is decoded only from a
  // 200. `body` empty with method GET sends no body and no headers.
  template <class Answer>
  Status Exchange(const ContextPtr& ctx, std::string method, const std::string& url,
                  const std::optional<std::string>& body, Answer& answer) const {
    // Parsing comes first, so a malformed URL reports "create request" before the policy is
    // consulted.
    if (auto parsed = net::URL::Parse(url); !parsed) {
      return Fail(Wrap(parsed.error(), "create request"));
    }
    auto checked = netpolicy::ValidateHTTPURL(url, options.allow_local_endpoints);
    if (!checked) return Fail(checked.error());
    // The URL that is sent is the one the policy answered.
    net::Request req{.method = std::move(method), .url = std::move(*checked)};
    // Headers are added only with a body. The QR GETs therefore carry no token and no UIN.
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("AuthorizationType", "ilink_bot_token");
      if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
      // Each request gets a new random UIN.
      req.headers.Set("X-WECHAT-UIN", NewUIN());
    }
    req.timeout = overall_timeout;
    req.max_body_bytes = kMaxBodyBytes;
    req.truncate_body = true;
    auto reply = http->Do(ctx, std::move(req));
    if (!reply) {
      // The transport error's text is stripped of the token before it is returned.
      return Fail(WrapText(reply.error(), provider::RedactKey(reply.error().Message(), token)));
    }
    if (reply->body_truncated) {
      return Fail("read response: response body too large (limit " + std::to_string(kMaxBodyBytes) +
                  " bytes)");
    }
    if (reply->status != 200) {
      // Example: a 500 with a 10 KB body shows its first 4096 bytes. These are made valid UTF-8,
      // since the cut may split a character, and the token is redacted, giving "HTTP 500: …".
      std::string shown(text::TruncateBytes(reply->body, kMaxErrorBodyBytes));
      shown = text::ToValidUTF8(shown);
      return Fail("HTTP " + std::to_string(reply->status) + ": " +
                  provider::RedactKey(shown, token));
    }
    // Only a 200 reaches decoding. A non-zero ret or errcode is still a success here.
    if (auto st = json::DecodeInto(reply->body, answer); !st) {
      return Fail(Wrap(st.error(), "unmarshal response"));
    }
    return Ok();
  }

  template <class Request, class Answer>
  Status Post(const ContextPtr& ctx, std::string_view path, const Request& request,
              Answer& answer) const {
    // The path is appended directly, which is correct because the base URL has no trailing slash.
    auto body = json::Encode(request);
    if (!body) return Fail(Wrap(body.error(), "marshal request"));
    return Exchange(ctx, "POST", base_url + std::string(path), *body, answer);
  }

  // The 4 random bytes are read as little-endian, with byte 3 as the high byte. Bytes 01 00 00 00
  // give n = 1, which encodes to "MQ==". If the random source fails, n stays 0 and the UIN is
  // "MA==".
  static std::string NewUIN() {
    uint32_t n = 0;
    if (auto bytes = RandomBytes(4); bytes && bytes->size() == 4) {
      for (int i = 3; i >= 0; i--) n = n << 8 | static_cast<unsigned char>((*bytes)[i]);
    }
    return internal::EncodeWechatUIN(n);
  }
};

namespace {

std::shared_ptr<Client> MakeClient(std::string base_url, std::string token, std::string bot_id,
                                   ClientOptions options, Duration overall_timeout) {
  auto impl = std::make_shared<Client::Impl>();
  impl->base_url = std::move(base_url);
  impl->token = std::move(token);
  impl->bot_id = std::move(bot_id);
  // The flag is read before options is moved into impl. The dialer and the URL check therefore get
  // the same allow_local_endpoints value.
  const bool allow = options.allow_local_endpoints;
  impl->options = std::move(options);
  impl->overall_timeout = overall_timeout;
  impl->http = std::make_shared<net::Client>(
      net::ClientOptions{.dialer = netpolicy::SafeDialContext([allow] { return allow; })});
  return std::make_shared<Client>(std::move(impl));
}

}  // namespace

Client::Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::string& Client::BotID() const { return impl_->bot_id; }

std::shared_ptr<Client> NewClient(const Credentials& credentials, ClientOptions options) {
  // A base URL from the login wins. Only an empty one (after trimming) falls back to
  // options.default_base_url.
  std::string base = TrimTrailingSlashes(credentials.base_url);
  if (base.empty()) base = TrimTrailingSlashes(options.default_base_url);
  return MakeClient(std::move(base), credentials.bot_token, credentials.ilink_bot_id,
                    std::move(options), Duration{0});
}

std::shared_ptr<Client> NewUnauthenticatedClient(ClientOptions options) {
  std::string base = TrimTrailingSlashes(options.default_base_url);
  // Unlike account clients, the QR client bounds every request with qr_request_timeout.
  const Duration timeout = options.qr_request_timeout;
  return MakeClient(std::move(base), "", "", std::move(options), timeout);
}

Result<GetUpdatesResponse> Client::GetUpdates(const ContextPtr& ctx,
                                              std::string_view cursor) const {
  // cancel runs right after Post whatever its outcome, which releases the derived context's timer.
  auto [call_ctx, cancel] = WithTimeout(ctx, impl_->options.get_updates_timeout);
  GetUpdatesRequest req{.get_updates_buf = std::string(cursor),
                        .base_info = {.channel_version = "1.0.0"}};
  GetUpdatesResponse answer;
  auto st = impl_->Post(call_ctx, "/ilink/bot/getupdates", req, answer);
  cancel();
  if (!st) return Fail(st.error());
  return answer;
}

SendMessageRequest NewTextMessageRequest(std::string_view to_user_id, std::string_view text,
                                         std::string_view context_token,
                                         std::string_view client_id) {
  SendMessageRequest req;
  req.msg.to_user_id = std::string(to_user_id);
  req.msg.context_token = std::string(context_token);
  req.msg.client_id = std::string(client_id);
  // Item type 1 is the type ExtractText reads back.
  req.msg.message_type = 2;
  req.msg.message_state = 2;
  req.msg.item_list.push_back({.type = 1, .text_item = TextItem{std::string(text)}});
  return req;
}

SendResult Client::SendTextResult(const ContextPtr& ctx, std::string_view to_user_id,
                                  std::string_view text, std::string_view context_token,
                                  std::string_view client_id) const {
  auto [call_ctx, cancel] = WithTimeout(ctx, impl_->options.send_timeout);
  SendMessageResponse answer;
  auto st = impl_->Post(call_ctx, "/ilink/bot/sendmessage",
                        NewTextMessageRequest(to_user_id, text, context_token, client_id), answer);
  cancel();
  SendResult result;
  // After a transport, HTTP or decode failure, answer stays absent and only error is set.
  if (!st) {
    result.error = st.error();
    return result;
  }
  // A refused reply keeps both the decoded answer and the error. errmsg is redacted because the
  // service may echo the token.
  if (answer.ret != 0 || answer.errcode != 0) {
    result.error = Error("sendmessage failed: ret=" + std::to_string(answer.ret) +
                         " errcode=" + std::to_string(answer.errcode) +
                         " errmsg=" + provider::RedactKey(answer.errmsg, impl_->token));
  }
  result.answer = std::move(answer);
  return result;
}

Status Client::SendText(const ContextPtr& ctx, std::string_view to_user_id, std::string_view text,
                        std::string_view context_token, std::string_view client_id) const {
  // Only the error is kept; the answer is dropped.
  SendResult r = SendTextResult(ctx, to_user_id, text, context_token, client_id);
  if (r.error) return Fail(*r.error);
  return Ok();
}

Result<QRCodeResponse> FetchQRCode(const ContextPtr& ctx, const ClientOptions& options) {
  auto client = NewUnauthenticatedClient(options);
  QRCodeResponse answer;
  // Friend access lets this call Exchange with GET and no body, so no authorization headers are
  // sent.
  const Client::Impl& impl = *client->impl_;
  auto st = impl.Exchange(ctx, "GET", impl.base_url + "/ilink/bot/get_bot_qrcode?bot_type=3",
                          std::nullopt, answer);
  if (!st) return Fail(Wrap(st.error(), "fetch QR code"));
  if (answer.ret != 0 || answer.errcode != 0) {
    return Fail("fetch QR code failed: ret=" + std::to_string(answer.ret) +
                " errcode=" + std::to_string(answer.errcode) + " errmsg=" + answer.errmsg);
  }
  return answer;
}

std::string ScanContent(const QRCodeResponse* qr) {
  if (qr == nullptr) return "";
  // The order sets the priority: for example, an image content of "  " is skipped and the URL is
  // used.
  for (const std::string* s : {&qr->qrcode_img_content, &qr->qrcode_url, &qr->qrcode}) {
    std::string_view t = text::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

Result<Credentials> PollQRStatus(const ContextPtr& ctx, std::string_view qrcode,
                                 const std::function<void(std::string_view)>& on_status,
                                 const ClientOptions& options) {
  // The code is trimmed before the emptiness check and query-escaped for the URL.
  const std::string code(text::TrimSpace(qrcode));
  if (code.empty()) return Fail("qrcode is required");
  auto client = NewUnauthenticatedClient(options);
  const Client::Impl& impl = *client->impl_;
  const std::string url =
      impl.base_url + "/ilink/bot/get_qrcode_status?qrcode=" + net::QueryEscape(code);
  while (!ctx->Done()) {
    // Each poll gets its own qr_poll_timeout, and it is also bounded per request by the client's
    // qr_request_timeout.
    auto [poll_ctx, cancel] = WithTimeout(ctx, options.qr_poll_timeout);
    QRStatusResponse answer;
    auto st = impl.Exchange(poll_ctx, "GET", url, std::nullopt, answer);
    cancel();
    // A failed poll (transport, non-200 or bad JSON) is retried after qr_retry_interval. The outer
    // context is checked so that its end leaves the loop instead of sleeping.
    if (!st) {
      if (ctx->Done()) break;
      (void)SleepFor(ctx, options.qr_retry_interval);  // the loop tests the context
      continue;
    }
    // Every decoded status, including "" and any text other than expired or confirmed, is
    // reported. The loop then keeps waiting on it.
    if (on_status) on_status(answer.status);
    if (answer.status == "expired") return Fail("QR code expired");
    if (answer.status == "confirmed") {
      // Only the token and the bot id are required. ilink_user_id and base_url may be empty.
      if (answer.bot_token.empty() || answer.ilink_bot_id.empty()) {
        return Fail("confirmed QR login returned incomplete credentials");
      }
      return Credentials{answer.bot_token, answer.ilink_bot_id, answer.ilink_user_id,
                         answer.base_url};
    }
    (void)SleepFor(ctx, options.qr_retry_interval);  // the loop tests the context
  }
  // The loop only ends with the context done, so Err is set here.
  return Fail(*ctx->Err());
}

std::string ExtractText(const WeixinMessage& msg) {
  for (const MessageItem& item : msg.item_list) {
    // Items of type 1 without a text item are skipped, and later items are tried.
    if (item.type == 1 && item.text_item) return std::string(text::TrimSpace(item.text_item->text));
  }
  return "";
}

Result<std::optional<State>> LoadState(const std::string& dir) {
  const std::string file = path::Join(dir, kStateFile);
  // A missing file is not an error: it answers an empty optional so the caller can start a login.
  UniqueFd fd(OpenRetry(file, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<State>();
    return Fail(Wrap(PathError("open", file, errno), "read wechat state"));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    // Reads to end of file in 8 KiB chunks, retrying reads interrupted by a signal.
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(PathError("read", file, errno), "read wechat state"));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  State state;
  if (auto st = json::DecodeInto(data, state); !st) {
    return Fail(Wrap(st.error(), "parse wechat state"));
  }
  return std::optional<State>(std::move(state));
}

Status SaveState(const std::string& dir, const State* state) {
  // The pointer is checked before the directory is created, so a null state leaves the disk
  // untouched.
  if (state == nullptr) return Fail("save wechat state: nil state");
  if (auto st = storage::EnsurePrivateDir(dir); !st) {
    return Fail(Wrap(st.error(), "create wechat state dir"));
  }
  auto encoded = json::Encode(*state);
  if (!encoded) return Fail(Wrap(encoded.error(), "marshal wechat state"));
  // The encoded JSON is indented before the atomic write, so state.json is stored in readable
  // form.
  auto indented = json::Indent(*encoded);
  if (!indented) return Fail(Wrap(indented.error(), "marshal wechat state"));
  return storage::WriteFileAtomicPrivate(path::Join(dir, kStateFile), *indented);
}

Status RemoveState(const std::string& dir) {
  const std::string file = path::Join(dir, kStateFile);
  // A file that is already missing counts as removed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", file, errno));
  return Ok();
}

}  // namespace orvello::wechat::ilink
