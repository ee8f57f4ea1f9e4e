/*
 * Tests the Ostrel daily backend against an in-process fake service that records every request it
 * receives. The fixture points each backend at a fake that serves under the "/memory" prefix and
 * requires "secret-token". It allows local endpoints and passes the fixture's fake clock, so the
 * recall circuit and outbox timing move only when a test advances that clock. The tests cover
 * construction checks and defaults, the request core, recall rendering and the circuit, outbox
 * writes with the worker, and the tools' other operations. Where a test expects zero recorded
 * requests, it is proving that a check ran before any network call.
 */
#include "longmemory/ostrel_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "longmemory/daily_import.h"
#include "longmemory/test_support.h"
#include "testing/fake_ostrel.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeOstrelOptions;
using testing::FakeOstrelServer;
using testing::FakeReply;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// Parses a recorded request body as JSON. A parse failure is reported as a non-fatal failure that
// shows the body, and a null JSON is returned, so the caller's comparison also fails instead of
// crashing.
nlohmann::json Body(const testing::RecordedRequest& r) {
  Result<nlohmann::json> v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : nlohmann::json();
}

class OstrelBackendTest : public ::testing::Test {
 protected:
  // The token matches the one the fake requires, so requests authenticate. allow_local_endpoints
  // must be true because the fake listens on a local address. The fake clock keeps the circuit
  // cooldown still until a test advances it.
  OstrelHTTPDailyBackendConfig Settings() {
    OstrelHTTPDailyBackendConfig cfg;
    cfg.endpoint = fake_.Endpoint();
    cfg.token = "secret-token";
    cfg.allow_local_endpoints = true;
    cfg.clock = &clock_;
    return cfg;
  }
  // Reports a construction error as a test failure and answers nullptr in that case.
  std::shared_ptr<OstrelHTTPDailyBackend> Make(OstrelHTTPDailyBackendConfig cfg) {
    auto b = NewOstrelHTTPDailyBackend(std::move(cfg));
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : nullptr;
  }
  std::shared_ptr<OstrelHTTPDailyBackend> Make() { return Make(Settings()); }

  // Builds a search answer with trace "tr_9". Every memory is admitted with effect "inform" and
  // score 0.5, nothing is blocked, and prompt_context is empty unless given. The compact dump is
  // what SetSearchAnswer serves.
  static std::string Admitted(const std::vector<std::pair<std::string, std::string>>& memories,
                              std::string prompt_context = "") {
    nlohmann::json admitted = nlohmann::json::array();
    for (const auto& [id, content] : memories) {
      admitted.push_back({{"memory_id", id},
                          {"content", content},
                          {"allowed_effect", "inform"},
                          {"score", 0.5},
                          {"superseded_by", nullptr}});
    }
    return nlohmann::json{{"trace_id", "tr_9"},
                          {"admitted", admitted},
                          {"blocked", nlohmann::json::array()},
                          {"prompt_context", prompt_context}}
        .dump();
  }

  // The "/memory" prefix makes the endpoint carry a path of its own. Recorded targets therefore
  // read "/memory/v1/...", while Fault and RequestsTo take the path without the prefix.
  FakeOstrelServer fake_{{.prefix = "/memory", .token = "secret-token"}};
  FakeClock clock_;
  ContextPtr ctx_ = Background();
};

// ---------------------------------------------------------------------------------------
// Construction

TEST_F(OstrelBackendTest, EndpointChecks) {
  // In the first case, both the blanks and the trailing "//" are stripped, so the stored endpoint
  // equals the fake's. "//" alone strips to nothing and counts as missing. A public http host is
  // refused even with local endpoints allowed. The fake's own local address is refused once
  // allow_local is false. An https path prefix is kept without its trailing slash.
  const std::string local = fake_.Endpoint();
  struct Case {
    std::string endpoint;
    bool allow_local;
    std::string error;   // "" when accepted
    std::string stored;  // the endpoint kept when accepted
  } cases[] = {
      {"  " + local + "//  ", true, "", local},
      {"   ", true,
       "ostrel memory backend is misconfigured: ostrel_endpoint is required when daily_backend "
       "is ostrel",
       ""},
      {"//", true, "ostrel_endpoint is required when daily_backend is ostrel", ""},
      {local + "?x=1", true, "ostrel_endpoint must not include query or fragment", ""},
      {local + "#frag", true, "ostrel_endpoint must not include query or fragment", ""},
      {"http://ostrel.example.com", true, "public endpoints must use https", ""},
      {local, false, "invalid ostrel_endpoint: ", ""},
      {"https://ostrel.example.com/api/", false, "", "https://ostrel.example.com/api"},
  };
  // Every refused case must carry the misconfigured class and the common prefix. The substring
  // check then pins the specific reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    OstrelHTTPDailyBackendConfig cfg;
    cfg.endpoint = c.endpoint;
    cfg.allow_local_endpoints = c.allow_local;
    auto b = NewOstrelHTTPDailyBackend(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ((*b)->Config().endpoint, c.stored);
    } else {
      ASSERT_FALSE(b);
      EXPECT_TRUE(Is(b.error(), ErrOstrelMisconfigured));
      EXPECT_THAT(b.error().Message(), StartsWith("ostrel memory backend is misconfigured: "));
      EXPECT_THAT(b.error().Message(), HasSubstr(c.error));
    }
  }
}

