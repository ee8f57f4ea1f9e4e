/*
 * Runs the web_search tool against a fake SearXNG server and checks its envelopes: error codes,
 * messages, details, normalised data and the requests the server recorded. Fixture builds each
 * tool against the fake server's endpoint, while the table tests build tools directly when no
 * request should go out. The cases cover the order of validation, how the limit is chosen and
 * capped, the handling of response bodies, the API-key redirect rule, redirect checking, settings
 * normalisation and query escaping.
 */
#include "tools/builtin/web_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/encode.h"
#include "testing/fake_searx.h"
#include "tools/builtin/fetch.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testing::FakeReply;
using testing::FakeSearxHit;
using testing::FakeSearxServer;
using testsupport::Outcome;
using testsupport::RunTool;

// A distinctive string, so finding it anywhere in the output text shows that the key leaked.
constexpr std::string_view kKey = "k3y-do-not-show-0123456789";

// An empty endpoint in the config is replaced by the fake server's endpoint. allow_local_endpoints
// is always forced on so that endpoint passes the policy.
struct Fixture {
  explicit Fixture(config::WebSearchConfig extra = {}) {
    if (extra.endpoint.empty()) extra.endpoint = searx.Endpoint();
    extra.allow_local_endpoints = true;
    tool = NewWebSearchTool(extra);
  }
  FakeSearxServer searx;
  std::shared_ptr<WebSearchTool> tool;

  Outcome Search(const nlohmann::json& args) { return RunTool(*tool, args.dump()); }
};

// Every hit has a non-empty title and url, so none is skipped and the counts depend only on the
// limit.
std::vector<FakeSearxHit> Hits(int n) {
  std::vector<FakeSearxHit> hits;
  for (int i = 0; i < n; ++i) {
    hits.push_back(
        {.title = "t" + std::to_string(i), .url = "https://e.example/" + std::to_string(i)});
  }
  return hits;
}

// Every case fails before any request is possible; most of them have no reachable server at all.
// The endpoint " / " trims to "" and reaches endpoint_required. Plain http is refused only for
// public hosts.
TEST(WebSearchToolTest, ChecksInOrderBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    config::WebSearchConfig cfg;
    nlohmann::json args;
    std::string code;
    std::string message;
    nlohmann::json details;
  } cases[] = {
      {"blank query beats a bad provider and no endpoint",
       {.provider = "bing"},
       {{"query", " \t "}},
       "web_search.empty_query",
       "query is required",
       nullptr},
      {"provider compared exactly",
       {.provider = "SearXNG", .endpoint = "https://search.example"},
       {{"query", "x"}},
       "web_search.unsupported_provider",
       "unsupported web_search provider \"SearXNG\"",
       {{"provider", "SearXNG"}}},
      {"no endpoint",
       {.endpoint = " / "},
       {{"query", "x"}},
       "web_search.endpoint_required",
       "web_search endpoint is required",
       nullptr},
      {"private endpoint without local endpoints",
       {.endpoint = "http://127.0.0.1:9"},
       {{"query", "x"}},
       "web_search.invalid_endpoint",
       "local and private network endpoints require trust.allow_local_endpoints",
       {{"endpoint", "http://127.0.0.1:9"}}},
      {"public plain http",
       {.endpoint = "http://search.example"},
       {{"query", "x"}},
       "web_search.invalid_endpoint",
       "public endpoints must use https",
       {{"endpoint", "http://search.example"}}},
      {"bad arguments",
       {.endpoint = "https://search.example"},
       {{"query", 1}},
       "tool.invalid_args",
       "json: cannot unmarshal number into field query of type string",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSearchTool tool(c.cfg);
    Outcome o = RunTool(tool, c.args.dump());
    EXPECT_EQ(o.code(), c.code);
    EXPECT_EQ(o.message(), c.message);
    EXPECT_EQ(o.envelope["summary"], "web_search failed");
    // A missing details member is compared as null, so cases that expect no details assert that
    // none appear.
    EXPECT_EQ(o.envelope["error"].contains("details") ? o.envelope["error"]["details"]
                                                      : nlohmann::json(nullptr),
              c.details);
  }
}

