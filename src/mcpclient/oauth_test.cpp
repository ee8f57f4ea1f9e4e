// The authorisation flow against a fake authorisation server on the fake MCP server's port.
#include "mcpclient/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/log.h"
#include "mcpclient/manager.h"
#include "mcpclient/peers_test_support.h"
#include "mcpclient/secret_store.h"
#include "mcpclient/stored_handler.h"
#include "testing/fake_mcp.h"
#include "version/version.h"

namespace orvello::mcpclient {
namespace {

using testing::FakeMCPServer;
using testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// Connection refused once the flow has closed its loopback receiver.
bool Listening(const std::string& redirect_url) {
  // Any HTTP answer, even an error status, counts as listening. Only a transport failure such as a
  // refused connection answers false. The five-second timeout keeps a hung receiver from stalling
  // the test.
  net::Client client;
  auto req = net::NewRequest("GET", redirect_url);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  return client.Do(ctx, std::move(*req)).has_value();
}

// A fake MCP server whose port also serves the resource metadata, the authorisation server
// metadata and the authorisation server's endpoints. What they answer is set per test.
struct OAuthFake {
  OAuthFake() {
    base_ = mcp_.Server().URL("");  // "http://127.0.0.1:<port>"
    prm_ = nlohmann::json{{"resource", mcp_.URL()},
                          {"authorization_servers", {base_}},
                          {"scopes_supported", {"mcp:tools"}}}
               .dump();
    // The issuer equals base_, and every endpoint lives on the same port. Tests change single
    // fields to break the issuer or endpoint checks.
    asm_ = nlohmann::json{{"issuer", base_},
                          {"authorization_endpoint", base_ + "/authorize"},
                          {"token_endpoint", base_ + "/token"},
                          {"registration_endpoint", base_ + "/register"},
                          {"code_challenge_methods_supported", {"S256"}}}
               .dump();
    testing::FakeServer& s = mcp_.Server();
    // Serves the resource metadata at the well-known path with the /mcp suffix appended. An empty
    // prm_ answers 404, which the "no resource metadata" case uses.
    s.Route("GET", "/.well-known/oauth-protected-resource/mcp", [this](const auto&) {
      std::lock_guard lock(mu_);
      return prm_.empty() ? FakeReply::Text(404, "") : FakeReply::Json(200, prm_);
    });
    s.Route("GET", "/.well-known/oauth-authorization-server",
            [this](const auto&) {
              std::lock_guard lock(mu_);
              return FakeReply::Json(200, asm_);
            });
    s.Route("POST", "/register",
            [this](const auto&) {
              std::lock_guard lock(mu_);
              return FakeReply::Json(register_status_, register_body_);
            });
    // Answers at once with a 302 to the client's redirect_uri, carrying code-1 and the state it
    // was given, so the browser lands on the flow's receiver. The query is rebuilt as a target so
    // QueryParam can read it.
    s.Route("GET", "/authorize", [](const testing::RecordedRequest& r) {
      std::string target = "/authorize?" + r.query;
      return FakeReply::Redirect(302,
                                 peers::QueryParam(target, "redirect_uri") +
                                     "?code=code-1&state=" + peers::QueryParam(target, "state"));
    });
    s.Route("POST", "/token",
            [this](const auto&) {
              std::lock_guard lock(mu_);
              return FakeReply::Json(token_status_, token_body_);
            });
  }

  // Queues one reply for the next initialize: the given status with challenge_ as
  // WWW-Authenticate, or a bare "Bearer" when challenge_ is empty.
  void RefuseFirst(int status = 401) {
    mcp_.PushReply("initialize",
                   FakeReply::Text(status, "")
                       .Header("WWW-Authenticate", challenge_.empty() ? "Bearer" : challenge_));
  }

  std::string ChallengeWithMetadata() const {
    return R"(Bearer realm="mcp", resource_metadata=")" + base_ +
           R"(/.well-known/oauth-protected-resource/mcp")";
  }