// A negative timeout (-1s) takes the 3 s default just as zero does. A blank tenant takes
// "tenant_local". Without outbox_dir, no outbox store is created.
TEST_F(OstrelBackendTest, Defaults) {
  OstrelHTTPDailyBackendConfig cfg = Settings();
  cfg.top_k = 0;
  cfg.timeout = -1s;
  cfg.tenant_id = "  ";
  cfg.user_id = " u1 ";
  auto b = Make(cfg);
  const OstrelHTTPDailyBackendConfig& got = b->Config();
  EXPECT_EQ(got.top_k, 6);
  EXPECT_EQ(got.timeout, 3s);
  EXPECT_EQ(got.write_timeout, 30s);
  EXPECT_EQ(got.max_context_chars, 3000);
  EXPECT_EQ(got.circuit_failures, 3);
  EXPECT_EQ(got.circuit_cooldown, 60s);
  EXPECT_EQ(got.tenant_id, "tenant_local");
  EXPECT_EQ(got.user_id, " u1 ");  // a non-blank value is kept as given
  EXPECT_EQ(got.agent_id, "orvello-desktop");
  EXPECT_EQ(got.domain, "coding");
  EXPECT_EQ(got.task_type, "chat");
  EXPECT_EQ(b->OutboxStore(), nullptr);
}

// "local" gives success with nullptr, so the caller keeps the local backend. " OSTREL " still
// selects Ostrel after normalisation, and building it creates the outbox folder on disk. A blank
// endpoint is an error, not a nullptr answer.
TEST_F(OstrelBackendTest, ConfiguredBackendFollowsTheSetting) {
  TempDir home;
  Config cfg;
  cfg.daily_backend = "local";
  cfg.ostrel_endpoint = fake_.Endpoint();
  cfg.allow_local_endpoints = true;
  cfg.daily_outbox_dir = home / "outbox";
  auto local = NewConfiguredDailyBackend(cfg);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, nullptr);

  cfg.daily_backend = " OSTREL ";
  auto remote = NewConfiguredDailyBackend(cfg);
  ASSERT_TRUE(remote) << remote.error().Message();
  auto ostrel = std::dynamic_pointer_cast<OstrelHTTPDailyBackend>(*remote);
  ASSERT_NE(ostrel, nullptr);
  EXPECT_NE(ostrel->OutboxStore(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(home / "outbox"));

  cfg.ostrel_endpoint = " ";
  auto missing = NewConfiguredDailyBackend(cfg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrOstrelMisconfigured));
}

// ---------------------------------------------------------------------------------------
// Request core

TEST_F(OstrelBackendTest, URLsKeepThePrefixAndEscapeIdsAsOneSegment) {
  // A leading slash on the API path is optional: "v1/..." joins the same way. A query on the path
  // is carried over unchanged. A full URL and a scheme-relative "//host" are both refused as
  // misconfigured. An invalid escape such as "%zz" is refused as well.
  auto b = Make();
  auto url = b->EndpointURL("/v1/me");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, fake_.Endpoint() + "/v1/me");
  auto with_query = b->EndpointURL("v1/consolidation/proposals?tenant_id=t&user_id=u");
  ASSERT_TRUE(with_query);
  EXPECT_EQ(*with_query, fake_.Endpoint() + "/v1/consolidation/proposals?tenant_id=t&user_id=u");
  for (std::string_view bad : {"https://elsewhere.example/v1/me", "//elsewhere.example/v1"}) {
    auto r = b->EndpointURL(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrOstrelMisconfigured));
    EXPECT_THAT(r.error().Message(), HasSubstr("ostrel API path must be relative"));
  }
  auto escape = b->EndpointURL("/v1/memories/%zz");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(Is(escape.error(), ErrOstrelMisconfigured));

  (void)b->GetDaily(ctx_, " a/b c ");  // the fake knows no such memory; the path counts
  ASSERT_TRUE(b->RejectConsolidationProposal(ctx_, "p/1", ""));
  std::vector<testing::RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/memory/v1/memories/a%2Fb%20c");
  EXPECT_EQ(reqs[1].target, "/memory/v1/consolidation/proposals/p%2F1/reject");
  EXPECT_EQ(Body(reqs[1]), nlohmann::json({{"reason", "rejected_by_request"}}));
}

// Ids are trimmed before the "." and ".." check, so " .. " is refused as well. GetDaily and
// DeleteDaily use the label "memory id", and the proposal calls use "proposal_id". The final zero
// request count shows every refusal happens before the network.
TEST_F(OstrelBackendTest, IdsAreCheckedBeforeAnyRequest) {
  auto b = Make();
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {{"  ", "memory id is required"},
               {".", "memory id is invalid"},
               {" .. ", "memory id is invalid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = b->GetDaily(ctx_, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    auto del = b->DeleteDaily(ctx_, c.id);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().Message(), c.error);
  }
  auto commit = b->CommitConsolidationProposal(ctx_, " ");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Message(), "proposal_id is required");
  auto reject = b->RejectConsolidationProposal(ctx_, "..", "why");
  ASSERT_FALSE(reject);
  EXPECT_EQ(reject.error().Message(), "proposal_id is invalid");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// Me is a GET without a body and sends no Content-Type, though it still sends the bearer token.
// RunConsolidation with limit 0 sends 50 and trims " p1 ". The find() == 1 check pins "tenant_id"
// as the first key right after "{", so key order is part of the wire form and not only JSON
// equality.
TEST_F(OstrelBackendTest, HeadersContentTypeOnlyWithABody) {
  auto b = Make();
  ASSERT_TRUE(b->Me(ctx_));
  ASSERT_TRUE(b->RunConsolidation(ctx_, 0, " p1 "));
  ASSERT_TRUE(b->CommitConsolidationProposal(ctx_, "p1"));
  std::vector<testing::RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(Body(reqs[1]), nlohmann::json::parse(
                               R"({"tenant_id":"tenant_local","user_id":"orvello_desktop_user",
                                   "project_id":"p1","limit":50})"));
  EXPECT_EQ(reqs[1].body.find("\"tenant_id\""), 1u);
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));  // a POST without a body
}

