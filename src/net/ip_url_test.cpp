#include <gtest/gtest.h>

#include "net/ip.h"
#include "net/url.h"

namespace orvello::net {
namespace {

TEST(IPAddrTest, ParseForms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"127.00.0.1", nullptr},  // leading zeros are not decimal
      {"0177.0.0.1", nullptr},
      {"127.1", nullptr},
      {"2130706433", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.", nullptr},
      {"", nullptr},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%eth0", nullptr},  // zones are not literals
      {"[::1]", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.text;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.text;
      EXPECT_EQ(ip->String(), c.want) << c.text;
    }
  }
}

TEST(IPAddrTest, UnmapTurnsMappedIPv6IntoIPv4) {
  auto mapped = IPAddr::Parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is6());
  EXPECT_EQ(mapped->Unmap(), IPAddr::V4(10, 1, 2, 3));
  EXPECT_TRUE(IPAddr::Parse("::10.1.2.3")->Unmap().Is6());  // the compatible form stays IPv6
  EXPECT_EQ(IPAddr::Parse("::1")->HostText(), "[::1]");
  EXPECT_FALSE(IPAddr().Valid());
}

TEST(URLTest, ParserNormalisesHostsAsTheTransferWillDialThem) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://0x7f.1/", "127.0.0.1", 80},
      {"http://2130706433/", "127.0.0.1", 80},
      {"http://0177.0.0.1:8080/", "127.0.0.1", 8080},
      {"HTTPS://Example.COM/A", "Example.COM", 443},
      {"http://[::1]:9/x", "::1", 9},
      {"http://[fe80::1%25eth0]/", "fe80::1", 80},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->Host(), c.host) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
  }
  EXPECT_EQ(URL::Parse("HTTPS://Example.COM/A")->Scheme(), "https");
}

TEST(URLTest, UserInfoRedactionAndOrigin) {
  auto u = URL::Parse("https://user:secret@api.example.com:8443/v1/x?key=k#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->HasUserInfo());
  EXPECT_EQ(u->Origin(), "https://api.example.com:8443");
  EXPECT_EQ(u->Redacted(), "https://api.example.com:8443/v1/x");
  EXPECT_TRUE(URL::Parse("https://@h/")->HasUserInfo());
  EXPECT_FALSE(URL::Parse("https://h/")->HasUserInfo());

  EXPECT_EQ(RedactURLText("https://u:p@h/x?token=1"), "https://***@h/x");
  EXPECT_EQ(RedactURLText("h/x#f"), "h/x");
  auto bad = URL::Parse("https://u:p@h:99999/?key=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("p@"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("key"), std::string::npos) << bad.error().Message();
}

TEST(URLTest, ResolveReference) {
  auto base = URL::Parse("http://h:1/a/b?q=1");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Resolve("c")->String(), "http://h:1/a/c");
  EXPECT_EQ(base->Resolve("/d?x=2")->String(), "http://h:1/d?x=2");
  EXPECT_EQ(base->Resolve("//other/e")->String(), "http://other/e");
  EXPECT_EQ(base->Resolve("https://x.example/")->Origin(), "https://x.example");
}

}  // namespace
}  // namespace orvello::net

namespace orvello::net {
namespace {

TEST(URLTest, QueryEscape) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace orvello::net