  // browser_ is mutable because this const method hands it to the manager, and Open records each
  // page.
  Manager Make() const {
    config::MCPConfig cfg{.enabled = true,
                          .servers = {{"srv",
                                       {.enabled = true,
                                        .display_name = "Fake",
                                        .transport = "streamable_http",
                                        .url = mcp_.URL(),
                                        .permissions = {.read = true, .write = true}}}},
                          .allow_local_endpoints = true};
    return NewManager(cfg, store_, ManagerOptions{.open_browser = [this](std::string_view url) {
                        return browser_.Open(url);
                      }});
  }

  // Answers the first recorded request with this method and path, or none.
  std::optional<testing::RecordedRequest> Find(const std::string& method,
                                               const std::string& path) const {
    for (const auto& r : mcp_.Requests()) {
      if (r.method == method && r.path == path) return r;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  // The file is only created when a token is saved. That is why failing tests check that it does
  // not exist.
  std::shared_ptr<SecretStore> store_ =
      std::make_shared<SecretStore>(dir_.Path("cfg/mcp-secrets.json"));
  mutable peers::TestBrowser browser_;
  std::string base_;
  std::string challenge_;
  std::string prm_, asm_;
  int register_status_ = 201;
  std::string register_body_ = R"({"client_id":"client-1","redirect_uris":[]})";
  int token_status_ = 200;
  std::string token_body_ = R"({"access_token":"tok-1","token_type":"bearer","expires_in":3600})";
  // The answers above are read by the server's handlers under mu_ and changed by tests under it.
  // The server is the last member, so it stops before any of them goes away.
  std::mutex mu_;
  FakeMCPServer mcp_;
};

// Exposes the fake's members directly to the TEST_F bodies.
class OAuthFlowTest : public ::testing::Test, public OAuthFake {};

TEST_F(OAuthFlowTest, RefusalRunsTheFlowAndSavesTheToken) {
  // A fixed clock makes the saved expiry exact.
  FakeClock clock(Date(2026, 1, 1));
  ScopedProcessClock use_clock(clock);
  log::CaptureForTest logs;
  challenge_ = ChallengeWithMetadata();
  RefuseFirst();
  Manager m = Make();
  Status connected = m.ConnectServer(Background(), "srv");
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_EQ(m.Statuses().at(0).status, "connected");

  auto reg = Find("POST", "/register");
  ASSERT_TRUE(reg);
  ASSERT_EQ(browser_.Opened().size(), 1u);
  std::string url = browser_.Opened()[0];
  std::string redirect = peers::QueryParam(url, "redirect_uri");
  // The redirect is a loopback callback on a port chosen at run time.
  EXPECT_THAT(redirect, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));
  // The registration body must match field for field, with the redirect taken from the opened URL
  // and software_version from version::Get().
  EXPECT_EQ(*json::Parse(reg->body),
            (nlohmann::json{{"client_name", "Orvello"},
                            {"redirect_uris", {redirect}},
                            {"token_endpoint_auth_method", "none"},
                            {"grant_types", {"authorization_code", "refresh_token"}},
                            {"response_types", {"code"}},
                            {"scope", "mcp:connect"},
                            {"software_version", version::Get()}}));

  EXPECT_TRUE(url.starts_with(base_ + "/authorize?"));
  EXPECT_EQ(peers::QueryParam(url, "response_type"), "code");
  EXPECT_EQ(peers::QueryParam(url, "client_id"), "client-1");
  EXPECT_EQ(peers::QueryParam(url, "code_challenge_method"), "S256");
  EXPECT_EQ(peers::QueryParam(url, "resource"), mcp_.URL());
  EXPECT_EQ(peers::QueryParam(url, "scope"), "mcp:tools");
  // 43 characters is the unpadded base64url length of 32 bytes (256 bits / 6 = 42.7, rounded up).
  EXPECT_EQ(peers::QueryParam(url, "state").size(), 43u);

  auto token_req = Find("POST", "/token");
  ASSERT_TRUE(token_req);
  // The "/?" prefix lets QueryParam read the form body as a URL query.
  std::string form = "/?" + token_req->body;
  std::string verifier = peers::QueryParam(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  // Ties the two requests together: the challenge sent to /authorize must be the S256 of the
  // verifier later sent to /token.
  EXPECT_EQ(peers::QueryParam(url, "code_challenge"), Base64URLEncode(Sha256(verifier)));
  EXPECT_EQ(peers::QueryParam(form, "grant_type"), "authorization_code");
  EXPECT_EQ(peers::QueryParam(form, "code"), "code-1");
  EXPECT_EQ(peers::QueryParam(form, "redirect_uri"), redirect);
  EXPECT_EQ(peers::QueryParam(form, "client_id"), "client-1");
  EXPECT_EQ(peers::QueryParam(form, "resource"), mcp_.URL());
  EXPECT_EQ(token_req->Header("Content-Type"), "application/x-www-form-urlencoded");

  // The refused initialize was repeated with the token, and so is every request after it.
  auto reqs = mcp_.Requests();
  // Collects Authorization headers of /mcp requests in order. The first, the refused initialize,
  // has none, and every later one carries the new token.
  std::vector<std::string> mcp_auth;
  for (const auto& r : reqs) {
    if (r.path == "/mcp") mcp_auth.push_back(r.Header("Authorization"));
  }
  ASSERT_GE(mcp_auth.size(), 4u);
  EXPECT_EQ(mcp_auth[0], "");
  for (size_t i = 1; i < mcp_auth.size(); ++i) EXPECT_EQ(mcp_auth[i], "Bearer tok-1");

  auto saved = store_->Token("srv");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->access_token, "tok-1");
  EXPECT_EQ((*saved)->token_type, "bearer");
  EXPECT_EQ((*saved)->expiry, Date(2026, 1, 1, 1));
  EXPECT_EQ(browser_.Pages(),
            std::vector<std::string>{"Orvello connected to Fake. You can close this window."});
  // The loopback receiver must be closed once the flow ends.
  EXPECT_FALSE(Listening(redirect));
  for (const auto& rec : logs.Records()) EXPECT_THAT(rec.Line(), Not(HasSubstr("tok-1")));
  m.Close();

  // A new manager uses the stored token without a browser.
  Manager again = Make();
  ASSERT_TRUE(again.ConnectServer(Background(), "srv"));
  EXPECT_EQ(browser_.Opened().size(), 1u);
  EXPECT_EQ(mcp_.Requests().back().Header("Authorization"), "Bearer tok-1");
  again.Close();
}

// Each case gets a fresh fake. An empty error means the flow must succeed and save tok-1.
// browser_opened says whether the flow got as far as opening the page.
TEST(OAuthFlow, FailedFlowsSaveNothing) {
  struct Case {
    std::string label;
    std::function<void(OAuthFake&)> setup;
    std::string error;  // "" when the flow succeeds
    bool browser_opened;
  } cases[] = {
      {"broken challenge: the well-known address still serves",
       [](OAuthFake& t) { t.challenge_ = R"(Bearer realm="x, resource_metadata=)"; }, "", true},
      {"no resource metadata: the server's origin is the authorization server",
       [](OAuthFake& t) { t.prm_.clear(); }, "", true},
      {"metadata not JSON", [](OAuthFake& t) { t.prm_ = "<html>"; },
       "oauth: protected resource metadata: invalid character '<' looking for beginning of value",
       false},
      {"foreign resource",
       [](OAuthFake& t) {
         // The resource is on another origin, so the same-origin check refuses it before any
         // authorisation server is asked.
         t.prm_ = R"({"resource":"https://elsewhere.example/mcp","authorization_servers":[")" +
                  t.base_ + "\"]}";
       },
       "oauth: protected resource metadata names the resource \"https://elsewhere.example/mcp\", "
       "not this server",
       false},
      {"public plain-http endpoint",
       [](OAuthFake& t) {
         // The endpoint is plain http on a public host, which the URL check refuses even with
         // local endpoints allowed.
         auto m = *json::Parse(t.asm_);
         m["authorization_endpoint"] = "http://auth.example.com/authorize";
         t.asm_ = m.dump();
       },
       "oauth: authorization url \"http://auth.example.com/authorize\" is not trusted: public "
       "endpoints must use https",
       false},
      {"another issuer",
       [](OAuthFake& t) {
         auto m = *json::Parse(t.asm_);
         m["issuer"] = "https://issuer.example";
         t.asm_ = m.dump();
       },
       "oauth: authorization server metadata names the issuer \"https://issuer.example\"", false},
      {"registration refused",
       [](OAuthFake& t) {
         t.register_status_ = 400;
         t.register_body_ = R"({"error":"invalid_client_metadata","error_description":"no"})";
       },
       "oauth: register client: HTTP 400 Bad Request: invalid_client_metadata: no", false},
      {"token refused",
       [](OAuthFake& t) {
         t.token_status_ = 400;
         t.token_body_ = R"({"error":"invalid_grant","error_description":"code used"})";
       },
       "oauth: exchange code: HTTP 400 Bad Request: invalid_grant: code used", true},
      {"token response without a token",
       [](OAuthFake& t) { t.token_body_ = R"({"token_type":"bearer"})"; },
       "mcp server \"srv\" authorization did not return a token", true},
      {"wrong state",
       [](OAuthFake& t) {
         // Cuts at "&state=", which relies on /authorize putting the state after the code.
         t.browser_.rewrite = [](std::string loc) {
           return loc.substr(0, loc.find("&state=")) + "&state=forged";
         };
       },
       "oauth: the authorization state does not match", true},
      {"refused by the user",
       [](OAuthFake& t) {
         // Keeps the callback address and swaps in an error query. "+" decodes to a space, giving
         // "not today" in the message.
         t.browser_.rewrite = [](std::string loc) {
           std::string callback = loc.substr(0, loc.find("?code="));
           return callback + "?error=access_denied&error_description=not+today";
         };
       },
       "oauth: authorization refused: access_denied: not today", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OAuthFake t;
    t.challenge_ = t.ChallengeWithMetadata();
    {
      // The server is already running and its handlers read these fields under mu_, so setup takes
      // the same lock.
      std::lock_guard lock(t.mu_);
      c.setup(t);
    }
    t.RefuseFirst();
    Manager m = t.Make();
    Status st = m.ConnectServer(Background(), "srv");
    EXPECT_EQ(t.browser_.Opened().size(), c.browser_opened ? 1u : 0u);
    if (c.browser_opened) {
      // Even a failed flow must close its receiver.
      EXPECT_FALSE(Listening(peers::QueryParam(t.browser_.Opened()[0], "redirect_uri")));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ((*t.store_->Token("srv"))->access_token, "tok-1");
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
      // Failures reach the caller wrapped by the initialize step and the authorize step, and never
      // contain the token or the code.
      EXPECT_THAT(st.error().Message(), ::testing::StartsWith("initialize: authorize: "));
      EXPECT_THAT(st.error().Message(), Not(HasSubstr("tok-1")));
      EXPECT_THAT(st.error().Message(), Not(HasSubstr("code-1")));
      EXPECT_TRUE(IsAuthError(st.error()));
      EXPECT_EQ(m.Statuses().at(0).status, "auth_required");
      EXPECT_FALSE(std::filesystem::exists(t.store_->Path()));
    }
    m.Close();
  }
}

TEST_F(OAuthFlowTest, NoCallbackBeforeTheContextEnds) {
  challenge_ = ChallengeWithMetadata();
  RefuseFirst();
  browser_.ignore = true;
  Manager m = Make();
  auto [ctx, cancel] = WithCancel(Background());
  OneShot<Status> done;
  // The context is copied into the thread. The jthread joins when the test returns, after done has
  // been set.
  std::jthread connect([&, ctx = ctx] { done.Set(m.ConnectServer(ctx, "srv")); });
  // The flow waits for the browser; ending the context ends it.
  ASSERT_TRUE(browser_.first_open.Wait(Background()));
  // Ending the context while the flow waits for the browser must end the flow with kCanceled and
  // close the receiver.
  cancel();
  auto st = done.Wait(Background());
  ASSERT_FALSE(*st);
  EXPECT_TRUE(Is(st->error(), kCanceled)) << st->error().Message();
  EXPECT_EQ(m.Statuses().at(0).status, "auth_required");
  EXPECT_FALSE(Listening(peers::QueryParam(browser_.Opened()[0], "redirect_uri")));
  EXPECT_FALSE(std::filesystem::exists(store_->Path()));
}

// A 403 starts the flow when it has no challenge or a plain bearer challenge. An
// insufficient_scope challenge fails at once without opening the browser.
TEST(OAuthFlow, ForbiddenAsChallenge) {
  struct Case {
    std::string label;
    std::string header;
    bool flow;
  } cases[] = {
      {"403 without header", "", true},
      {"403 with a bearer challenge", "Bearer realm=\"x\"", true},
      {"403 for lack of scope", R"(Bearer error="insufficient_scope", scope="more")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OAuthFake t;
    FakeReply refusal = FakeReply::Text(403, "");
    // The header is added only when the case has one, which covers the bare 403.
    if (!c.header.empty()) refusal.Header("WWW-Authenticate", c.header);
    t.mcp_.PushReply("initialize", refusal);
    Manager m = t.Make();
    Status st = m.ConnectServer(Background(), "srv");
    EXPECT_EQ(bool(st), c.flow);
    EXPECT_EQ(t.browser_.Opened().size(), c.flow ? 1u : 0u);
    if (!c.flow) {
      EXPECT_EQ(st.error().Message(),
                "initialize: authorize: oauth: cannot authorize after HTTP 403 Forbidden");
    }
    m.Close();
  }
}

// There is no refresh and no expiry check before sending. The old token goes out as is, and the
// browser stays closed because the server accepts it.
TEST_F(OAuthFlowTest, StoredTokensAreSentAsStored) {
  // Expired long ago: still sent, the server decides.
  ASSERT_TRUE(store_->SaveToken("srv", Token{.access_token = "old", .expiry = Date(2001, 1, 1)}));
  Manager m = Make();
  ASSERT_TRUE(m.ConnectServer(Background(), "srv"));
  EXPECT_EQ(mcp_.Requests().front().Header("Authorization"), "Bearer old");
  EXPECT_TRUE(browser_.Opened().empty());
  m.Close();
}

// A corrupt store fails the connect before any request is sent. The file is left byte for byte
// unchanged, not overwritten.
TEST_F(OAuthFlowTest, AnUnparsableTokenFileFailsEveryRequest) {
  std::filesystem::create_directories(std::filesystem::path(store_->Path()).parent_path());
  std::ofstream(store_->Path()) << "{oops";
  Manager m = Make();
  Status st = m.ConnectServer(Background(), "srv");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("initialize: parse mcp secrets: "));
  EXPECT_TRUE(mcp_.Requests().empty());  // nothing sent
  std::ifstream in(store_->Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{oops");
}

TEST(PKCE, VerifierAndChallenge) {
  auto a = NewPKCE();
  auto b = NewPKCE();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);  // 32 random bytes, unpadded base64url
  EXPECT_THAT(a->verifier, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
  // Two fresh pairs differing shows the verifier is drawn anew each call.
  EXPECT_NE(a->verifier, b->verifier);
  // S256: base64url of the SHA-256 of the verifier's text (RFC 7636, appendix B).
  PKCE rfc{.verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"};
  EXPECT_EQ(Base64URLEncode(Sha256(rfc.verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(a->challenge, Base64URLEncode(Sha256(a->verifier)));
}

// A space becomes "+", reserved characters are percent-escaped, "~._-" stay as they are, and an
// empty value still keeps its "=".
TEST(FormEncode, Escapes) {
  EXPECT_EQ(FormEncode({{"a b", "x&y=z"}, {"u", "http://h/p?q=1~._-"}, {"e", ""}}),
            "a+b=x%26y%3Dz&u=http%3A%2F%2Fh%2Fp%3Fq%3D1~._-&e=");
}

}  // namespace
}  // namespace orvello::mcpclient