// Each case makes the fake answer GET /v1/memories/m1 with the reply. The message must begin
// "<class text>: <code> <reason>". The ": <body>" part appears only when the body is not blank, as
// the 403 case with "  " shows. The 302 is not followed and counts as a misconfiguration. A 204
// with an empty body succeeds with "".
TEST_F(OstrelBackendTest, StatusClasses) {
  auto b = Make();
  struct Case {
    FakeReply reply;
    const Sentinel* cls;  // nullptr: success
    std::string detail;
  } cases[] = {
      {FakeReply::Text(401, "no"), &ErrOstrelAuth, "401 Unauthorized: no"},
      {FakeReply::Text(403, "  "), &ErrOstrelAuth, "403 Forbidden"},
      {FakeReply::Text(404, "gone"), &ErrOstrelMisconfigured, "404 Not Found: gone"},
      {FakeReply::Text(422, "bad"), &ErrOstrelMisconfigured, "422"},
      {FakeReply::Text(408, "slow"), &ErrOstrelRetryable, "408"},
      {FakeReply::Text(425, "early"), &ErrOstrelRetryable, "425"},
      {FakeReply::Text(429, "later"), &ErrOstrelRetryable, "429 Too Many Requests: later"},
      {FakeReply::Text(500, "boom"), &ErrOstrelRetryable, "500 Internal Server Error: boom"},
      {FakeReply::Text(503, "busy"), &ErrOstrelRetryable, "503"},
      {FakeReply::Redirect(302, "http://127.0.0.1:1/x"), &ErrOstrelMisconfigured, "302"},
      {FakeReply::Text(204, ""), nullptr, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.detail);
    fake_.Fault("GET", "/v1/memories/m1", c.reply);
    auto got = b->GetDaily(ctx_, "m1");
    if (c.cls == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.cls)) << got.error().Message();
    EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.cls->text) + ": " + c.detail));
    // Wrapping keeps the class.
    EXPECT_TRUE(Is(Wrap(got.error(), "outer"), *c.cls));
  }
}

// "dropped" declares a 1000-byte body but closes early, so the body cannot be read. "deadline"
// holds the response head for 5 s, past the 200 ms recall timeout that Me uses. Both are
// retryable, and so is a refused connection to port 1 on loopback.
TEST_F(OstrelBackendTest, TransportFailuresAreRetryable) {
  auto b = Make();
  struct Case {
    std::string name;
    FakeReply reply;
  } cases[] = {
      {"dropped", [] {
         FakeReply r = FakeReply::Json(200, std::string(1000, ' '));
         r.ending = FakeReply::Ending::kCloseEarly;
         return r;
       }()},
      {"deadline", [] {
         FakeReply r = FakeReply::Json(200, "{}");
         r.head_delay = 5s;
         return r;
       }()},
  };
  OstrelHTTPDailyBackendConfig cfg = Settings();
  cfg.timeout = 200ms;
  auto quick = Make(cfg);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Fault("GET", "/v1/me", c.reply);
    auto got = quick->Me(ctx_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrOstrelRetryable)) << got.error().Message();
  }
  OstrelHTTPDailyBackendConfig refused = Settings();
  refused.endpoint = "http://127.0.0.1:1";
  auto nowhere = Make(refused);
  auto got = nowhere->Me(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrOstrelRetryable));
}

// 2 << 20 is 2,097,152 bytes. The answer is cut to 1 << 20 = 1,048,576 bytes and still succeeds,
// so the cut raises no error.
TEST_F(OstrelBackendTest, AnswersAreCutAtOneMebibyte) {
  auto b = Make();
  fake_.Fault("GET", "/v1/memories/big", FakeReply::Json(200, std::string(2 << 20, 'x')));
  auto got = b->GetDaily(ctx_, "big");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1048576u);
}

// An empty 200 body decodes to an empty identity. "<html>" is not JSON and fails as misconfigured
// with the "decode me response: " prefix.
TEST_F(OstrelBackendTest, MeDecodesTheIdentity) {
  auto b = Make();
  auto me = b->Me(ctx_);
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->auth_mode, "bearer");
  EXPECT_THAT(me->allowed_agents, ElementsAre("orvello-desktop"));

  fake_.Fault("GET", "/v1/me", FakeReply::Json(200, ""));
  auto empty = b->Me(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tenant_id, "");

  fake_.Fault("GET", "/v1/me", FakeReply::Text(200, "<html>"));
  auto html = b->Me(ctx_);
  ASSERT_FALSE(html);
  EXPECT_TRUE(Is(html.error(), ErrOstrelMisconfigured));
  EXPECT_THAT(html.error().Message(), HasSubstr("decode me response: "));
}

