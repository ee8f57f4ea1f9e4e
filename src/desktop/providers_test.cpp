/*
 * Tests the provider checks: listing URLs for both endpoint kinds, decoding a listing into
 * catalogue rows, the runtime provider name, the key each check uses, and live fetches against a
 * local fake server. The fetch tests then inspect what the server received, such as headers and
 * request counts, to prove which authentication header each kind sends, that a redirect is not
 * followed and that a refused base sends nothing. Every fetch passes allow_local = true except the
 * refusal case, because the fake server listens on a local address.
 */
#include "desktop/providers.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/fake_server.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

// Each fetch gets a 60-second deadline, so a stuck request fails the test instead of hanging it;
// the cancel function is dropped, so the context ends only at that deadline.
ContextPtr Bounded() { return WithTimeout(Background(), 60s).first; }

// A fixed environment, so each fetch sees the same home and working folder however the tests are
// run.
config::Environment Env() { return config::FixedEnvironment("/nonexistent-home", "/", {}); }

TEST(ProvidersTest, ListingURLs) {
  struct Case {
    const char* base;
    const char* want;  // or the error
    bool ok;
  };
  // Spaces around the base are trimmed and every trailing slash is dropped before "/models"; the
  // port and query survive while "#frag" is lost; a blank base gives the required-base error, and
  // a path with no scheme or host is invalid.
  const Case openai[] = {
      {"https://api.example.com/v1/", "https://api.example.com/v1/models", true},
      {" https://api.example.com/v1// ", "https://api.example.com/v1/models", true},
      {"https://api.example.com", "https://api.example.com/models", true},
      {"https://api.example.com:8443/v1?key=a#frag", "https://api.example.com:8443/v1/models?key=a",
       true},
      {"", "API base URL is required before fetching models", false},
      {"/v1", R"(invalid API base URL "/v1")", false},
  };
  for (const Case& c : openai) {
    SCOPED_TRACE(c.base);
    Result<std::string> got = providerModelsEndpoint(c.base);
    ASSERT_EQ(got.has_value(), c.ok);
    // On success the URL is compared, on failure the error text, so one want column serves both
    // outcomes.
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
  const Case anthropic[] = {
      {"", "https://api.anthropic.com/v1/models", true},
      {"https://a.example", "https://a.example/v1/models", true},
      {"https://a.example/", "https://a.example/v1/models", true},
      {"https://a.example/v1/", "https://a.example/v1/models", true},
      {"https://a.example/api", "https://a.example/api/v1/models", true},
      {"https://a.example/api?x=1#f", "https://a.example/api/v1/models?x=1", true},
      {"nonsense", R"(invalid Anthropic API base URL "nonsense")", false},
  };
  for (const Case& c : anthropic) {
    SCOPED_TRACE(c.base);
    // Passing "/models" with its leading slash still yields a single slash before it in every
    // expected URL.
    Result<std::string> got = anthropicAPIEndpoint(c.base, "/models");
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Message(), c.want);
  }
}

TEST(ProvidersTest, DecodeModelList) {
  // Trace: " a " trims to "a", the second "a" is a repeat, "" is blank, and the extra "x" field of
  // "b" is ignored, leaving {"a", "b"}.
  auto ids = decodeModelList(R"({"data":[{"id":" a "},{"id":"a"},{"id":""},{"id":"b","x":1}]})");
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  auto views = providerModelViews(*ids);
  ASSERT_EQ(views.size(), 2u);
  // Only the first id is enabled; both rows get tool support, and every other field keeps its
  // default.
  EXPECT_EQ(views[0], (views::ProviderModelView{.id = "a", .enabled = true, .supports_tools = true}));
  EXPECT_EQ(views[1], (views::ProviderModelView{.id = "b", .supports_tools = true}));

  // An empty array and a missing "data" both count as no models rather than a decode error; text
  // that is not JSON is a decode error.
  EXPECT_EQ(decodeModelList(R"({"data":[]})").error().Message(), "provider returned no models");
  EXPECT_EQ(decodeModelList("{}").error().Message(), "provider returned no models");
  EXPECT_TRUE(decodeModelList("<html>").error().Message().starts_with("decode model list: "));
}