// The data check covers trimming, skipping a hit with an empty title or a blank url, the date
// fallback and a limit of 3 that stops before "Fourth". Then the request itself is checked.
TEST(WebSearchToolTest, RequestAndNormalisedHits) {
  // f is used only for its server and request log; the tool under test is built below with an
  // endpoint of its own.
  Fixture f({.endpoint = "", .limit = 3});
  f.searx.Server().Reply(
      "GET", "/base/search",
      FakeReply::Json(
          200, FakeSearxServer::Body({
                   {.title = "  First ",
                    .url = " https://a.example/1 ",
                    .content = " about a ",
                    .published_date = " 2024-05-01 ",
                    .published = "ignored"},
                   {.title = "", .url = "https://skip.example"},
                   {.title = "no address", .url = "   "},
                   {.title = "Second", .url = "https://b.example", .published = " yesterday "},
                   {.title = "Third", .url = "https://c.example", .content = "c"},
                   {.title = "Fourth", .url = "https://d.example"},
               })));
  // The doubled slash, the "?lang=de" query and the "#frag" fragment must all disappear, which
  // leaves the request path "/base/search".
  WebSearchTool tool({.endpoint = f.searx.Endpoint() + "/base//?lang=de#frag",
                      .limit = 3,
                      .allow_local_endpoints = true});
  // The query is trimmed in the returned data but sent escaped: '+' as %2B, ':' as %3A, '&' as
  // %26, and spaces as '+'.
  Outcome o = RunTool(tool, R"({"query":"  c++ std::expected & more  "})");
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.envelope["summary"], "found 3 web results");
  EXPECT_EQ(o.data(), nlohmann::json::parse(R"({
    "query": "c++ std::expected & more",
    "provider": "searxng",
    "results": [
      {"title": "First", "url": "https://a.example/1", "snippet": "about a", "published": "2024-05-01"},
      {"title": "Second", "url": "https://b.example", "published": "yesterday"},
      {"title": "Third", "url": "https://c.example", "snippet": "c"}
    ],
    "response_truncated": false})"));

  auto reqs = f.searx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/base/search");
  EXPECT_EQ(reqs[0].query, "format=json&q=c%2B%2B+std%3A%3Aexpected+%26+more");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), kBrowserUserAgent);
  // These headers come from SetFetchHeaders, not from the web_search code.
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");
  // Without a configured key, no Authorization header is sent.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// The server always offers 30 hits, so the count returned is set only by the chosen limit. Call
// limits of 0 or less fall back to the configured value, and anything above 10 is capped at 10.
TEST(WebSearchToolTest, AppliedLimit) {
  struct Case {
    std::string name;
    int64_t configured;
    std::optional<int64_t> limit;
    size_t want;
  } cases[] = {
      {"configured default", 0, std::nullopt, 5},
      {"zero means configured", 3, 0, 3},
      {"call limit", 3, 7, 7},
      {"call limit above 10", 3, 25, 10},
      {"configured above 10", 20, std::nullopt, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({.limit = c.configured});
    f.searx.Answer(Hits(30));
    nlohmann::json args = {{"query", "q"}};
    if (c.limit) args["limit"] = *c.limit;
    Outcome o = f.Search(args);
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.data()["results"].size(), c.want);
  }
}

// The gzip case is labelled as octet-stream, which shows that the content type is not checked. The
// 1 MiB case sends 2 MiB, so the body is cut mid-string and fails to decode. A 2xx body without
// "results", or with null, gives zero hits.
TEST(WebSearchToolTest, Answers) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string code;  // empty: ok
    std::string message;
    size_t hits;
  } cases[] = {
      {"no results", FakeReply::Json(200, R"({"results":[]})"), "", "", 0},
      {"results null", FakeReply::Json(200, R"({"results":null})"), "", "", 0},
      {"gzip",
       [] {
         FakeReply r = FakeReply::Text(200, testing::Gzip(FakeSearxServer::Body(Hits(2))),
                                       "application/octet-stream");
         r.Header("Content-Encoding", "gzip");
         return r;
       }(),
       "", "", 2},
      {"rate limited", FakeReply::Text(429, std::string(600, 'x')), "web_search.bad_status",
       "web_search endpoint returned status 429: " + std::string(500, 'x'), 0},
      {"server error", FakeReply::Text(500, "  boom \n"), "web_search.bad_status",
       "web_search endpoint returned status 500: boom", 0},
      {"not json", FakeReply::Text(200, "<html>captcha</html>", "text/html"),
       "web_search.decode_failed", "", 0},
      {"wrong member type", FakeReply::Json(200, R"({"results":[{"title":5}]})"),
       "web_search.decode_failed", "", 0},
      {"cut at 1 MiB",
       FakeReply::Json(200, R"({"results":[{"title":")" + std::string(2 << 20, 'a') + R"("}]})"),
       "web_search.decode_failed", "", 0},
      {"unsupported encoding",
       [] {
         FakeReply r = FakeReply::Json(200, "{}");
         r.Header("Content-Encoding", "compress");
         return r;
       }(),
       "web_search.read_failed", "unsupported content encoding \"compress\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.searx.Reply(c.reply);
    Outcome o = f.Search({{"query", "q"}});
    if (c.code.empty()) {
      ASSERT_TRUE(o.ok()) << o.result.text;
      EXPECT_EQ(o.data()["results"].size(), c.hits);
      EXPECT_EQ(o.envelope["summary"], "found " + std::to_string(c.hits) + " web results");
      continue;
    }
    EXPECT_EQ(o.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(o.message(), c.message);
    }
    // Only bad_status failures carry details, and those hold just the numeric status.
    if (c.code == "web_search.bad_status") {
      EXPECT_EQ(o.envelope["error"]["details"], nlohmann::json({{"status", c.reply.status}}));
    }
  }
}