// The inline token " inline " is trimmed and wins over the file. A blank inline token falls
// through to the file, whose "  file-token \n" is trimmed. A missing file or no source at all
// sends no Authorization header, yet the request still goes out. The `open` fake accepts any
// request, and `before` picks this case's request because the fake is shared across cases.
TEST_F(OstrelBackendTest, TokenSources) {
  TempDir dir;
  WriteFile(dir / "token", "  file-token \n");
  struct Case {
    std::string name;
    std::string inline_token;
    std::string file;
    std::string header;  // "" : no Authorization
  } cases[] = {
      {"inline wins", " inline ", dir / "token", "Bearer inline"},
      {"blank inline, file", "  ", dir / "token", "Bearer file-token"},
      {"missing file", "", dir / "absent", ""},
      {"nothing", "", "", ""},
  };
  FakeOstrelServer open;  // accepts any request
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstrelHTTPDailyBackendConfig cfg = Settings();
    cfg.endpoint = open.Endpoint();
    cfg.token = c.inline_token;
    cfg.token_file = c.file;
    auto b = Make(cfg);
    const size_t before = open.Requests().size();
    ASSERT_TRUE(b->Me(ctx_));
    testing::RecordedRequest r = open.Requests().at(before);
    EXPECT_EQ(r.Header("Authorization"), c.header);
    EXPECT_EQ(r.HasHeader("Authorization"), !c.header.empty());
  }

  // A folder cannot be read as the token file. The error is misconfigured, and the unchanged
  // request count shows nothing was sent.
  OstrelHTTPDailyBackendConfig cfg = Settings();
  cfg.endpoint = open.Endpoint();
  cfg.token = "";
  cfg.token_file = dir.path();  // a folder
  auto b = Make(cfg);
  const size_t before = open.Requests().size();
  auto me = b->Me(ctx_);
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), ErrOstrelMisconfigured));
  EXPECT_THAT(me.error().Message(), HasSubstr("read ostrel_token_file: "));
  EXPECT_EQ(open.Requests().size(), before);

  // A file that changes takes effect with the next request.
  WriteFile(dir / "token", "second");
  cfg.token_file = dir / "token";
  auto again = Make(cfg);
  ASSERT_TRUE(again->Me(ctx_));
  EXPECT_EQ(open.Requests().back().Header("Authorization"), "Bearer second");
}

// The redirect points at a second server. Its request count of zero shows the backend stopped at
// the 302.
TEST_F(OstrelBackendTest, TheTokenStaysHome) {
  // A redirect to another origin is not followed, so the token never reaches it.
  testing::FakeServer elsewhere;
  elsewhere.Reply("*", "/steal", FakeReply::Json(200, "{}"));
  auto b = Make();
  fake_.Fault("GET", "/v1/me", FakeReply::Redirect(302, elsewhere.URL("/steal")));
  auto me = b->Me(ctx_);
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(me.error(), ErrOstrelMisconfigured));
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  // A service that echoes the token does not put it into an error.
  fake_.Fault("GET", "/v1/memories/m", FakeReply::Text(400, "bad token secret-token here"));
  auto got = b->GetDaily(ctx_, "m");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("secret-token")));
  EXPECT_THAT(got.error().Message(), HasSubstr("400 Bad Request: bad token"));
}

// ---------------------------------------------------------------------------------------
// Recall

TEST_F(OstrelBackendTest, RecallRequestAndOverfetch) {
  // With top_k 3, overfetch is max(3, min(6, 12)) = 6. A blank message and an unsafe message are
  // both searched as "recent daily context". risk_level "low" and return_prompt_context true are
  // fixed parts of the recall body.
  OstrelHTTPDailyBackendConfig cfg = Settings();
  cfg.top_k = 3;
  auto b = Make(cfg);
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "   "}));
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "my password=hunter2"}));
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = " deploy notes "}));
  std::vector<testing::RecordedRequest> reqs = fake_.RequestsTo("/v1/memories/search");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(Body(reqs[0]), nlohmann::json::parse(R"({
      "tenant_id":"tenant_local","user_id":"orvello_desktop_user","agent_id":"orvello-desktop",
      "query":"recent daily context","domain":"coding","risk_level":"low","task_type":"chat",
      "top_k":3,"overfetch_k":6,"return_prompt_context":true})"));
  EXPECT_EQ(Body(reqs[1])["query"], "recent daily context");  // never sent: it fails the check
  EXPECT_EQ(Body(reqs[2])["query"], "deploy notes");

  struct Case {
    int64_t k;
    int64_t top_k;
    int64_t overfetch;
  } cases[] = {{0, 3, 6}, {7, 7, 12}, {20, 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    ASSERT_TRUE(b->SearchDaily(ctx_, "q", c.k));
    nlohmann::json body = Body(fake_.Requests().back());
    EXPECT_EQ(body["top_k"], c.top_k);
    EXPECT_EQ(body["overfetch_k"], c.overfetch);
  }
  // -1 counts as 3, giving max(3, min(6, 12)) = 6. For 6, min(12, 12) = 12.
  EXPECT_EQ(ConservativeOstrelOverfetchK(-1), 6);
  EXPECT_EQ(ConservativeOstrelOverfetchK(6), 12);
}

