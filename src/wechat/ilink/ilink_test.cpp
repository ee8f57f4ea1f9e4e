/*
 * Tests the iLink bot client end to end against an in-process fake WeChat server: request headers
 * and JSON bodies, how answers and HTTP statuses become results or errors, deadlines and
 * cancellation, endpoint policy, QR login polling, text helpers and the on-disk state file. Each
 * test builds a FakeWeChatServer, points ClientOptions at it through Options, queues replies, then
 * checks both the client's results and the requests the server recorded. Recorded requests and
 * request counts accumulate per server, so later checks in a test depend on the earlier calls made
 * against the same server.
 */
#include "wechat/ilink/ilink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "testing/fake_wechat.h"

namespace orvello::wechat::ilink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeWeChatServer;

// A distinctive token, so tests can search error messages for it and expect it to be replaced by
// "[redacted]".
constexpr char kToken[] = "bot-token-0123456789";

// Local endpoints must be allowed because the fake server listens locally;
// LoginAddressMustPassTheEndpointPolicy shows that without this no request is sent. The 20ms retry
// interval keeps QR polling tests that retry failed or pending statuses fast.
ClientOptions Options(const FakeWeChatServer& wx) {
  ClientOptions o;
  o.default_base_url = wx.BaseURL() + "/";
  o.allow_local_endpoints = true;
  o.get_updates_timeout = 20s;
  o.send_timeout = 20s;
  o.qr_request_timeout = 20s;
  o.qr_poll_timeout = 5s;
  o.qr_retry_interval = 20ms;
  return o;
}

// Owns a fresh temporary directory for the lifetime of one test and deletes it recursively on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ilink-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix inside tmpl's buffer, so on success tmpl holds the
    // created path; on failure the path is left empty.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    // Errors are swallowed through error_code so the destructor never throws.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ILinkTest, HeadersOfPostsAndNoneOnGets) {
  FakeWeChatServer wx;
  wx.SetHold(10ms);
  auto with_token = NewClient({.bot_token = kToken, .ilink_bot_id = "bot1"}, Options(wx));
  auto without = NewClient({.ilink_bot_id = "bot1"}, Options(wx));
  ASSERT_TRUE(with_token->GetUpdates(Background(), "").has_value());
  ASSERT_TRUE(without->GetUpdates(Background(), "").has_value());
  ASSERT_TRUE(FetchQRCode(Background(), Options(wx)).has_value());
  EXPECT_EQ(with_token->BotID(), "bot1");

  // Three requests in call order: poll with token, poll without token, QR fetch.
  const auto reqs = wx.Server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].Header("AuthorizationType"), "ilink_bot_token");
  std::set<std::string> uins;
  // Each POST's X-WECHAT-UIN must decode from base64 to a decimal number below 2^32; collecting
  // both in a set and expecting two entries shows the two posts carried different values.
  for (int i = 0; i < 2; i++) {
    const std::string uin = reqs[i].Header("X-WECHAT-UIN");
    uins.insert(uin);
    auto decoded = Base64Decode(uin);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_LT(std::stoull(*decoded), 1ull << 32);
  }
  EXPECT_EQ(uins.size(), 2u);
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  // The QR fetch is an unauthenticated GET, so none of the bot headers may appear.
  for (const char* h : {"Authorization", "AuthorizationType", "X-WECHAT-UIN"}) {
    EXPECT_FALSE(reqs[2].HasHeader(h)) << h;
  }
  EXPECT_EQ(internal::EncodeWechatUIN(16909060), "MTY5MDkwNjA=");
}

TEST(ILinkTest, RequestBodies) {
  FakeWeChatServer wx;
  wx.SetHold(10ms);
  // A base_url ending in two slashes must still reach the fake server's routes, since the poll
  // bodies below are recorded there.
  auto client = NewClient({.bot_token = kToken, .base_url = wx.BaseURL() + "//"}, Options(wx));
  auto first = client->GetUpdates(Background(), "");
  ASSERT_TRUE(first.has_value());
  // The second poll hands back the cursor returned by the first, which the fake server issues as
  // "cursor-1".
  ASSERT_TRUE(client->GetUpdates(Background(), first->get_updates_buf).has_value());
  EXPECT_EQ(wx.PollBodies(),
            (std::vector<std::string>{
                R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.0"}})",
                R"({"get_updates_buf":"cursor-1","base_info":{"channel_version":"1.0.0"}})"}));

  ASSERT_TRUE(client->SendText(Background(), "u1", "hi <b>", "ctx-9", "c-1").has_value());
  ASSERT_TRUE(client->SendText(Background(), "u1", "again", "", "").has_value());
  EXPECT_EQ(wx.SentBodies(),
            (std::vector<std::string>{
                R"({"msg":{"from_user_id":"","to_user_id":"u1","context_token":"ctx-9",)"
                R"("client_id":"c-1","message_type":2,"message_state":2,"item_list":[{"type":1,)"
                R"("text_item":{"text":"hi \u003cb\u003e"}}]},"base_info":{}})",
                R"({"msg":{"from_user_id":"","to_user_id":"u1","message_type":2,)"
                R"("message_state":2,"item_list":[{"type":1,"text_item":{"text":"again"}}]},)"
                R"("base_info":{}})"}));
}

