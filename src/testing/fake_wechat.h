// A fake of WeChat's bot API (iLink) for tests, on FakeServer.
//
//   FakeWeChatServer wx;
//   wx.PushQRStatus(FakeWeChatServer::QRStatus("wait"));
//   wx.PushQRStatus(FakeWeChatServer::QRConfirmed("tok-12345678", "bot1", "user1"));
//   wx.InjectMessages({R"({"message_id":1,...})"});   // answers the poll that is held
//   wx.PushSendReply(0, 5, "busy");                   // the next sendmessage answers errcode 5
//
// get_bot_qrcode answers a code unless a reply was pushed. get_qrcode_status answers the
// pushed replies in order, the last one repeating ("wait" when none). getupdates is held until
// messages are injected or `hold` passes, then answers ret 0 with the next cursor "cursor-<n>";
// pushed replies (errcode -14, a 500, non-JSON, a hang) are answered first, in order.
// sendmessage records the body and answers the pushed ret/errcode, else 0/0. POSTs whose
// Authorization is not "Bearer <token>" (when ExpectToken was called) get 401.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "testing/fake_server.h"

namespace orvello::testing {

class FakeWeChatServer {
 public:
  FakeWeChatServer();
  ~FakeWeChatServer();

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string BaseURL() const;
  FakeServer& Server() { return server_; }

  static FakeReply QRStatus(std::string status);
  static FakeReply QRConfirmed(std::string bot_token, std::string bot_id, std::string user_id,
                               std::string base_url = "");
  void PushQRCode(FakeReply reply);
  void PushQRStatus(FakeReply reply);

  void ExpectToken(std::string token);
  void SetHold(std::chrono::milliseconds hold);
  // Message objects (JSON texts) for the held (or next) poll.
  void InjectMessages(std::vector<std::string> messages);
  void PushUpdatesReply(FakeReply reply);
  // Bodies of the getupdates requests received.
  std::vector<std::string> PollBodies() const;

  void PushSendReply(int ret, int errcode, std::string errmsg = "");
  void PushSendFailure(FakeReply reply);
  // Bodies of the sendmessage requests received.
  std::vector<std::string> SentBodies() const;

 private:
  FakeReply Updates(const RecordedRequest& req);
  FakeReply Send(const RecordedRequest& req);
  bool Authorized(const RecordedRequest& req) const;

  mutable std::mutex mu_;
  CondVar cv_;
  std::string token_;                           // guarded by mu_
  std::chrono::milliseconds hold_{200};         // guarded by mu_
  std::deque<std::vector<std::string>> inject_; // guarded by mu_
  std::deque<FakeReply> updates_replies_;       // guarded by mu_
  std::deque<FakeReply> send_replies_;          // guarded by mu_
  std::vector<FakeReply> qr_status_;            // guarded by mu_
  size_t qr_status_next_ = 0;                   // guarded by mu_
  std::deque<FakeReply> qr_codes_;              // guarded by mu_
  std::vector<std::string> poll_bodies_;        // guarded by mu_
  std::vector<std::string> sent_bodies_;        // guarded by mu_
  int cursor_ = 0;                              // guarded by mu_
  FakeServer server_;  // last: stopped first, while the state above is alive
};

}  // namespace orvello::testing
