/*
 * Imitates the WeChat iLink bot endpoints on a FakeServer: QR login, long-poll getupdates and
 * sendmessage. Tests queue replies per endpoint under mu_, and each handler pops its queue front
 * or falls back to a default success. getupdates holds a request on cv_ until InjectMessages
 * supplies a batch, the hold time passes or the server stops, then returns the batch with a fresh
 * cursor. Poll and send bodies are recorded before the token check, so rejected requests stay
 * visible.
 */
#include "testing/fake_wechat.h"

#include "base/chan.h"
#include "base/json.h"

namespace orvello::testing {

FakeWeChatServer::FakeWeChatServer() {
  // Pushed QR codes are consumed one per request; when none are queued, every request gets the
  // same fixed code.
  server_.Route("GET", "/ilink/bot/get_bot_qrcode", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    if (!qr_codes_.empty()) {
      FakeReply r = std::move(qr_codes_.front());
      qr_codes_.pop_front();
      return r;
    }
    return FakeReply::Json(200, R"({"ret":0,"qrcode":"qr-1","qrcode_img_content":"https://scan/qr-1"})");
  });
  server_.Route("GET", "/ilink/bot/get_qrcode_status", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    // Status replies are not consumed: the index advances and the last one repeats. After pushing
    // "wait" then "confirmed", the first poll sees wait and every later poll confirmed; with none
    // pushed, each poll sees "wait".
    if (qr_status_.empty()) return QRStatus("wait");
    const size_t i = std::min(qr_status_next_, qr_status_.size() - 1);
    qr_status_next_++;
    return qr_status_[i];
  });
  server_.Route("POST", "/ilink/bot/getupdates",
                [this](const RecordedRequest& req) { return Updates(req); });
  server_.Route("POST", "/ilink/bot/sendmessage",
                [this](const RecordedRequest& req) { return Send(req); });
}

FakeWeChatServer::~FakeWeChatServer() { server_.Stop(); }

std::string FakeWeChatServer::BaseURL() const {
  std::string url = server_.URL("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

FakeReply FakeWeChatServer::QRStatus(std::string status) {
  json::Writer w;
  w.BeginObject().Field("ret", 0).Field("status", status).EndObject();
  return FakeReply::Json(200, w.Take());
}

FakeReply FakeWeChatServer::QRConfirmed(std::string bot_token, std::string bot_id,
                                        std::string user_id, std::string base_url) {
  json::Writer w;
  w.BeginObject().Field("ret", 0).Field("status", "confirmed").Field("bot_token", bot_token);
  w.Field("ilink_bot_id", bot_id).Field("ilink_user_id", user_id);
  w.FieldOmitEmpty("base_url", base_url).EndObject();
  return FakeReply::Json(200, w.Take());
}

void FakeWeChatServer::PushQRCode(FakeReply reply) {
  std::lock_guard lock(mu_);
  qr_codes_.push_back(std::move(reply));
}

void FakeWeChatServer::PushQRStatus(FakeReply reply) {
  std::lock_guard lock(mu_);
  qr_status_.push_back(std::move(reply));
}

void FakeWeChatServer::ExpectToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeWeChatServer::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// Each call queues one batch, which exactly one held or later poll delivers; notify wakes polls
// already waiting.
void FakeWeChatServer::InjectMessages(std::vector<std::string> messages) {
  {
    std::lock_guard lock(mu_);
    inject_.push_back(std::move(messages));
  }
  cv_.notify_all();
}

void FakeWeChatServer::PushUpdatesReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  updates_replies_.push_back(std::move(reply));
}

std::vector<std::string> FakeWeChatServer::PollBodies() const {
  std::lock_guard lock(mu_);
  return poll_bodies_;
}

void FakeWeChatServer::PushSendReply(int ret, int errcode, std::string errmsg) {
  json::Writer w;
  w.BeginObject().Field("ret", ret).Field("errcode", errcode).Field("errmsg", errmsg).EndObject();
  std::lock_guard lock(mu_);
  send_replies_.push_back(FakeReply::Json(200, w.Take()));
}

void FakeWeChatServer::PushSendFailure(FakeReply reply) {
  std::lock_guard lock(mu_);
  send_replies_.push_back(std::move(reply));
}

std::vector<std::string> FakeWeChatServer::SentBodies() const {
  std::lock_guard lock(mu_);
  return sent_bodies_;
}

// An empty token accepts every request.
bool FakeWeChatServer::Authorized(const RecordedRequest& req) const {
  // mu_ held.
  return token_.empty() || req.Header("Authorization") == "Bearer " + token_;
}

FakeReply FakeWeChatServer::Updates(const RecordedRequest& req) {
  std::unique_lock lock(mu_);
  // The body is recorded before the token check, so unauthorized polls appear in PollBodies too.
  poll_bodies_.push_back(req.body);
  if (!Authorized(req)) return FakeReply::Text(401, "unauthorized");
  // Scripted replies take precedence over the long poll and leave injected messages queued for
  // later polls.
  if (!updates_replies_.empty()) {
    FakeReply r = std::move(updates_replies_.front());
    updates_replies_.pop_front();
    return r;
  }
  // Held until messages arrive, the hold passes or the server stops.
  auto [hold_ctx, cancel] = WithTimeout(server_.Stopping(), hold_);
  internal::WaitUntil(lock, cv_, hold_ctx, [this] { return !inject_.empty(); });
  cancel();
  std::vector<std::string> msgs;
  // A poll woken by the timeout or by Stop with nothing queued answers an empty msgs array.
  if (!inject_.empty()) {
    msgs = std::move(inject_.front());
    inject_.pop_front();
  }
  std::string body = R"({"ret":0,"msgs":[)";
  // Messages are spliced in as raw JSON text. Injecting {"a":1} and {"b":2} gives
  // "msgs":[{"a":1},{"b":2}] with get_updates_buf "cursor-1" on the first such poll.
  for (size_t i = 0; i < msgs.size(); i++) body += (i ? "," : "") + msgs[i];
  // The cursor grows on every held poll reply, empty ones included, but not on scripted or
  // unauthorized replies.
  body += R"(],"get_updates_buf":"cursor-)" + std::to_string(++cursor_) + R"("})";
  return FakeReply::Json(200, body);
}

FakeReply FakeWeChatServer::Send(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  sent_bodies_.push_back(req.body);
  if (!Authorized(req)) return FakeReply::Text(401, "unauthorized");
  // Queued send replies, whether a ret/errcode body or any failure reply, are used once each, in
  // the order pushed.
  if (!send_replies_.empty()) {
    FakeReply r = std::move(send_replies_.front());
    send_replies_.pop_front();
    return r;
  }
  return FakeReply::Json(200, R"({"ret":0})");
}

}  // namespace orvello::testing
