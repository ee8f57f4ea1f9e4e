/*
 * Tests the policy at each layer: table cases for IsBlockedIP, IsLocalHost and ValidateHTTPURL,
 * including numeric, percent-escaped and trailing-dot hosts, then PublicIPAddrs over a table
 * resolver. Real requests then go through net::Client to a FakeServer on this machine.
 * TableResolver can count lookups, so tests show when names are resolved. Allow callbacks read
 * atomics, which tests flip between requests to show each connection asks anew.
 */
#include "netpolicy/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "net/client.h"
#include "testing/fake_server.h"

namespace orvello::netpolicy {
namespace {

using net::IPAddr;
using testing::FakeReply;
using testing::FakeServer;

// Records a failure for a text that does not parse and returns the absent address, which
// IsBlockedIP blocks.
IPAddr IP(const char* text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPAddr());
}

TEST(IsBlockedIPTest, Ranges) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.5", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      {"::2", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::a9fe:a9fe", false},
  };
  for (const auto& [text, blocked] : cases) EXPECT_EQ(IsBlockedIP(IP(text)), blocked) << text;
  EXPECT_TRUE(IsBlockedIP(IPAddr()));  // absent
}

TEST(IsLocalHostTest, Names) {
  // "127.1" and a zoned address are no literals to IPAddr::Parse, so IsLocalHost sees non-local
  // names. ValidateHTTPURL still refuses both: DialedHost reads "127.1" and the parser's Host
  // drops the zone.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"  ", true},
      {"[]", true},
      {"localhost", true},
      {" LocalHost ", true},
      {"app.localhost", true},
      {"printer.local", true},
      {"PRINTER.LOCAL", true},
      {"[::1]", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"[::ffff:10.0.0.1]", true},
      {"example.com", false},
      {"localhost.example.com", false},
      {"notlocal", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"127.1", false},         // not an address literal, and not a local name
      {"fe80::1%eth0", false},  // a zone makes it no literal
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(IsLocalHost(host), local) << "'" << host << "'";
}

TEST(ValidateHTTPURLTest, Table) {
  const std::string kLocal(kErrLocalNotAllowed), kHTTPS(kErrHTTPSRequired), kCreds(kErrCredentials),
      kScheme(kErrUnsupportedScheme), kHost(kErrHostRequired);
  struct Case {
    const char* url;
    std::string without_local;   // expected error with local endpoints off ("" = passes)
    std::string with_local;      // and with them on
    const char* host = nullptr;  // the parsed host on success
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "", "", "api.example.com"},
      {"http://api.example.com/v1", kHTTPS, kHTTPS},
      {"http://localhost:8080/v1", kLocal, "", "localhost"},
      {"http://127.0.0.1:11434/v1", kLocal, "", "127.0.0.1"},
      {"http://[::1]:8080/", kLocal, "", "::1"},
      {"http://printer.local/", kLocal, "", "printer.local"},
      {"https://10.1.2.3/", kLocal, "", "10.1.2.3"},
      {"https://foo.localhost/", kLocal, ""},
      {"https://user@api.example.com/", kCreds, kCreds},
      {"https://user:pw@api.example.com/", kCreds, kCreds},
      {"https://@api.example.com/", kCreds, kCreds},
      {"ftp://files.example.com/", kScheme, kScheme},
      {"javascript:alert(1)", kScheme, kScheme},
      {"mailto:a@example.com", kScheme, kScheme},
      {"example.com/path", kScheme, kScheme},
      {"", kScheme, kScheme},
      {"https:///path", kHost, kHost},
      {"http:/host/x", kHost, kHost},
      {"https://:443/", kHost, kHost},
      {"  HTTPS://API.EXAMPLE.COM/v1  ", "", "", "API.EXAMPLE.COM"},
      // Non-canonical IPv4 forms are read as the address the transfer would dial.
      {"https://0x7f.1/", kLocal, "", "127.0.0.1"},
      {"https://2130706433/", kLocal, "", "127.0.0.1"},
      {"https://0177.0.0.1/", kLocal, "", "127.0.0.1"},
      {"http://127.1:8080/", kLocal, "", "127.0.0.1"},
      {"https://0xa9.0xfe.0xa9.0xfe/", kLocal, "", "169.254.169.254"},
      {"https://[::ffff:127.0.0.1]/", kLocal, ""},
      {"https://[fe80::1%25eth0]/", kLocal, ""},
      {"https://100.64.0.1/", "", ""},
      {"https://[2001:db8::1]:8443/", "", "", "2001:db8::1"},
      // Hosts the parser leaves for the resolver to normalise are judged as dialled.
      {"https://%31%32%37.1/", kLocal, ""},
      {"https://%31%30.0.0.1/", kLocal, ""},
      {"https://localhost./", kLocal, ""},
      {"https://LOCALHOST./", kLocal, ""},
      {"https://127.0.0.1./", kLocal, ""},
      {"https://printer.local./", kLocal, ""},
      {"https://[::127.0.0.1]/", kLocal, ""},
      {"https://[64:ff9b::a9fe:a9fe]/", kLocal, ""},
      {"https://api.example.com./v1", "", ""},
      {"https://%61pi.example.com/", "", ""},
      {"https://[::8.8.8.8]/", "", ""},
  };
  for (const auto& c : cases) {
    // Each URL is tried with local endpoints off, then on, against the matching expected error.
    for (bool allow : {false, true}) {
      const std::string& want = allow ? c.with_local : c.without_local;
      auto got = ValidateHTTPURL(c.url, allow);
      if (want.empty()) {
        ASSERT_TRUE(got) << c.url << " allow=" << allow << ": " << got.error().Message();
        // The parsed host is compared only where a case gives one.
        if (c.host != nullptr) EXPECT_EQ(got->Host(), c.host) << c.url;
      } else {
        ASSERT_FALSE(got) << c.url << " allow=" << allow;
        EXPECT_EQ(got.error().Message(), want) << c.url << " allow=" << allow;
      }
    }
  }
}