// The key is configured with surrounding spaces and is sent trimmed. The /elsewhere route would
// succeed if the redirect were followed, so a single request plus bad_status shows it was not.
TEST(WebSearchToolTest, APIKeyIsSentAndNeverFollowsARedirect) {
  Fixture f({.api_key = "  " + std::string(kKey) + " "});
  f.searx.Reply(FakeReply::Redirect(302, "/elsewhere"));
  f.searx.Server().Reply("GET", "/elsewhere", FakeReply::Json(200, FakeSearxServer::Body(Hits(1))));
  Outcome o = f.Search({{"query", "q"}});
  EXPECT_EQ(o.code(), "web_search.bad_status");
  auto reqs = f.searx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(o.result.text.find(kKey), std::string::npos);

  // Nor does the key appear in any failure.
  f.searx.Server().Stop();
  Outcome down = f.Search({{"query", "q"}});
  EXPECT_EQ(down.code(), "web_search.http_failed");
  EXPECT_EQ(down.envelope["error"]["details"], nlohmann::json({{"endpoint", f.searx.Endpoint()}}));
  EXPECT_EQ(down.result.text.find(kKey), std::string::npos);
}

// Without a key, redirects are followed, but each target is checked. A same-server path succeeds,
// while plain http to a public host and a URL with credentials are refused.
TEST(WebSearchToolTest, RedirectsWithoutAKeyAreChecked) {
  struct Case {
    std::string name;
    std::string location;
    bool ok;
  } cases[] = {
      {"same server", "/moved/search", true},
      {"plain http to a public host", "http://search.example/search", false},
      {"credentials", "http://u:p@127.0.0.1:1/search", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.searx.Reply(FakeReply::Redirect(302, c.location));
    f.searx.Server().Reply("GET", "/moved/search",
                           FakeReply::Json(200, FakeSearxServer::Body(Hits(1))));
    Outcome o = f.Search({{"query", "q"}});
    if (c.ok) {
      ASSERT_TRUE(o.ok()) << o.result.text;
      EXPECT_EQ(o.data()["results"].size(), 1u);
    } else {
      EXPECT_EQ(o.code(), "web_search.http_failed");
    }
  }
  // "/search" redirects to itself, so the chain runs until the 10-request limit stops it and the
  // server logs exactly 10 requests.
  Fixture loop;
  loop.searx.Reply(FakeReply::Redirect(302, "/search"));
  Outcome o = loop.Search({{"query", "q"}});
  EXPECT_EQ(o.code(), "web_search.http_failed");
  EXPECT_NE(o.message().find("stopped after 10 redirects"), std::string::npos) << o.message();
  EXPECT_EQ(loop.searx.Requests().size(), 10u);
}

TEST(WebSearchToolTest, Settings) {
  // Each setting is out of range: the provider is blank, the endpoint has spaces and trailing
  // slashes, and the limit is negative.
  WebSearchTool tool({.provider = " ", .endpoint = " https://s.example/base/// ", .limit = -2});
  EXPECT_EQ(tool.Provider(), "searxng");
  EXPECT_EQ(tool.Endpoint(), "https://s.example/base");
  EXPECT_EQ(tool.DefaultLimit(), 5);
}

TEST(QueryEscapeTest, Table) {
  // "é" is escaped as its two UTF-8 bytes, and the characters "~", "_", "." and "-" pass through
  // unchanged.
  EXPECT_EQ(QueryEscape("a b+c&d=e/é~_.-"), "a+b%2Bc%26d%3De%2F%C3%A9~_.-");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace orvello::tools::builtin
