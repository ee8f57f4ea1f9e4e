// The client of WeChat's bot HTTP API (iLink): QR-code login, the long poll for messages sent
// to the bot, text replies, and the login kept on disk as state.json.
//
//   auto client = ilink::NewClient(state->credentials, {.allow_local_endpoints = false});
//   auto updates = client->GetUpdates(ctx, state->get_updates_buf);   // one long poll
//   auto sent = client->SendTextResult(ctx, to, "hi", context_token, client_id);
//
// Every request is JSON over HTTP(S), dialled through the endpoint policy's safe dial, never
// following a redirect; answer bodies are capped at 16 MiB. The bot token is sent only as
// "Authorization: Bearer" of the POST requests and never appears in an error text. The address
// named by a login (`base_url`) must pass the endpoint policy (https and a public host, unless
// local endpoints are allowed); otherwise every request of that client fails with the
// policy's error and nothing is sent.
//
// Error texts:
//   "marshal request: <cause>", "create request: <cause>", "read response: <cause>",
//   "HTTP <status>: <body, at most 4 KiB>", "unmarshal response: <cause>",
//   "sendmessage failed: ret=<n> errcode=<n> errmsg=<text>",
//   "fetch QR code: <cause>", "fetch QR code failed: ret=<n> errcode=<n> errmsg=<text>",
//   "qrcode is required", "QR code expired", "confirmed QR login returned incomplete credentials",
//   "read wechat state: <cause>", "parse wechat state: <cause>", "save wechat state: nil state",
//   "create wechat state dir: <cause>", "marshal wechat state: <cause>".
//   Transport failures, deadlines and cancellation are the HTTP client's errors, unwrapped.
//
// The package logs nothing and runs no task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

namespace orvello::wechat::ilink {

// The service's own origin (a build setting), used for the QR login and by accounts whose
// login named no other address.
extern const char* const kDefaultBaseURL;

struct Credentials {
  std::string bot_token;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string base_url;  // optional
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct State {
  Credentials credentials;
  std::string get_updates_buf;  // optional
  std::string bound_user_id;    // optional
  friend bool operator==(const State&, const State&) = default;
};

struct BaseInfo {
  std::string channel_version;  // optional
};

struct GetUpdatesRequest {
  std::string get_updates_buf;  // always written
  BaseInfo base_info;
};

struct TextItem {
  std::string text;
};

struct MessageItem {
  int64_t type = 0;
  std::optional<TextItem> text_item;
};

struct WeixinMessage {
  int64_t message_id = 0;
  int64_t message_type = 0;
  int64_t message_state = 0;
  std::string client_id;  // optional
  std::string from_user_id;
  std::string to_user_id;
  std::string context_token;
  std::vector<MessageItem> item_list;
};

struct GetUpdatesResponse {
  int64_t ret = 0;
  int64_t errcode = 0;  // optional
  std::string errmsg;   // optional
  std::vector<WeixinMessage> msgs;
  std::string get_updates_buf;
  int64_t longpolling_timeout_ms = 0;  // optional; read, not used
};

struct SendMsg {
  std::string from_user_id;  // always written (sent empty)
  std::string to_user_id;
  std::string context_token;  // optional
  std::string client_id;      // optional
  int64_t message_type = 0;   // optional
  int64_t message_state = 0;  // optional
  std::vector<MessageItem> item_list;
};

struct SendMessageRequest {
  SendMsg msg;
  BaseInfo base_info;
};

struct SendMessageResponse {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
};

struct QRCodeResponse {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string qrcode;
  std::string qrcode_url;          // optional
  std::string qrcode_img_content;  // optional
};

struct QRStatusResponse {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string status;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string base_url;  // optional
};

void WriteJson(json::Writer& w, const Credentials& v);
void ReadJson(json::ObjectReader& r, Credentials& out);
void WriteJson(json::Writer& w, const State& v);
void ReadJson(json::ObjectReader& r, State& out);
void WriteJson(json::Writer& w, const GetUpdatesRequest& v);
void WriteJson(json::Writer& w, const SendMessageRequest& v);
void ReadJson(json::ObjectReader& r, GetUpdatesResponse& out);
void ReadJson(json::ObjectReader& r, SendMessageResponse& out);
void ReadJson(json::ObjectReader& r, QRCodeResponse& out);
void ReadJson(json::ObjectReader& r, QRStatusResponse& out);

// The times of the protocol; tests shorten them.
struct ClientOptions {
  std::string default_base_url = kDefaultBaseURL;
  // Loopback, private and link-local hosts (and plain http to them) only when true.
  bool allow_local_endpoints = false;
  Duration get_updates_timeout = std::chrono::seconds(45);
  Duration send_timeout = std::chrono::seconds(15);
  Duration qr_request_timeout = std::chrono::seconds(45);  // the QR client's per request
  Duration qr_poll_timeout = std::chrono::seconds(40);     // one status poll
  Duration qr_retry_interval = std::chrono::seconds(1);
};

// The answer of a reply together with its error: a refused reply still carries the answer.
struct SendResult {
  std::optional<SendMessageResponse> answer;  // absent after a transport or HTTP failure
  std::optional<Error> error;
};

// Thread safety: immutable after construction; calls may run concurrently.
class Client {
 public:
  struct Impl;
  explicit Client(std::shared_ptr<const Impl> impl);
  ~Client();

