/*
 * Tests the loopback callback receiver and the browser launcher. The receiver tests call the
 * callback URL before waiting, so getAuthorizationCode finds its outcome already set. The launcher
 * tests put a script named xdg-open first on PATH and read what it recorded, after
 * WaitForBrowserLaunchers has let every detached launch end.
 */
#include "mcpclient/code_receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/client.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace orvello::mcpclient {
namespace {

// Sends one request with a fresh client and the background context; a request that cannot be built
// is answered with its error.
Result<net::Reply> Get(const std::string& url, std::string method = "GET") {
  net::Client client;
  auto req = net::NewRequest(std::move(method), url);
  if (!req) return Fail(req.error());
  return client.Do(Background(), std::move(*req));
}

TEST(CodeReceiver, FirstCallbackCountsAndEveryOneGetsThePage) {
  auto r = codeReceiver::Listen("XMind");
  ASSERT_TRUE(r) << r.error().Message();
  std::string cb = (*r)->RedirectURL();
  ASSERT_TRUE(cb.starts_with("http://127.0.0.1:") && cb.ends_with("/callback")) << cb;

  // This first callback carries no query, so its result, the one the later wait returns, has every
  // field empty even though the next callback brings a code.
  auto first = Get(cb);  // no query at all
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "Orvello connected to XMind. You can close this window.");
  EXPECT_EQ(first->headers.Get("Content-Type").substr(0, 10), "text/plain");
  // A later POST still gets the same page, but its code and state are dropped.
  auto second = Get(cb + "?code=c2&state=s2", "POST");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "Orvello connected to XMind. You can close this window.");
  // Dropping the 9 characters of "/callback" leaves the base URL, and any other path there gets
  // 404.
  auto other = Get(cb.substr(0, cb.size() - 9) + "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  std::vector<std::string> opened;
  auto result = (*r)->getAuthorizationCode(Background(), "https://auth.example/authorize?x=1",
                                           [&](std::string_view url) {
                                             opened.emplace_back(url);
                                             return Fail("no browser here");  // ignored
                                           });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, AuthorizationResult{});  // the first callback: empty code and state
  EXPECT_EQ(opened, std::vector<std::string>{"https://auth.example/authorize?x=1"});

  (*r)->close();
  EXPECT_FALSE(Get(cb));  // the listener is gone
  (*r)->close();
}

TEST(CodeReceiver, ParametersAreDecoded) {
  auto r = codeReceiver::Listen("Docs");
  ASSERT_TRUE(r);
  // The query repeats code and only the first value is kept; + and percent escapes are decoded, so
  // a%2Fb+c becomes "a/b c".
  ASSERT_TRUE(
      Get((*r)->RedirectURL() +
          "?code=a%2Fb+c&state=s&code=ignored&error=access_denied&error_description=no%20way"));
  auto result = (*r)->getAuthorizationCode(Background(), "", nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(
      *result,
      (AuthorizationResult{
          .code = "a/b c", .state = "s", .error = "access_denied", .error_description = "no way"}));
}

TEST(CodeReceiver, TheContextEndsTheWait) {
  auto r = codeReceiver::Listen("Docs");
  ASSERT_TRUE(r);
  auto [ctx, cancel] = WithCancel(Background());
  // The context is cancelled before the call, and no callback was sent, so the wait ends with the
  // context's error.
  cancel();
  auto result = (*r)->getAuthorizationCode(ctx, "", nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kCanceled));
}

// A fake xdg-open first on PATH that writes its argument count and arguments to a file.
class FakeXdgOpen {
 public:
  // The script writes its argument count, each argument, the session id from field 6 of
  // /proc/<pid>/stat and its own pid, one per line, into argv.txt.
  FakeXdgOpen() {
    std::string script = dir_.Path("xdg-open");
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; "
                             "cut -d' ' -f6 /proc/$$/stat; echo \"$$\"; } > \""
                          << Out() << "\"\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string Out() const { return dir_.Path("argv.txt"); }
  std::vector<std::string> Lines() const {
    std::ifstream in(Out());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  testing::TempDir dir_;
  // The temporary directory comes before the inherited PATH so this xdg-open is found first; with
  // PATH unset, only the directory and a colon remain.
  testing::ScopedEnv path_{"PATH",
                           dir_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
};

TEST(OpenBrowser, RunsXdgOpenWithTheURLAsOneArgument) {
  FakeXdgOpen fake;
  // The URL holds spaces, quotes and shell substitution syntax, so getting it back verbatim as the
  // only argument shows no shell split or expanded it.
  const std::string url = "https://auth.example/authorize?q=a b;c$(touch /tmp/x)`id`&r='1'";
  ASSERT_TRUE(openBrowser(url));
  ASSERT_TRUE(internal::WaitForBrowserLaunchers(Background()));
  std::vector<std::string> lines = fake.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], url);
  EXPECT_EQ(lines[2], lines[3]);  // a session of its own: the launcher leads it
}

TEST(OpenBrowser, OnlyHttpAndHttps) {
  FakeXdgOpen fake;
  // None of these is an absolute http or https URL, and each must be refused before any process
  // starts.
  for (std::string url : {"javascript:alert(1)", "file:///etc/passwd", "-x https://a.example",
                          "http:/relative", "https://", "ftp://a.example/", ""}) {
    SCOPED_TRACE(url);
    Status st = openBrowser(url);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "open browser: only http and https URLs are opened");
  }
  ASSERT_TRUE(internal::WaitForBrowserLaunchers(Background()));
  EXPECT_FALSE(std::filesystem::exists(fake.Out()));  // nothing was started
  // The scheme is matched without regard to case, so HTTP is accepted and the script runs.
  EXPECT_TRUE(openBrowser("HTTP://a.example/"));
  ASSERT_TRUE(internal::WaitForBrowserLaunchers(Background()));
  EXPECT_TRUE(std::filesystem::exists(fake.Out()));
}

}  // namespace
}  // namespace orvello::mcpclient