TEST(ValidateHTTPURLTest, ParseErrorsAreReturnedWithoutSecrets) {
  // The scheme and host checks pass for both, so the parser's own error is returned: port 99999 is
  // out of range, and the second host holds a space. The message must carry the redacted text,
  // without the query that holds "secret".
  for (const char* url : {"https://api.example.com:99999/", "https://exa mple.com/?key=secret"}) {
    auto got = ValidateHTTPURL(url, false);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().Message().starts_with("parse \"")) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
}

// A resolver answering from a table; unknown names fail.
net::Resolver TableResolver(std::map<std::string, std::vector<std::string>> table,
                            std::atomic<int>* calls = nullptr) {
  // The table is moved into the resolver. The counter is shared by pointer, so it must outlive the
  // resolver and is read by the caller after requests.
  return [table = std::move(table), calls](const ContextPtr&,
                                           std::string_view host) -> Result<std::vector<IPAddr>> {
    if (calls != nullptr) ++*calls;
    auto it = table.find(std::string(host));
    if (it == table.end()) return Fail("lookup " + std::string(host) + ": no such host");
    std::vector<IPAddr> out;
    // Entries are assumed to be valid literals; the parse result is dereferenced unchecked.
    for (const auto& a : it->second) out.push_back(*IPAddr::Parse(a));
    return out;
  };
}

TEST(PublicIPAddrsTest, InjectedResolver) {
  auto resolver = TableResolver({
      {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
      {"private.example", {"192.168.1.5"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.1"}},
      {"mapped.example", {"::ffff:127.0.0.1"}},
      {"empty.example", {}},
  });
  auto ctx = Background();
  auto pub = PublicIPAddrs(ctx, "public.example", resolver);
  ASSERT_TRUE(pub);
  // Answers come back in the resolver's order, IPv4 and IPv6 alike.
  ASSERT_EQ(pub->size(), 2u);
  EXPECT_EQ((*pub)[0].String(), "93.184.216.34");
  EXPECT_EQ((*pub)[1].String(), "2606:2800:220:1::1");

  // "mixed.example" fails on one private answer among public ones. The literals are refused
  // without any lookup.
  for (const char* host :
       {"private.example", "mixed.example", "mapped.example", "127.0.0.1", "::1", "0.0.0.0"}) {
    auto got = PublicIPAddrs(ctx, host, resolver);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().Message(), kErrBlockedAddress) << host;
  }
  auto literal = PublicIPAddrs(ctx, "8.8.4.4", resolver);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->size(), 1u);

  auto missing = PublicIPAddrs(ctx, "missing.example", resolver);
  ASSERT_FALSE(missing);
  // The message nests the resolver's own message after the quoted host, and the cause is kept.
  EXPECT_EQ(missing.error().Message(),
            "resolve host \"missing.example\": lookup missing.example: no such host");
  ASSERT_NE(missing.error().Cause(), nullptr);
  auto empty = PublicIPAddrs(ctx, "empty.example", resolver);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "resolve host \"empty.example\": no addresses");
}

net::ClientOptions Options(net::Dialer dialer) {
  net::ClientOptions o;
  o.dialer = std::move(dialer);
  // Empty proxy settings here; the proxy test replaces them with the fake server's URL.
  o.proxy = net::ProxySettings{};
  return o;
}

Result<net::Reply> Get(net::Client& client, const std::string& url) {
  auto req = net::NewRequest("GET", url);
  // A request that cannot be built is returned as the failure without reaching the client.
  if (!req) return Fail(req.error());
  return client.Do(Background(), std::move(*req));
}

