#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace orvello::net {
namespace {

TEST(ProxyTest, FromEnvironmentPrefersLowerCaseAndSkipsEmpty) {
  std::map<std::string, std::string, std::less<>> env = {
      {"HTTPS_PROXY", "http://upper:1"},
      {"https_proxy", "http://lower:2"},
      {"http_proxy", ""},
      {"HTTP_PROXY", "http://plain:3"},
      {"ALL_PROXY", "socks5://all:4"},
      {"no_proxy", "internal.example"},
  };
  auto s = ProxyFromEnvironment([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.https_proxy, "http://lower:2");
  EXPECT_EQ(s.http_proxy, "http://plain:3");
  EXPECT_EQ(s.all_proxy, "socks5://all:4");
  EXPECT_EQ(s.no_proxy, "internal.example");
}

TEST(ProxyTest, Selection) {
  ProxySettings s;
  s.https_proxy = "secure.proxy:3128";
  s.http_proxy = "http://plain.proxy:8080";
  s.all_proxy = "socks5://fallback:1080";
  s.no_proxy = " skip.example , .sub.example,10.0.0.0/8, 192.0.2.7, only.port:8443, [2001:db8::1]";
  struct Case {
    const char* target;
    const char* want;  // "" for direct
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "http://secure.proxy:3128/"},
      {"http://api.example.com/", "http://plain.proxy:8080/"},
      {"https://localhost:8443/", ""},
      {"http://127.0.0.9/", ""},
      {"http://[::1]:1/", ""},
      {"https://skip.example/", ""},
      {"https://a.skip.example/", ""},
      {"https://noskip.example/", "http://secure.proxy:3128/"},
      {"https://sub.example/", "http://secure.proxy:3128/"},  // ".sub.example": subdomains only
      {"https://x.sub.example/", ""},
      {"https://10.20.30.40/", ""},
      {"https://11.0.0.1/", "http://secure.proxy:3128/"},
      {"https://192.0.2.7/", ""},
      {"https://only.port:8443/", ""},
      {"https://only.port/", "http://secure.proxy:3128/"},
      {"https://[2001:db8::1]/", ""},
  };
  for (const auto& c : cases) {
    auto target = URL::Parse(c.target);
    ASSERT_TRUE(target) << c.target;
    auto got = ProxyFor(s, *target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got ? (*got)->String() : "", c.want) << c.target;
  }

  ProxySettings only_all;
  only_all.all_proxy = "socks5://u:p@fallback:1080";
  auto got = ProxyFor(only_all, *URL::Parse("https://api.example.com/"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Scheme(), "socks5h");

  ProxySettings star;
  star.https_proxy = "http://p:1";
  star.no_proxy = "*";
  EXPECT_FALSE(*ProxyFor(star, *URL::Parse("https://api.example.com/")));
}

TEST(ProxyTest, InvalidProxyIsAnErrorWithoutItsCredentials) {
  ProxySettings s;
  s.https_proxy = "ftp://user:secret@proxy:21";
  auto got = ProxyFor(s, *URL::Parse("https://api.example.com/"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("invalid proxy address"), std::string::npos);
}

}  // namespace
}  // namespace orvello::net