TEST(ProvidersTest, NameAndKeys) {
  // A blank kind, here one space, counts as OpenAI-compatible; the kind match is case-sensitive,
  // so "Anthropic" is unsupported.
  EXPECT_EQ(*runtimeProviderNameFromView({.kind = " "}), "openai");
  EXPECT_EQ(*runtimeProviderNameFromView({.kind = "openai_compatible"}), "openai");
  EXPECT_EQ(*runtimeProviderNameFromView({.kind = "anthropic"}), "anthropic");
  EXPECT_EQ(runtimeProviderNameFromView({.kind = "Anthropic"}).error().Message(),
            R"(unsupported provider kind "Anthropic")");

  config::Config cfg;
  // Item "a" stores a key padded with spaces, to show the returned stored key is trimmed; "b"
  // stores none.
  cfg.providers.items = {{.id = "a", .api_key = " ka "}, {.id = "b"}};
  struct Case {
    views::ProviderView v;
    const config::Config* cfg;
    const char* want;
  };
  // A typed key wins and is trimmed; the mask with api_key_set takes the stored key of the
  // matching id, the view's " a " being trimmed first; an empty key without api_key_set gives "";
  // a matched item with an empty stored key gives ""; no config gives "".
  const Case cases[] = {
      {{.id = "a", .api_key = " typed "}, &cfg, "typed"},
      {{.id = " a ", .api_key = "***", .api_key_set = true}, &cfg, "ka"},
      {{.id = "a", .api_key = "", .api_key_set = false}, &cfg, ""},
      {{.id = "b", .api_key_set = true}, &cfg, ""},
      {{.id = "a", .api_key_set = true}, nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(effectiveProviderAPIKey(c.cfg, c.v), c.want);

  config::Config stored;
  stored.model.provider = "openai";
  stored.model.api_key = "sk-openai";
  // The stored key is used when the providers match after trimming and ignoring case; another
  // provider gets "" even with the mask, and a typed key is used trimmed whatever the stored
  // provider.
  EXPECT_EQ(modelCheckAPIKey(&stored, {.provider = " OpenAI ", .api_key = "***"}), "sk-openai");
  EXPECT_EQ(modelCheckAPIKey(&stored, {.provider = "anthropic", .api_key = "***"}), "");
  EXPECT_EQ(modelCheckAPIKey(&stored, {.provider = "anthropic", .api_key = " new "}), "new");
  EXPECT_EQ(modelCheckAPIKey(nullptr, {.provider = "openai"}), "");
}

TEST(ProvidersTest, FetchSendsEachKindsHeaders) {
  FakeServer server;
  const std::string list = R"({"data":[{"id":"m1"},{"id":"m2"}]})";
  // Both fetches reach this route: the OpenAI base "/v1/" gains "models", and the Anthropic base
  // "/" gains "v1/models".
  server.Reply("GET", "/v1/models", FakeReply::Json(200, list));
  auto openai = fetchOpenAICompatibleModels(Bounded(), server.URL("/v1/"), "sk-1", true, Env());
  ASSERT_TRUE(openai.has_value()) << openai.error().Message();
  EXPECT_EQ(*openai, (std::vector<std::string>{"m1", "m2"}));
  auto anthropic = fetchAnthropicModels(Bounded(), server.URL("/"), "sk-2", true, Env());
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error().Message();

  // Requests are in sending order: index 0 is the OpenAI call, index 1 the Anthropic call; each
  // must carry only its own kind's key header.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("x-api-key"));
  EXPECT_EQ(reqs[1].Header("x-api-key"), "sk-2");
  EXPECT_EQ(reqs[1].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST(ProvidersTest, FetchFailures) {
  // A second origin that would answer with a listing: if the redirect were followed, the fetch
  // would succeed with "stolen" and this server would count a request.
  FakeServer target;
  target.Reply("GET", "/models", FakeReply::Json(200, R"({"data":[{"id":"stolen"}]})"));
  FakeServer server;
  server.Reply("GET", "/empty/models", FakeReply::Text(500, ""));
  server.Reply("GET", "/body/models", FakeReply::Text(404, "  no such thing \n"));
  server.Reply("GET", "/moved/models", FakeReply::Redirect(302, target.URL("/models")));
  // The body is over 5 MiB (5 << 20 = 5,242,880 bytes), above the 4 MiB read cap, so the cut JSON
  // fails at decoding although the status is 200.
  server.Reply("GET", "/big/models",
               FakeReply::Json(200, R"({"data":[{"id":")" + std::string(5 << 20, 'x') + "\"}]}"));
  // A long error page in two-byte characters, echoing the key.
  std::string page = "sk-secret ";
  while (page.size() < 5000) page += "é";
  // The page starts with the key and then repeats the two-byte "é" until it reaches 5,000 bytes,
  // so a cut at 1,024 bytes can land inside a character.
  server.Reply("GET", "/page/models", FakeReply::Text(502, page));

  struct Case {
    const char* path;
    std::function<void(const std::string&)> check;
  };
  // An empty body reports the status line instead; a body is reported trimmed; a redirect is a
  // failed fetch like any other non-2xx status; an oversize body fails at decoding.
  const Case cases[] = {
      {"/empty/", [](const auto& e) { EXPECT_EQ(e, "model fetch failed: 500 Internal Server Error"); }},
      {"/body/", [](const auto& e) { EXPECT_EQ(e, "model fetch failed: no such thing"); }},
      {"/moved/", [](const auto& e) { EXPECT_TRUE(e.starts_with("model fetch failed: ")) << e; }},
      {"/big/", [](const auto& e) { EXPECT_TRUE(e.starts_with("decode model list: ")) << e; }},
      {"/page/",
       [](const auto& e) {
         const std::string prefix = "model fetch failed: ";
         ASSERT_TRUE(e.starts_with(prefix));
         EXPECT_TRUE(e.ends_with("…"));
         // "…" takes three bytes in UTF-8, so the kept body is what lies between the prefix and
         // those last three bytes.
         std::string body = e.substr(prefix.size(), e.size() - prefix.size() - 3);
         EXPECT_LE(body.size(), kModelFetchErrorBytes);
         // One byte of slack lets the cut step back to the start of a two-byte character, keeping
         // the text valid UTF-8.
         EXPECT_GE(body.size(), kModelFetchErrorBytes - 1);
         EXPECT_TRUE(text::ValidUTF8(body));
         // The key the server echoed must not appear in the error text, although the body began
         // with it.
         EXPECT_EQ(e.find("sk-secret"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = fetchOpenAICompatibleModels(Bounded(), server.URL(c.path), "sk-secret", true, Env());
    ASSERT_FALSE(got.has_value());
    c.check(got.error().Message());
  }
  // The second server counted no request, so the 302 was reported as a failure rather than
  // followed.
  EXPECT_EQ(target.RequestCount(), 0u);  // the redirect was not followed

  // With allow_local false the endpoint policy refuses the fake server's local address before any
  // request is sent.
  auto refused = fetchOpenAICompatibleModels(Bounded(), server.URL("/empty/"), "k", false, Env());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("provider API base is not trusted: "))
      << refused.error().Message();
  // The five cases above each sent one request; the refused call added none, so the count stays at
  // 5.
  EXPECT_EQ(server.RequestCount(), 5u);  // the refused one never went out
}

TEST(ProvidersTest, FetchEndsAtTheDeadline) {
  FakeServer server;
  // This route never answers, so only the 200 ms deadline can end the fetch.
  server.Reply("GET", "/models", FakeReply::Hang());
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto got = fetchOpenAICompatibleModels(ctx, server.URL("/"), "k", true, Env());
  cancel();
  EXPECT_FALSE(got.has_value());
  server.Stop();
}

}  // namespace
}  // namespace orvello::desktop