  const std::string& BotID() const;
  // One long poll (get_updates_timeout from ctx). The answer's ret and errcode are not judged.
  Result<GetUpdatesResponse> GetUpdates(const ContextPtr& ctx, std::string_view cursor) const;
  // One text reply (send_timeout from ctx); fails unless ret and errcode are both 0.
  SendResult SendTextResult(const ContextPtr& ctx, std::string_view to_user_id,
                            std::string_view text, std::string_view context_token,
                            std::string_view client_id) const;
  Status SendText(const ContextPtr& ctx, std::string_view to_user_id, std::string_view text,
                  std::string_view context_token, std::string_view client_id) const;

 private:
  friend Result<QRCodeResponse> FetchQRCode(const ContextPtr& ctx, const ClientOptions& options);
  friend Result<Credentials> PollQRStatus(const ContextPtr& ctx, std::string_view qrcode,
                                          const std::function<void(std::string_view)>& on_status,
                                          const ClientOptions& options);
  std::shared_ptr<const Impl> impl_;
};

// The client of one logged-in account: base_url without trailing "/" (empty: the default).
std::shared_ptr<Client> NewClient(const Credentials& credentials, ClientOptions options = {});
// A client on the default base URL without a token, for the QR login.
std::shared_ptr<Client> NewUnauthenticatedClient(ClientOptions options = {});

SendMessageRequest NewTextMessageRequest(std::string_view to_user_id, std::string_view text,
                                         std::string_view context_token,
                                         std::string_view client_id);

// Asks for a new login QR code; counts only when ret and errcode are 0.
Result<QRCodeResponse> FetchQRCode(const ContextPtr& ctx, const ClientOptions& options = {});
// The text to draw as the QR image: the first non-blank of qrcode_img_content, qrcode_url and
// qrcode, trimmed; "" for none.
std::string ScanContent(const QRCodeResponse* qr);
// Polls the code's status until it is confirmed (the account's credentials) or expired, or the
// context ends (its error). Failed polls are repeated after qr_retry_interval. on_status, when
// given, sees every status text as received.
Result<Credentials> PollQRStatus(const ContextPtr& ctx, std::string_view qrcode,
                                 const std::function<void(std::string_view)>& on_status = {},
                                 const ClientOptions& options = {});

// The text of the first item of type 1 that has a text item, trimmed.
std::string ExtractText(const WeixinMessage& msg);

// state.json in dir (already expanded). LoadState answers none when the file does not exist.
// SaveState writes the file whole (0600; folder 0700) through a temporary file and a rename,
// so a crash never leaves half a login behind.
Result<std::optional<State>> LoadState(const std::string& dir);
Status SaveState(const std::string& dir, const State* state);
Status RemoveState(const std::string& dir);

namespace internal {
// X-WECHAT-UIN for the number: its decimal text in standard base64.
std::string EncodeWechatUIN(uint32_t uin);
}  // namespace internal

}  // namespace orvello::wechat::ilink