// The header "Relevant daily memories from Ostrel:\n" is 37 code points, and the cut cases below
// are sized against it.
TEST_F(OstrelBackendTest, RecallBlocks) {
  const std::string line120 = std::string(120 - 9, 'a');  // "- [m1] " + text + "\n" = 120
  const std::string line45 = std::string(45 - 9, 'b');
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> exclude;
    int64_t max_chars;
    std::optional<std::string> content;  // nullopt: no block
    std::vector<std::string> refs;
  } cases[] = {
      {"prompt context without exclusions",
       Admitted({{"m1", "one"}, {"m2", "two"}}, "  service text  "), {}, 3000,
       "Relevant daily memories from Ostrel:\nservice text", {"m1", "m2"}},
      {"an exclusion renders locally", Admitted({{"m1", "one"}, {"m2", " two "}}, "service text"),
       {" m1 ", " "}, 3000, "Relevant daily memories from Ostrel:\n- [m2] two", {"m2"}},
      {"no prompt context", Admitted({{"m1", "one"}, {"m2", "two"}}), {}, 3000,
       "Relevant daily memories from Ostrel:\n- [m1] one\n- [m2] two", {"m1", "m2"}},
      {"blank content dropped", Admitted({{"m1", "  "}, {"m2", "two"}}), {}, 3000,
       "Relevant daily memories from Ostrel:\n- [m2] two", {"m2"}},
      {"all blank", Admitted({{"m1", " "}}, "context"), {}, 3000, std::nullopt, {}},
      {"nothing admitted", Admitted({}, "context"), {}, 3000, std::nullopt, {}},
      {"first line does not fit", Admitted({{"m1", line120}, {"m2", "x"}}), {}, 100,
       "Relevant daily memories from Ostrel:", {"m1", "m2"}},
      {"header not counted, then cut", Admitted({{"m1", line45}}), {}, 50,
       std::string("Relevant daily memories from Ostrel:\n- [m1] bbbbbb").substr(0, 50), {"m1"}},
      {"code points, not bytes", Admitted({{"m1", "äöü"}}, "ääääääääää"), {}, 40,
       "Relevant daily memories from Ostrel:\näää", {"m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstrelHTTPDailyBackendConfig cfg = Settings();
    cfg.max_context_chars = c.max_chars;
    auto b = Make(cfg);
    fake_.SetSearchAnswer(c.answer);
    auto block = b->RecallDaily(ctx_, {.current_user_content = "q", .exclude_ids = c.exclude});
    ASSERT_TRUE(block) << block.error().Message();
    ASSERT_EQ(block->has_value(), c.content.has_value());
    if (!c.content) continue;
    EXPECT_EQ((*block)->content, *c.content);
    EXPECT_EQ((*block)->refs, c.refs);
    EXPECT_EQ((*block)->bytes, static_cast<int64_t>(c.content->size()));
  }
}

// Three 503s each answer success with no block. The third one opens the circuit, since the default
// threshold is 3. A fourth recall sends nothing, which the count of 3 requests shows. SearchDaily
// still goes out while the circuit is open and does not close it.
TEST_F(OstrelBackendTest, RecallCircuit) {
  auto b = Make();
  fake_.Fault("POST", "/v1/memories/search", FakeReply::Text(503, "busy"), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(b->CircuitOpen()) << i;
    auto r = b->RecallDaily(ctx_, {.current_user_content = "q"});
    ASSERT_TRUE(r);  // a retryable failure: no block, no error
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(b->CircuitOpen());
  EXPECT_THAT(b->LastError(), StartsWith("ostrel request failed and can be retried: 503"));
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "q"}));
  EXPECT_EQ(fake_.Requests().size(), 3u);  // the 4th recall sent nothing

  // Search and the other operations go on regardless.
  ASSERT_TRUE(b->SearchDaily(ctx_, "q", 0));
  EXPECT_TRUE(b->CircuitOpen());

  // After 60 s the cooldown is over, but the failure count was not reset. One more 500 therefore
  // reopens the circuit at once, with a new cooldown until 120 s.
  clock_.Advance(60s);  // half-open: one more failure reopens at once
  EXPECT_FALSE(b->CircuitOpen());
  fake_.Fault("POST", "/v1/memories/search", FakeReply::Text(500, "again"));
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "q"}));
  EXPECT_TRUE(b->CircuitOpen());

  // 61 s later the cooldown has passed. The successful recall resets both the failure count and
  // LastError, so two new failures stay below the threshold.
  clock_.Advance(61s);
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "q"}));
  EXPECT_FALSE(b->CircuitOpen());
  EXPECT_EQ(b->LastError(), "");
  // Closed again: two failures leave it closed.
  fake_.Fault("POST", "/v1/memories/search", FakeReply::Text(503, "busy"), 2);
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "q"}));
  ASSERT_TRUE(b->RecallDaily(ctx_, {.current_user_content = "q"}));
  EXPECT_FALSE(b->CircuitOpen());
}

// Unlike Me, an empty 200 body fails to decode for search, and so does a JSON array. Each failure
// is returned and recorded in LastError. Two rounds make eight non-retryable failures, and the
// circuit stays closed, so these do not count toward it.
TEST_F(OstrelBackendTest, RecallErrorsThatAreNotRetryable) {
  auto b = Make();
  struct Case {
    FakeReply reply;
    const Sentinel* cls;
    std::string text;
  } cases[] = {
      {FakeReply::Text(401, "who"), &ErrOstrelAuth, "401"},
      {FakeReply::Text(404, "nope"), &ErrOstrelMisconfigured, "404"},
      {FakeReply::Json(200, ""), &ErrOstrelMisconfigured, "decode search response: "},
      {FakeReply::Json(200, "[1]"), &ErrOstrelMisconfigured, "decode search response: "},
  };
  for (int round = 0; round < 2; ++round) {
    for (Case& c : cases) {
      SCOPED_TRACE(c.text);
      fake_.Fault("POST", "/v1/memories/search", c.reply);
      auto r = b->RecallDaily(ctx_, {.current_user_content = "q"});
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.cls));
      EXPECT_THAT(b->LastError(), HasSubstr(c.text));
      EXPECT_FALSE(b->CircuitOpen());
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writes

class OstrelOutboxTest : public OstrelBackendTest {
 protected:
  std::shared_ptr<OstrelHTTPDailyBackend> WithOutbox() {
    OstrelHTTPDailyBackendConfig cfg = Settings();
    cfg.outbox_dir = dir_ / "outbox";
    return Make(cfg);
  }
  // The timestamp has half a second, which appears as "08:00:00.5Z" in the job's created_at.
  static DailyWriteRequest Turn(std::string user, std::string assistant) {
    DailyWriteRequest r;
    r.user_content = std::move(user);
    r.assistant_content = std::move(assistant);
    r.session_id = "s1";
    r.turn_id = "t1";
    r.channel = "desktop";
    r.workspace = "/w";
    r.now = Date(2024, 5, 1, 8, 0, 0, 500000000);
    return r;
  }
  TempDir dir_;
};

// Without an outbox, WriteDaily succeeds with no results. With an outbox, two candidates still
// make one job and one result. Writing the same turn again answers duplicate, and pending stays at
// 1.
TEST_F(OstrelOutboxTest, WriteDailyQueuesOneJobPerTurn) {
  auto none = Make();
  auto nothing = none->WriteDaily(ctx_, Turn("hello", "world"));
  ASSERT_TRUE(nothing);
  EXPECT_THAT(*nothing, IsEmpty());

  auto b = WithOutbox();
  DailyWriteRequest turn = Turn("hello", "world");
  turn.candidates.push_back({.kind = "daily", .text = "a"});
  turn.candidates.push_back({.kind = "daily", .text = "b"});
  auto first = b->WriteDaily(ctx_, turn);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].duplicate);
  auto second = b->WriteDaily(ctx_, turn);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE((*second)[0].duplicate);
  auto counts = b->OutboxStore()->Counts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->pending, 1);
  EXPECT_EQ(fake_.Requests().size(), 0u);  // the turn never waits for the network
}