class SafeDialTest : public ::testing::Test {
 protected:
  // Every test starts with GET /x answering 200 "reached".
  SafeDialTest() { server_.Reply("GET", "/x", FakeReply::Text(200, "reached")); }
  std::string Port() const { return std::to_string(server_.Port()); }
  FakeServer server_;
};

TEST_F(SafeDialTest, LoopbackServerIsRefusedUnlessLocalEndpointsAllowed) {
  std::atomic<bool> allow{false};
  net::Client client(Options(SafeDialContext([&] { return allow.load(); })));
  // The server's own URL and the name "localhost" are both refused; the name goes through
  // resolution and fails on its loopback answer.
  for (const std::string& url : {server_.URL("/x"), "http://localhost:" + Port() + "/x"}) {
    auto refused = Get(client, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_NE(refused.error().Message().find(kErrBlockedAddress), std::string::npos)
        << refused.error().Message();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The callback is asked at each connection.
  allow = true;
  auto reached = Get(client, server_.URL("/x"));
  ASSERT_TRUE(reached) << reached.error().Message();
  EXPECT_EQ(reached->body, "reached");
  allow = false;
  EXPECT_FALSE(Get(client, server_.URL("/x")));
  // Only the allowed request reached the server. The request after allow is turned off fails
  // although a connection to the same server was just made.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(SafeDialTest, NamesAreResolvedAgainAtEachConnectionAndCheckedAsAWhole) {
  std::atomic<int> lookups{0};
  auto resolver = TableResolver({{"private.example", {"192.168.1.5"}},
                                 {"mixed.example", {"93.184.216.34", "127.0.0.1"}},
                                 {"rebind.example", {"127.0.0.1"}}},
                                &lookups);
  // A null callback never allows local endpoints.
  net::Client client(Options(SafeDialContext(nullptr, resolver)));
  for (const char* host : {"private.example", "mixed.example", "rebind.example"}) {
    auto got = Get(client, "http://" + std::string(host) + ":" + Port() + "/x");
    ASSERT_FALSE(got) << host;
    // The client prefixes the method and URL; the planner's message follows unchanged.
    EXPECT_EQ(got.error().Message(), "Get \"http://" + std::string(host) + ":" + Port() +
                                         "/x\": " + std::string(kErrBlockedAddress));
  }
  // One lookup per request: each name is resolved afresh for its connection.
  EXPECT_EQ(lookups.load(), 3);
  EXPECT_EQ(server_.RequestCount(), 0u);

  auto missing = Get(client, "https://missing.example/");
  ASSERT_FALSE(missing);
  // The https request fails at resolution, before any connection.
  EXPECT_NE(missing.error().Message().find("resolve host \"missing.example\""), std::string::npos);
}

TEST_F(SafeDialTest, AllowedDialUsesOrdinaryResolution) {
  std::atomic<int> lookups{0};
  auto resolver = TableResolver({}, &lookups);
  net::Dialer base;
  base.connect_timeout = std::chrono::seconds(5);
  // The base's timeout survives wrapping, and an always-true callback means local targets are
  // dialled.
  net::Dialer dialer = SafeDialContextWithDialer([] { return true; }, base, resolver);
  EXPECT_EQ(dialer.connect_timeout, std::chrono::seconds(5));
  net::Client client(Options(dialer));
  auto got = Get(client, "http://localhost:" + Port() + "/x");
  ASSERT_TRUE(got) << got.error().Message();
  // No lookup: an allowed dial never consults the injected resolver, whose empty table would have
  // failed.
  EXPECT_EQ(lookups.load(), 0);
}

TEST_F(SafeDialTest, AProxyOnTheLocalNetworkNeedsLocalEndpoints) {
  // The fake server stands in for a proxy on this machine.
  server_.Route("GET", "http://public.example/x",
                [](const testing::RecordedRequest&) { return FakeReply::Text(200, "proxied"); });
  std::atomic<bool> allow{false};
  auto opts = Options(SafeDialContext([&] { return allow.load(); }));
  opts.proxy = net::ProxySettings{.http_proxy = server_.URL("")};
  net::Client client(opts);
  // The target is public, but the planner sees the proxy's loopback address and refuses it.
  auto refused = Get(client, "http://public.example/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(kErrBlockedAddress), std::string::npos);
  EXPECT_EQ(server_.RequestCount(), 0u);

  allow = true;
  // With local endpoints allowed, the same request goes through the proxy.
  auto proxied = Get(client, "http://public.example/x");
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_EQ(proxied->body, "proxied");
}

}  // namespace
}  // namespace orvello::netpolicy