TEST(ILinkTest, AnswersAndStatuses) {
  FakeWeChatServer wx;
  // From here the fake server refuses any other token, which the stranger client at the end relies
  // on.
  wx.ExpectToken(kToken);
  auto client = NewClient({.bot_token = kToken}, Options(wx));

  // Messages injected while the poll is held reach it.
  std::thread inject([&wx] {
    wx.Server().WaitForRequests(1, 2s);
    wx.InjectMessages({R"({"message_id":9007199254740993,"message_type":1,"message_state":2,)"
                       R"("from_user_id":"u1","context_token":"t","item_list":[{"type":3},)"
                       R"({"type":1,"text_item":{"text":"  hello  "}}]})"});
  });
  wx.SetHold(5s);
  auto got = client->GetUpdates(Background(), "");
  inject.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->msgs.size(), 1u);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so this checks the id is
  // parsed as a 64-bit integer.
  EXPECT_EQ(got->msgs[0].message_id, 9007199254740993);
  // The type-3 item is skipped and the text is trimmed.
  EXPECT_EQ(ExtractText(got->msgs[0]), "hello");
  EXPECT_EQ(got->get_updates_buf, "cursor-1");

  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // "" = answer without error
  };
  const std::string big(5000, 'x');
  // Each case queues one reply for the next poll; an empty error means the answer comes back with
  // its errcode and no error.
  Case cases[] = {
      {"expired login is the caller's to judge", FakeReply::Json(200, R"({"ret":-1,"errcode":-14})"), ""},
      {"204 is an error", FakeReply::Text(204, ""), "HTTP 204: "},
      {"500 with JSON", FakeReply::Json(500, R"({"ret":0})"), R"(HTTP 500: {"ret":0})"},
      {"long body cut", FakeReply::Text(502, big), "HTTP 502: " + big.substr(0, 4096)},
      {"token echoed", FakeReply::Text(403, std::string("bad ") + kToken), "HTTP 403: bad [redacted]"},
      {"not JSON", FakeReply::Text(200, "<html>"),
       "unmarshal response: invalid character '<' looking for beginning of value"},
      {"redirect not followed", FakeReply::Redirect(302, "http://127.0.0.1:1/x"), "HTTP 302: "},
  };
  // Error text is "HTTP <status>: <body>", with the body cut to 4096 characters and the token
  // masked; a 302 is reported as-is rather than followed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    wx.PushUpdatesReply(c.reply);
    auto r = client->GetUpdates(Background(), "c");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->errcode, -14);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  // A refused reply hands the answer back with its error.
  wx.PushSendReply(0, 5, std::string("slow down ") + kToken);
  // A 200 answer whose errcode is non-zero yields both the parsed answer and an error that quotes
  // ret, errcode and the masked errmsg.
  SendResult sent = client->SendTextResult(Background(), "u1", "hi", "t", "");
  ASSERT_TRUE(sent.answer.has_value());
  EXPECT_EQ(sent.answer->errcode, 5);
  ASSERT_TRUE(sent.error.has_value());
  EXPECT_EQ(sent.error->Message(), "sendmessage failed: ret=0 errcode=5 errmsg=slow down [redacted]");
  wx.PushSendFailure(FakeReply::Text(500, "down"));
  // A transport-level failure leaves no answer, only the error.
  sent = client->SendTextResult(Background(), "u1", "hi", "t", "");
  EXPECT_FALSE(sent.answer.has_value());
  EXPECT_EQ(sent.error->Message(), "HTTP 500: down");

  // A wrong token is refused by the service; the token never shows.
  auto stranger = NewClient({.bot_token = "other-token-xyz"}, Options(wx));
  auto refused = stranger->GetUpdates(Background(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "HTTP 401: unauthorized");
}