// Both the user text and the assistant text are checked. A job built directly with
// NewDailyOutboxJob skips WriteDaily's check, so SendDailyAdd refuses it on its own. AddDailyText
// and SearchDaily fail with a fixed message, and no request reaches the fake.
TEST_F(OstrelOutboxTest, UnsafeTurnsAreNeitherQueuedNorSent) {
  auto b = WithOutbox();
  for (DailyWriteRequest turn : {Turn("my password=hunter2", "ok"), Turn("hi", "password=hunter2")}) {
    auto r = b->WriteDaily(ctx_, turn);
    ASSERT_TRUE(r);
    EXPECT_THAT(*r, IsEmpty());
  }
  auto counts = b->OutboxStore()->Counts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->pending, 0);

  // A job that got into the folder some other way is refused as misconfigured, unsent.
  DailyOutboxJob job = NewDailyOutboxJob(Turn("password=hunter2", ""));
  auto sent = b->SendDailyAdd(ctx_, job);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrOstrelMisconfigured));
  auto add = b->AddDailyText(ctx_, "token: password=hunter2", {});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Message(), "memory text is unsafe");
  auto search = b->SearchDaily(ctx_, "password=hunter2", 0);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().Message(), "memory text is unsafe");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

// Jobs can be sent by a backend without an outbox. Messages are trimmed. Metadata keys are
// trimmed, and a blank key is dropped. Each metadata value is JSON text embedded as a JSON value,
// so the string "cli" replaces the turn's "desktop" channel and "extra" becomes a nested object.
TEST_F(OstrelOutboxTest, AddBodyGolden) {
  auto b = Make();
  DailyWriteRequest turn = Turn("hello", "world");
  turn.candidates.push_back({.kind = "daily", .text = "a"});
  DailyOutboxJob job = NewDailyOutboxJob(turn);
  job.user_message = " hello ";
  job.assistant_message = "\n world ";
  job.source_metadata[" channel "] = R"("cli")";
  job.source_metadata["  "] = "1";
  job.source_metadata["extra"] = R"({"n":[1,2]})";
  auto sent = b->SendDailyAdd(ctx_, job);
  ASSERT_TRUE(sent) << sent.error().Message();
  std::vector<testing::RecordedRequest> adds = fake_.RequestsTo("/v1/memories/add");
  ASSERT_EQ(adds.size(), 1u);
  // The job id is "daily_" followed by the key's first 16 hex digits. candidate_count counts the
  // one candidate. scenario_id is the session.
  EXPECT_EQ(Body(adds[0]), nlohmann::json::parse(R"({
    "tenant_id":"tenant_local","user_id":"orvello_desktop_user","agent_id":"orvello-desktop",
    "messages":["hello","world"],"event_type":"message","domain":"coding","risk_level":"low",
    "scenario_id":"s1",
    "idempotency_key":"sha256:0742920428fe2e2baeab3900bd2b7fb62e3ee02077d9105072874d9697f10209",
    "source_metadata":{"orvello_job_id":"daily_0742920428fe2e2b","session_id":"s1",
      "turn_id":"t1","channel":"cli","workspace":"/w","candidate_count":1,
      "created_at":"2024-05-01T08:00:00.5Z","extra":{"n":[1,2]}}})"));
  EXPECT_EQ(adds[0].body.find("\"tenant_id\""), 1u);

  // A blank user text and an empty assistant text leave only the placeholder message.
  DailyOutboxJob empty = NewDailyOutboxJob(Turn("  ", ""));
  ASSERT_TRUE(b->SendDailyAdd(ctx_, empty));
  EXPECT_EQ(Body(fake_.Requests().back())["messages"],
            nlohmann::json::array({"empty daily memory evidence"}));
}

