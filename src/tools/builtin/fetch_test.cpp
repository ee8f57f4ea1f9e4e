#include "tools/builtin/fetch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "net/url.h"
#include "testing/encode.h"
#include "testing/fake_server.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testing::Brotli;
using testing::Deflate;
using testing::FakeReply;
using testing::FakeServer;
using testsupport::Outcome;
using testsupport::RunTool;

// An encoded body. Served as application/octet-stream so the test server leaves it as it is;
// the text is read as plain text either way.
FakeReply Encoded(std::string body, std::string encoding) {
  FakeReply r = FakeReply::Text(200, std::move(body), "application/octet-stream");
  r.Header("Content-Encoding", std::move(encoding));
  return r;
}

struct Fixture {
  explicit Fixture(config::FetchConfig cfg = {.allow_local_endpoints = true}) : tool(cfg) {}
  FakeServer server;
  FetchTool tool;

  Outcome Fetch(const std::string& path, std::optional<int64_t> max_chars = std::nullopt,
                const ContextPtr& ctx = Background()) {
    nlohmann::json args = {{"url", server.URL(path)}};
    if (max_chars) args["max_chars"] = *max_chars;
    return RunTool(tool, args.dump(), ctx);
  }
};

TEST(FetchToolTest, RefusedAddresses) {
  struct Case {
    std::string name;
    std::string url;
    bool allow_local;
    std::string message;
  } cases[] = {
      {"empty", "", false, "only http and https URLs are supported"},
      {"credentials", "https://user:secret@example.com/", false,
       "URLs with embedded credentials are not allowed"},
      {"ftp", "ftp://example.com/file", false, "only http and https URLs are supported"},
      {"public plain http", "http://example.com/", false, "public endpoints must use https"},
      {"public plain http, local allowed", "http://example.com/", true,
       "public endpoints must use https"},
      {"loopback", "http://127.0.0.1:9/", false,
       "local and private network endpoints require trust.allow_local_endpoints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchTool tool({.allow_local_endpoints = c.allow_local});
    Outcome o = RunTool(tool, nlohmann::json{{"url", c.url}}.dump());
    EXPECT_EQ(o.code(), "fetch.invalid_url");
    EXPECT_EQ(o.envelope["summary"], "fetch failed");
    EXPECT_EQ(o.message(), c.message);
    EXPECT_EQ(o.envelope["error"]["details"], nlohmann::json({{"url", c.url}}));
  }
  FetchTool tool({.allow_local_endpoints = true});
  EXPECT_EQ(RunTool(tool, R"({"url":5})").code(), "tool.invalid_args");
  EXPECT_EQ(RunTool(tool, "[]").code(), "tool.invalid_args");
}

TEST(FetchToolTest, RedirectChains) {
  struct Case {
    int redirects;
    bool ok;
  } cases[] = {{0, true}, {4, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirects);
    Fixture f;
    for (int i = 0; i < c.redirects; ++i) {
      f.server.Reply("GET", "/r" + std::to_string(i),
                     FakeReply::Redirect(302, "/r" + std::to_string(i + 1)));
    }
    f.server.Reply("GET", "/r" + std::to_string(c.redirects),
                   FakeReply::Text(200, "arrived", "text/plain"));
    Outcome o = f.Fetch("/r0");
    if (!c.ok) {
      EXPECT_EQ(o.code(), "fetch.http_failed");
      EXPECT_NE(o.message().find("stopped after 5 redirects"), std::string::npos) << o.message();
      EXPECT_EQ(f.server.RequestCount(), 5u);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.data()["url"], f.server.URL("/r" + std::to_string(c.redirects)));
    EXPECT_EQ(o.data()["content"], "arrived");
    EXPECT_EQ(o.envelope["summary"], "fetched " + f.server.URL("/r" + std::to_string(c.redirects)));
    // Every request of the chain carries the browser-like header set.
    for (const auto& req : f.server.Requests()) {
      SCOPED_TRACE(req.path);
      EXPECT_EQ(req.Header("User-Agent"), kBrowserUserAgent);
      EXPECT_EQ(req.Header("Accept-Encoding"), "gzip, deflate, br");
      EXPECT_EQ(req.Header("Accept-Language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
      EXPECT_EQ(req.Header("Cache-Control"), "no-cache");
      EXPECT_EQ(req.Header("Accept"),
                "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.7");
    }
  }
}

TEST(FetchToolTest, RedirectHopCheck) {
  struct Case {
    std::string name;
    std::string target;
    int requests_made;
    bool allow_local;
    std::string error;  // empty: followed
  } cases[] = {
      {"public https", "https://example.com/next", 1, false, ""},
      {"public plain http", "http://example.com/next", 1, false, "public endpoints must use https"},
      {"private with local endpoints off", "https://10.1.2.3/next", 1, false,
       "local and private network endpoints require trust.allow_local_endpoints"},
      {"private with local endpoints on", "http://10.1.2.3/next", 1, true, ""},
      {"credentials", "https://user:pw@example.com/next", 1, true,
       "URLs with embedded credentials are not allowed"},
      {"fourth redirect", "https://example.com/next", 4, false, ""},
      {"fifth redirect", "https://example.com/next", 5, true, "stopped after 5 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = net::URL::Parse(c.target);
    auto previous = net::URL::Parse("https://example.com/start");
    ASSERT_TRUE(target && previous);
    std::string method = "GET";
    net::Headers headers{{"User-Agent", "old"}, {"Accept", "old"}};
    net::RedirectHop hop{*target, *previous, 302, c.requests_made, method, headers};
    Status st = FetchRedirectCheck(c.allow_local, "agent/1")(hop);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    if (st) {
      EXPECT_EQ(headers.Get("User-Agent"), "agent/1");
      EXPECT_EQ(headers.Get("Accept-Encoding"), "gzip, deflate, br");
    }
  }
}

TEST(FetchToolTest, RedirectToCredentialsIsRefused) {
  Fixture f;
  f.server.Reply("GET", "/start",
                 FakeReply::Redirect(302, "http://user:hunter2@127.0.0.1:" +
                                              std::to_string(f.server.Port()) + "/final"));
  f.server.Reply("GET", "/final", FakeReply::Text(200, "secret page"));
  Outcome o = f.Fetch("/start");
  EXPECT_EQ(o.code(), "fetch.http_failed");
  EXPECT_NE(o.message().find("URLs with embedded credentials are not allowed"), std::string::npos)
      << o.message();
  EXPECT_EQ(o.result.text.find("hunter2"), std::string::npos);
  EXPECT_EQ(f.server.RequestCount(), 1u);
}

TEST(FetchToolTest, ErrorStatusIsAPage) {
  Fixture f;
  f.server.Reply(
      "GET", "/missing",
      FakeReply::Text(404, "<html><title>Not here</title><p>No such page</p></html>", "text/html"));
  Outcome o = f.Fetch("/missing");
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.data()["status"], 404);
  EXPECT_EQ(o.data()["title"], "Not here");
  EXPECT_EQ(o.data()["content"], "No such page");
  EXPECT_EQ(o.data()["content_type"], "text/html");
}

TEST(FetchToolTest, LegacyEncodedPage) {
  // The declared charset is not applied: each byte that is not UTF-8 becomes U+FFFD.
  Fixture f;
  f.server.Reply(
      "GET", "/latin1",
      FakeReply::Text(200, "<html><title>Caf\xe9</title><p>cr\xe8me br\xfbl\xe9\x65</p></html>",
                      "text/html; charset=iso-8859-1"));
  Outcome o = f.Fetch("/latin1");
  ASSERT_TRUE(o.ok()) << o.result.text;
  EXPECT_EQ(o.data()["title"], "Caf\uFFFD");
  EXPECT_EQ(o.data()["content"], "cr\uFFFDme br\uFFFDl\uFFFDe");
  EXPECT_EQ(o.data()["content_type"], "text/html; charset=iso-8859-1");
}

TEST(FetchToolTest, CharacterLimit) {
  struct Case {
    std::string name;
    size_t length;
    std::optional<int64_t> max_chars;
    size_t want;
    bool truncated;
  } cases[] = {
      {"absent", 60000, std::nullopt, 12000, true},
      {"zero", 60000, 0, 12000, true},
      {"negative", 60000, -3, 12000, true},
      {"above the maximum", 60000, 60000, 50000, true},
      {"exactly the text", 100, 100, 100, false},
      {"one less", 100, 99, 99, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text += "é";
    f.server.Reply("GET", "/text", FakeReply::Text(200, text, "application/octet-stream"));
    Outcome o = f.Fetch("/text", c.max_chars);
    ASSERT_TRUE(o.ok()) << o.result.text.substr(0, 300);
    const std::string content = o.data()["content"];
    EXPECT_EQ(content.size(), c.want * 2);
    EXPECT_EQ(o.data()["output_truncated"], c.truncated);
    EXPECT_EQ(o.data()["body_truncated"], false);
    EXPECT_EQ(o.envelope["truncated"], c.truncated);
  }
}

TEST(FetchToolTest, BodyLimit) {
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
    bool truncated;
  } cases[] = {
      {"exactly the limit", std::string(100, 'a'), "", false},
      {"one byte more", std::string(101, 'a'), "", true},
      // 16 MiB in 16 KiB: only the limit and one byte more are ever decoded.
      {"gzip bomb", testing::Gzip(std::string(16 << 20, 'a')), "gzip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({.max_bytes = 100, .allow_local_endpoints = true});
    f.server.Reply("GET", "/body", Encoded(c.body, c.encoding));
    Outcome o = f.Fetch("/body");
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.data()["content"], std::string(100, 'a'));
    EXPECT_EQ(o.data()["body_truncated"], c.truncated);
    EXPECT_EQ(o.data()["output_truncated"], c.truncated);
    EXPECT_EQ(o.envelope["truncated"], c.truncated);
  }
}

TEST(FetchToolTest, ContentEncodings) {
  const std::string page = "<html><title>T</title><p>compressed words</p></html>";
  std::string gz = testing::Gzip(page);
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
    std::string code;  // empty: ok
  } cases[] = {
      {"identity", page, "identity", ""},
      {"gzip in capitals with a space", gz, "GZIP ", ""},
      {"deflate in the zlib wrapper", Deflate(page, 15), "deflate", ""},
      {"raw deflate", Deflate(page, -15), "deflate", ""},
      {"brotli", Brotli(page), "br", ""},
      {"two codings", gz, "gzip, br", "fetch.read_failed"},
      {"compress", page, "compress", "fetch.read_failed"},
      {"cut gzip stream", gz.substr(0, gz.size() - 12), "gzip", "fetch.read_failed"},
      {"not gzip at all", page, "gzip", "fetch.read_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.Reply("GET", "/page", Encoded(c.body, c.encoding));
    Outcome o = f.Fetch("/page");
    if (!c.code.empty()) {
      EXPECT_EQ(o.code(), c.code) << o.result.text;
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.result.text;
    EXPECT_EQ(o.data()["content"], "compressed words");
    EXPECT_EQ(o.data()["title"], "T");
  }
  Fixture f;
  f.server.Reply("GET", "/page", Encoded(page, "compress"));
  EXPECT_EQ(f.Fetch("/page").message(), "unsupported content encoding \"compress\"");
}

TEST(FetchToolTest, StalledServerAndCancellation) {
  {
    Fixture f({.timeout = std::chrono::milliseconds(300), .allow_local_endpoints = true});
    f.server.Reply("GET", "/slow", FakeReply::Hang());
    EXPECT_EQ(f.Fetch("/slow").code(), "fetch.http_failed");
  }
  {
    Fixture f;
    FakeReply body_stalls = FakeReply::Text(200, "partial body");
    body_stalls.ending = FakeReply::Ending::kHang;
    f.server.Reply("GET", "/stall", body_stalls);
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&f, cancel = cancel] {
      f.server.WaitForRequests(1, std::chrono::seconds(10));
      cancel();
    });
    Outcome o = f.Fetch("/stall", std::nullopt, ctx);
    EXPECT_TRUE(o.code() == "fetch.http_failed" || o.code() == "fetch.read_failed") << o.code();
    EXPECT_TRUE(Is(*o.result.error, kCanceled)) << o.message();
  }
}

TEST(FetchToolTest, Settings) {
  struct Case {
    std::string configured_agent;
    Duration configured_timeout;
    int64_t configured_max_bytes;
    std::string agent;
    Duration timeout;
    int64_t max_bytes;
  } cases[] = {
      {"", Duration::zero(), 0, std::string(kBrowserUserAgent), std::chrono::seconds(15), 1 << 20},
      {"desktop_chrome", std::chrono::seconds(3), 10, std::string(kBrowserUserAgent),
       std::chrono::seconds(3), 10},
      {"bot/2", Duration(-1), -5, "bot/2", std::chrono::seconds(15), 1 << 20},
      {"Desktop_Chrome", Duration(1), 1, "Desktop_Chrome", Duration(1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured_agent);
    config::FetchConfig cfg;
    cfg.user_agent = c.configured_agent;
    cfg.timeout = c.configured_timeout;
    cfg.max_bytes = c.configured_max_bytes;
    FetchTool tool(cfg);
    EXPECT_EQ(tool.UserAgent(), c.agent);
    EXPECT_EQ(tool.Timeout(), c.timeout);
    EXPECT_EQ(tool.MaxBytes(), c.max_bytes);
  }
}

}  // namespace
}  // namespace orvello::tools::builtin