TEST(ILinkTest, DeadlineAndCancellationEndAPoll) {
  FakeWeChatServer wx;
  wx.SetHold(10s);
  ClientOptions o = Options(wx);
  // The server holds polls for 10s, so the 200ms client timeout must end the poll first with
  // kDeadlineExceeded.
  o.get_updates_timeout = 200ms;
  auto client = NewClient({.bot_token = kToken}, o);
  auto r = client->GetUpdates(Background(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();

  o.get_updates_timeout = 10s;
  client = NewClient({.bot_token = kToken}, o);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&wx, cancel = cancel] {
    // Two requests, because the first poll of this test is already counted; cancelling once the
    // second arrives must end that poll with kCanceled.
    wx.Server().WaitForRequests(2, 2s);
    cancel();
  });
  r = client->GetUpdates(ctx, "");
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Message();
}

TEST(ILinkTest, LoginAddressMustPassTheEndpointPolicy) {
  FakeWeChatServer wx;
  ClientOptions o = Options(wx);
  o.allow_local_endpoints = false;
  // With local endpoints disallowed, the account base_url pointing at the fake server is refused
  // before any request is sent.
  auto client = NewClient({.bot_token = kToken, .base_url = wx.BaseURL()}, o);
  auto r = client->GetUpdates(Background(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(wx.Server().RequestCount(), 0u);
  // A plain-http address also fails, and the error must not contain the token.
  auto plain = NewClient({.bot_token = kToken, .base_url = "http://example.com"}, Options(wx));
  r = plain->GetUpdates(Background(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(wx.Server().RequestCount(), 0u);
  EXPECT_EQ(r.error().Message().find(kToken), std::string::npos);
}

TEST(ILinkTest, ClientFollowsTheLoginAddress) {
  FakeWeChatServer login, account;
  // The credentials' base_url takes precedence over the options' default, so only the account
  // server sees the poll.
  auto client = NewClient({.bot_token = kToken, .base_url = account.BaseURL()}, Options(login));
  account.SetHold(10ms);
  ASSERT_TRUE(client->GetUpdates(Background(), "").has_value());
  EXPECT_EQ(login.Server().RequestCount(), 0u);
  EXPECT_EQ(account.Server().RequestCount(), 1u);
}

TEST(ILinkTest, QRLogin) {
  FakeWeChatServer wx;
  // A 200 reply with a non-zero errcode is an error naming ret, errcode and errmsg; an HTTP
  // failure is prefixed "fetch QR code: ".
  wx.PushQRCode(FakeReply::Json(200, R"({"ret":0,"errcode":3,"errmsg":"busy"})"));
  auto qr = FetchQRCode(Background(), Options(wx));
  ASSERT_FALSE(qr.has_value());
  EXPECT_EQ(qr.error().Message(), "fetch QR code failed: ret=0 errcode=3 errmsg=busy");
  wx.PushQRCode(FakeReply::Text(500, "oops"));
  EXPECT_EQ(FetchQRCode(Background(), Options(wx)).error().Message(), "fetch QR code: HTTP 500: oops");
  // With nothing queued the fake server answers with its default QR code.
  qr = FetchQRCode(Background(), Options(wx));
  ASSERT_TRUE(qr.has_value());
  EXPECT_EQ(ScanContent(&*qr), "https://scan/qr-1");

  // The 500 and the unparsable reply are retried rather than ending the login; every status seen
  // is passed to the callback.
  wx.PushQRStatus(FakeReply::Text(500, "hiccup"));
  wx.PushQRStatus(FakeReply::Text(200, "garbage"));
  wx.PushQRStatus(FakeWeChatServer::QRStatus("scaned"));
  wx.PushQRStatus(FakeWeChatServer::QRStatus("Confirmed"));
  wx.PushQRStatus(FakeWeChatServer::QRConfirmed(kToken, "bot1", "", "https://other.example/"));
  std::vector<std::string> seen;
  auto creds = PollQRStatus(Background(), " qr 1&x ",
                            [&seen](std::string_view s) { seen.emplace_back(s); }, Options(wx));
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(*creds, (Credentials{kToken, "bot1", "", "https://other.example/"}));
  // "Confirmed" in mixed case is reported but does not end polling; only the lowercase "confirmed"
  // reply with credentials does.
  EXPECT_EQ(seen, (std::vector<std::string>{"scaned", "Confirmed", "confirmed"}));
  // The qrcode is trimmed and form-encoded: the inner space becomes "+" and "&" becomes "%26".
  EXPECT_EQ(wx.Server().Requests().back().target, "/ilink/bot/get_qrcode_status?qrcode=qr+1%26x");
}

TEST(ILinkTest, QRLoginEndings) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;
    std::chrono::milliseconds deadline;
  };
  // Endings the service decides get time to spare; the deadline cases end at theirs.
  const Case cases[] = {
      {"expired", FakeWeChatServer::QRStatus("expired"), "QR code expired", 30s},
      {"no token", FakeWeChatServer::QRConfirmed("", "bot1", "u"),
       "confirmed QR login returned incomplete credentials", 30s},
      {"never confirmed", FakeWeChatServer::QRStatus("wait"), "context deadline exceeded", 300ms},
      {"always failing", FakeReply::Text(503, "x"), "context deadline exceeded", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so queued statuses and request counts do not carry over between
    // cases.
    FakeWeChatServer wx;
    wx.PushQRStatus(c.reply);
    auto [ctx, cancel] = WithTimeout(Background(), c.deadline);
    auto r = PollQRStatus(ctx, "qr", {}, Options(wx));
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  FakeWeChatServer wx;
  // A blank qrcode is rejected after trimming, before any request reaches the server.
  EXPECT_EQ(PollQRStatus(Background(), "  ", {}, Options(wx)).error().Message(),
            "qrcode is required");
  EXPECT_EQ(wx.Server().RequestCount(), 0u);
}

TEST(ILinkTest, TextHelpers) {
  QRCodeResponse qr{.qrcode = " id ", .qrcode_url = "  https://u  ", .qrcode_img_content = " \t"};
  // The trimmed qrcode_url is preferred; once it is empty the trimmed qrcode is used, and a null
  // response gives an empty string.
  EXPECT_EQ(ScanContent(&qr), "https://u");
  qr.qrcode_url = "";
  EXPECT_EQ(ScanContent(&qr), "id");
  EXPECT_EQ(ScanContent(nullptr), "");

  WeixinMessage m;
  m.item_list = {{.type = 1, .text_item = TextItem{"  "}}, {.type = 1, .text_item = TextItem{"x"}}};
  // The first text item with a text_item decides, even when it trims to empty, so "x" is never
  // reached.
  EXPECT_EQ(ExtractText(m), "");
  // An item of type 1 without text_item and an item of another type are both skipped, so the third
  // item gives "yes".
  m.item_list = {{.type = 1}, {.type = 2, .text_item = TextItem{"no"}},
                 {.type = 1, .text_item = TextItem{" yes "}}};
  EXPECT_EQ(ExtractText(m), "yes");
}

TEST(ILinkTest, StateFile) {
  TempDir dir;
  const std::string state_dir = dir.Path() + "/a/wechat";
  // A missing state directory is not an error: the result holds an empty optional.
  auto none = LoadState(state_dir);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_EQ(SaveState(state_dir, nullptr).error().Message(), "save wechat state: nil state");
  State s{.credentials = {.bot_token = kToken, .ilink_bot_id = "b", .ilink_user_id = "u"},
          .bound_user_id = "u"};
  // SaveState creates the nested a/wechat directories itself.
  ASSERT_TRUE(SaveState(state_dir, &s).has_value());
  std::ifstream in(state_dir + "/state.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file is two-space-indented JSON with no trailing newline.
  EXPECT_EQ(text, std::string("{\n  \"credentials\": {\n    \"bot_token\": \"") + kToken +
                      "\",\n    \"ilink_bot_id\": \"b\",\n    \"ilink_user_id\": \"u\"\n  },\n"
                      "  \"bound_user_id\": \"u\"\n}");
  struct stat st {};
  ::stat((state_dir + "/state.json").c_str(), &st);
  // The file holding the token is readable only by its owner, and its directory is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(state_dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry, so saving leaves no stray files beside state.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_dir), fs::directory_iterator()), 1);
  auto loaded = LoadState(state_dir);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, s);

  // An existing but empty state file is a parse error, unlike a missing one.
  std::ofstream(state_dir + "/state.json", std::ios::trunc).close();
  EXPECT_EQ(LoadState(state_dir).error().Message(),
            "parse wechat state: unexpected end of JSON input");
  EXPECT_TRUE(RemoveState(state_dir).has_value());
  // Removing twice succeeds, so removing an already-absent state is not an error.
  EXPECT_TRUE(RemoveState(state_dir).has_value());
  EXPECT_FALSE(fs::exists(state_dir + "/state.json"));
}

}  // namespace
}  // namespace orvello::wechat::ilink