// "42" is a JSON number, not a text, so session_id is sent as "". " t9 " is trimmed, "other" is
// not taken, and no scenario_id is sent. candidate_count is 0 and a key is still derived. The fake
// answers decision mem_1, and raw keeps the answer's bytes.
TEST_F(OstrelOutboxTest, AddDailyTextTakesOnlyTextMetadata) {
  auto b = Make();
  types::JsonMap meta = {{"session_id", "42"},
                         {"turn_id", R"(" t9 ")"},
                         {"workspace", R"("/w")"},
                         {"other", R"("x")"}};
  auto r = b->AddDailyText(ctx_, "  remember the deploy  ", meta);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->decisions.size(), 1u);
  EXPECT_EQ(r->decisions[0].memory_id, "mem_1");
  EXPECT_TRUE(r->decisions[0].content_stored);
  EXPECT_THAT(r->raw, StartsWith("{\"decisions\""));
  nlohmann::json body = Body(fake_.Requests().back());
  EXPECT_FALSE(body.contains("scenario_id"));
  EXPECT_EQ(body["messages"], nlohmann::json::array({"remember the deploy"}));
  EXPECT_EQ(body["source_metadata"]["session_id"], "");
  EXPECT_EQ(body["source_metadata"]["turn_id"], "t9");
  EXPECT_EQ(body["source_metadata"]["workspace"], "/w");
  EXPECT_FALSE(body["source_metadata"].contains("other"));
  EXPECT_EQ(body["source_metadata"]["candidate_count"], 0);
  EXPECT_THAT(body["idempotency_key"].get<std::string>(), StartsWith("sha256:"));

  auto blank = b->AddDailyText(ctx_, "  ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "text is required");

  // A 200 answer that is not JSON still succeeds, with no decisions and the bytes kept in raw.
  fake_.Fault("POST", "/v1/memories/add", FakeReply::Text(200, "not json"));
  auto odd = b->AddDailyText(ctx_, "x", {});
  ASSERT_TRUE(odd);
  EXPECT_THAT(odd->decisions, IsEmpty());
  EXPECT_EQ(odd->raw, "not json");
}

TEST_F(OstrelOutboxTest, OutboxEndToEnd) {
  // The clock is set an hour after Turn's timestamp, so queued jobs are due at once.
  clock_.Set(Date(2024, 5, 1, 9, 0, 0));  // the turns below are due
  auto b = WithOutbox();
  auto queued = b->WriteDaily(ctx_, Turn("hello", "world"));
  ASSERT_TRUE(queued);
  std::unique_ptr<DailyOutboxWorker> worker = b->NewOutboxWorker({});
  ASSERT_NE(worker, nullptr);
  // The worker is built with an empty config, and poll_interval reads 5 s. RunOnce answers true
  // when it sent a job. The key equals the one in AddBodyGolden for the same turn.
  EXPECT_EQ(worker->Config().poll_interval, 5s);
  auto sent = worker->RunOnce(ctx_);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(*sent);
  std::vector<testing::FakeOstrelAdd> adds = fake_.Adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].idempotency_key,
            "sha256:0742920428fe2e2baeab3900bd2b7fb62e3ee02077d9105072874d9697f10209");
  DailyOutboxStatus status = worker->Status(ctx_);
  EXPECT_EQ(status.done, 1);
  EXPECT_EQ(status.pending, 0);

  // A 401 pauses the worker; the job waits.
  ASSERT_TRUE(b->WriteDaily(ctx_, Turn("second", "turn")));
  // A 401 is an auth failure. The worker pauses and the job stays pending. The worker's last error
  // has the auth prefix and not the token.
  fake_.Fault("POST", "/v1/memories/add", FakeReply::Text(401, "expired"));
  ASSERT_TRUE(worker->RunOnce(ctx_));
  status = worker->Status(ctx_);
  EXPECT_TRUE(status.paused);
  EXPECT_EQ(status.pending, 1);
  EXPECT_THAT(status.last_error, StartsWith("ostrel authentication failed: 401"));
  EXPECT_THAT(status.last_error, Not(HasSubstr("secret-token")));

  // A misconfiguration fails the job for good.
  ASSERT_TRUE(b->WriteDaily(ctx_, Turn("third", "turn")));
  // Resume clears the pause, and the 2 minutes advanced let the delayed job run again. The two 422
  // answers fail both the held "second" job and the "third" one for good, so none stays pending.
  worker->Resume();
  clock_.Advance(2min);
  fake_.Fault("POST", "/v1/memories/add", FakeReply::Text(422, "bad"), 2);
  ASSERT_TRUE(worker->RunOnce(ctx_));
  ASSERT_TRUE(worker->RunOnce(ctx_));
  status = worker->Status(ctx_);
  EXPECT_EQ(status.failed, 2);
  EXPECT_EQ(status.pending, 0);
}

TEST_F(OstrelOutboxTest, TheServiceHandsOutTheClientAndItsWorker) {
  // Without an Ostrel backend, the service hands out no backend and no worker. Importing fails
  // with a fixed message.
  auto store = std::make_shared<Store>(dir_ / "memory", "default", &clock_);
  ASSERT_TRUE(store->Init(ctx_));
  std::shared_ptr<Service> svc = NewService(store, Config{});
  EXPECT_EQ(svc->GetOstrelHTTPDailyBackend(), nullptr);
  EXPECT_EQ(svc->NewDailyOutboxWorker({}), nullptr);
  DailyImportOutcome local = svc->ImportLocalDailyToOstrel(ctx_);
  ASSERT_TRUE(local.error);
  EXPECT_EQ(local.error->Message(), "ostrel daily backend is not configured");

  std::shared_ptr<OstrelHTTPDailyBackend> backend = WithOutbox();
  // After SetDailyBackend, the service returns the same backend. Its worker has done_max 1000 and
  // backoff_max 60 s. Importing an empty local store succeeds having scanned nothing.
  svc->SetDailyBackend(backend);
  EXPECT_EQ(svc->GetOstrelHTTPDailyBackend(), backend);
  std::unique_ptr<DailyOutboxWorker> worker = svc->NewDailyOutboxWorker({});
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->Config().done_max, 1000);
  EXPECT_EQ(worker->Config().backoff_max, 60s);
  DailyImportOutcome empty = svc->ImportLocalDailyToOstrel(ctx_);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.result.scanned, 0);
}

TEST_F(OstrelBackendTest, NoOutboxNoWorker) {
  auto b = Make();
  EXPECT_EQ(b->NewOutboxWorker({}), nullptr);
}

// ---------------------------------------------------------------------------------------
// The tools' other operations

TEST_F(OstrelBackendTest, SearchMapsTheAnswer) {
  // memory_id maps to id. superseded_by has no field in the result. The query is trimmed before it
  // is sent. A non-JSON 200 answer is a decode error for search.
  auto b = Make();
  fake_.SetSearchAnswer(R"({"trace_id":"tr","prompt_context":"pc",
    "admitted":[{"memory_id":"m1","engine_memory_id":"e1","content":"c","allowed_effect":"inform",
      "score":0.25,"memory_type":"episodic","reason":"r","status":"active","temporal_role":"past",
      "superseded_by":"m0"}],
    "blocked":[{"memory_id":"m2","engine_memory_id":"e2","reason":"risk","score":0.5}]})");
  auto r = b->SearchDaily(ctx_, " deploy ", 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->trace_id, "tr");
  EXPECT_EQ(r->prompt_context, "pc");
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(r->results[0].id, "m1");
  EXPECT_EQ(r->results[0].engine_memory_id, "e1");
  EXPECT_EQ(r->results[0].score, 0.25);
  EXPECT_EQ(r->results[0].temporal_role, "past");
  ASSERT_EQ(r->blocked.size(), 1u);
  EXPECT_EQ(r->blocked[0].reason, "risk");
  EXPECT_EQ(Body(fake_.Requests().back())["query"], "deploy");

  auto blank = b->SearchDaily(ctx_, " ", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "query is required");
  fake_.Fault("POST", "/v1/memories/search", FakeReply::Text(200, "oops"));
  auto bad = b->SearchDaily(ctx_, "q", 0);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("decode search response: "));
}

// A trimmed status goes first in the query, before tenant_id and user_id. A blank status leaves
// the key out entirely.
TEST_F(OstrelBackendTest, ProposalsQueryOrder) {
  auto b = Make();
  ASSERT_TRUE(b->ListConsolidationProposals(ctx_, " proposed "));
  ASSERT_TRUE(b->ListConsolidationProposals(ctx_, " "));
  std::vector<testing::RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target,
            "/memory/v1/consolidation/proposals?status=proposed&tenant_id=tenant_local&user_id="
            "orvello_desktop_user");
  EXPECT_EQ(reqs[1].query, "tenant_id=tenant_local&user_id=orvello_desktop_user");
}

// Both invalid requests are refused before any request is made.
TEST_F(OstrelBackendTest, OutcomeReports) {
  auto b = Make();
  struct Invalid {
    DailyOutcomeReportRequest req;
    std::string error;
  } invalid[] = {
      {{.outcome = "  ", .admitted_memory_ids = {"m1"}}, "outcome is required"},
      {{.outcome = "success"}, "admitted_memory_ids or attributions are required"},
  };
  for (const Invalid& c : invalid) {
    auto r = b->ReportOutcome(ctx_, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(fake_.Requests().size(), 0u);

  // Blank ids pass validation and send no key.
  ASSERT_TRUE(b->ReportOutcome(ctx_, {.outcome = "partial", .admitted_memory_ids = {" ", ""}}));
  nlohmann::json blank = Body(fake_.Requests().back());
  EXPECT_FALSE(blank.contains("admitted_memory_ids"));

  // Ids are trimmed and duplicates dropped: " m1 " and "M1" both count as m1, and " " is dropped.
  // Attribution fields are trimmed. The metadata text "1" is sent as the number 1, and empty
  // optional fields are left out. agent_id comes from the settings. The fake answers outcome_1
  // with two utility updates.
  DailyOutcomeReportRequest req;
  req.task_id = " task ";
  req.outcome = " success ";
  req.admitted_memory_ids = {" m1 ", "M1", "m2", " "};
  req.attributions.push_back({.memory_id = " m1 ",
                              .effect = " helpful ",
                              .evidence_type = "test_result",
                              .confidence = 0.9,
                              .metadata = {{"k", "1"}}});
  auto r = b->ReportOutcome(ctx_, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcome_id, "outcome_1");
  ASSERT_EQ(r->utility_updates.size(), 2u);
  EXPECT_EQ(r->utility_updates[0].after, 0.75);
  EXPECT_EQ(Body(fake_.Requests().back()), nlohmann::json::parse(R"({
    "tenant_id":"tenant_local","user_id":"orvello_desktop_user","task_id":"task",
    "agent_id":"orvello-desktop","outcome":"success","admitted_memory_ids":["m1","m2"],
    "attributions":[{"memory_id":"m1","effect":"helpful","evidence_type":"test_result",
      "confidence":0.9,"metadata":{"k":1}}]})"));
}

// The fake stores the added text as mem_1, and GetDaily trims the id. After the delete, GetDaily
// gets a 404, which counts as a misconfiguration.
TEST_F(OstrelBackendTest, DeleteAndGet) {
  auto b = Make();
  ASSERT_TRUE(b->AddDailyText(ctx_, "remember", {}));
  auto got = b->GetDaily(ctx_, " mem_1 ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, HasSubstr("\"remember\""));
  auto del = b->DeleteDaily(ctx_, "mem_1");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->memory_id, "mem_1");
  EXPECT_TRUE(del->deleted);
  EXPECT_THAT(del->raw, HasSubstr("\"deleted\":true"));
  auto missing = b->GetDaily(ctx_, "mem_1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrOstrelMisconfigured));
}

}  // namespace
}  // namespace orvello::longmemory
