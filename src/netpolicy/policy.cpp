/*
 * Enforces the endpoint policy at two points: ValidateHTTPURL judges a URL text before any
 * request, and the planner built by SafeDialContextWithDialer judges resolved addresses at each
 * connection. Both end in IsBlockedIP, which reads IPv4 addresses written in IPv6 form as IPv4
 * before testing ranges. ValidateHTTPURL pairs libcurl's parse with its own reading of the raw
 * scheme and authority, so texts the parser takes too leniently still fail. It also normalises the
 * host with DialedHost, so numeric IPv4 spellings are judged as the address dialled.
 * PublicIPAddrs, shared by the planner, accepts a host only when every answer is public.
 */
#include "netpolicy/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace orvello::netpolicy {
namespace {

// RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-" or ".". It only decides whether
// the text before the first colon is a scheme; "example.com/path" (no colon) and "a b:x" yield
// none.
bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// What the text itself says about its authority, for the cases where the URL parser is more
// lenient than the standard ("https:///x" or "http:/x" have no host, though the parser would
// take the first path segment as one).
struct Authority {
  bool present = false;  // "//" follows the scheme
  // Everything between "//" and the first "/", "?" or "#", user information and port included;
  // ValidateHTTPURL searches it for "@".
  std::string_view text;
  std::string_view host;  // without user information and port
};

// Example: "//u@[::1]:8080/x" gives text "u@[::1]:8080" and host "::1"; "///path" gives present
// with empty text and host. A "[" without "]" keeps everything after it. A text not starting with
// "//" returns the default, not present.
Authority SplitAuthority(std::string_view after_scheme) {
  Authority a;
  if (!after_scheme.starts_with("//")) return a;
  a.present = true;
  std::string_view rest = after_scheme.substr(2);
  // find_first_of answers npos when no delimiter follows, and min then keeps the whole rest.
  a.text = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  std::string_view host = a.text;
  // The last "@" ends the user information, so "a@b@host" still yields "host".
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  a.host = host;
  return a;
}

// The host as the transfer will dial it, for judging. The URL parser decodes percent escapes
// but leaves what they spell unnormalised ("%31%32%37.1" stays "127.1"), and the resolver then
// reads every IPv4 form inet_aton does; a name may carry one trailing dot ("localhost.").
std::string DialedHost(std::string_view host) {
  std::string out(host);
  // Only one dot is dropped, and never from "." alone.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  const bool ipv4_form =
      !out.empty() && out.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos;
  in_addr addr{};
  if (ipv4_form && ::inet_aton(out.c_str(), &addr) != 0) {
    // s_addr is in network byte order, so its bytes in memory are the octets in written order.
    const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
    return net::IPAddr::V4(b[0], b[1], b[2], b[3]).String();
  }
  return out;
}

// Locale-independent ASCII lowering for the raw scheme text, used before the parser has run.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsBlockedIP(const net::IPAddr& addr) {
  // Unmap turns ::ffff:a.b.c.d into the IPv4 address, so it takes the IPv4 branch.
  net::IPAddr ip = addr.Unmap();
  if (!ip.Valid()) return true;
  const auto& b = ip.Bytes();
  if (ip.Is4()) {
    if (b[0] == 127) return true;                                       // loopback
    if (b[0] == 10) return true;                                        // private
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;                // private
    if (b[0] == 192 && b[1] == 168) return true;                        // private
    if (b[0] == 169 && b[1] == 254) return true;                        // link-local
    if ((b[0] & 0xf0) == 224) return true;                              // multicast
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    return false;
  }
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // unspecified, loopback
  // IPv4-compatible (::/96) and NAT64 (64:ff9b::/96) addresses reach their IPv4 address.
  static constexpr std::array<uint8_t, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (compatible || std::equal(kNat64.begin(), kNat64.end(), b.begin())) {
    return IsBlockedIP(net::IPAddr::V4(b[12], b[13], b[14], b[15]));
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xff) return true;                           // multicast
  return false;
}

bool IsLocalHost(std::string_view raw) {
  std::string host = text::ToLower(text::TrimSpace(raw));
  // Every leading and trailing "[" or "]" is stripped, not one pair; a text of brackets only
  // counts as local.
  size_t first = host.find_first_not_of("[]");
  if (first == std::string::npos) return true;
  size_t last = host.find_last_not_of("[]");
  host = host.substr(first, last - first + 1);
  if (host.empty()) return true;
  // A literal is judged by its ranges alone; anything else only by its name.
  if (auto ip = net::IPAddr::Parse(host)) return IsBlockedIP(*ip);
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local");
}

Result<net::URL> ValidateHTTPURL(std::string_view raw, bool allow_local_endpoints) {
  std::string_view text = text::TrimSpace(raw);
  // The scheme is read from the raw text so that a parse failure can still be reported by the rule
  // it breaks.
  size_t colon = text.find(':');
  std::string_view scheme_text =
      colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
  bool has_scheme = ValidScheme(scheme_text);
  std::string scheme = has_scheme ? LowerASCII(scheme_text) : std::string();
  Authority authority;
  // colon + 1 is in range because a valid scheme implies a colon was found.
  if (has_scheme) authority = SplitAuthority(text.substr(colon + 1));

  auto parsed = net::URL::Parse(text);
  if (!parsed) {
    // The parser refuses some texts that are well-formed references of another kind; report
    // those by the rule they break.
    if (scheme != "http" && scheme != "https") return Fail(std::string(kErrUnsupportedScheme));
    if (!authority.present || authority.host.empty()) return Fail(std::string(kErrHostRequired));
    return Fail(parsed.error());
  }
  // Once parsing succeeds, the parser's lower-cased scheme decides.
  scheme = parsed->Scheme();
  if (scheme != "http" && scheme != "https") return Fail(std::string(kErrUnsupportedScheme));
  // Any "@" in the raw authority refuses the URL, whatever the parser reports.
  if (parsed->HasUserInfo() || authority.text.find('@') != std::string_view::npos) {
    return Fail(std::string(kErrCredentials));
  }
  std::string host = parsed->Host();
  // Raw and parsed host must both be non-empty: "http:/host/x" has no "//", so the parser's host
  // "host" alone does not pass.
  if (!authority.present || authority.host.empty() || host.empty()) {
    return Fail(std::string(kErrHostRequired));
  }
  bool local = IsLocalHost(DialedHost(host));
  if (local && !allow_local_endpoints) return Fail(std::string(kErrLocalNotAllowed));
  if (scheme == "https") return std::move(*parsed);
  // Only allowed local endpoints may use plain http.
  if (local && allow_local_endpoints) return std::move(*parsed);
  return Fail(std::string(kErrHTTPSRequired));
}

Result<std::vector<net::IPAddr>> PublicIPAddrs(const ContextPtr& ctx, std::string_view host,
                                               const net::Resolver& resolver) {
  // A literal is judged directly and never sent to the resolver.
  if (auto ip = net::IPAddr::Parse(host)) {
    if (IsBlockedIP(*ip)) return Fail(std::string(kErrBlockedAddress));
    return std::vector<net::IPAddr>{*ip};
  }
  // An absent resolver falls back to the system's for this call.
  net::Resolver resolve = resolver ? resolver : net::SystemResolver();
  auto addrs = resolve(ctx, host);
  if (!addrs) {
    // WrapText keeps the resolver's error as cause while the message names the host.
    return Fail(WrapText(addrs.error(),
                         "resolve host " + text::Quote(host) + ": " + addrs.error().Message()));
  }
  if (addrs->empty()) return Fail("resolve host " + text::Quote(host) + ": no addresses");
  // One blocked answer refuses the whole host, so a name mixing public and private addresses
  // cannot be dialled through its public one.
  for (const auto& ip : *addrs) {
    if (IsBlockedIP(ip)) return Fail(std::string(kErrBlockedAddress));
  }
  return std::move(*addrs);
}

net::Dialer SafeDialContextWithDialer(AllowFunc allow, net::Dialer dialer, net::Resolver resolver) {
  // The resolver is chosen once, when the dialer is built, and captured by value.
  net::Resolver resolve = resolver ? std::move(resolver) : net::SystemResolver();
  dialer.planner = [allow = std::move(allow), resolve](const ContextPtr& ctx, std::string_view host,
                                                       int /*port*/) -> Result<net::DialPlan> {
    net::DialPlan plan;
    // A null or false callback leads to the restricted plan. A true answer returns a plan with no
    // addresses and restricted unset, so the target is dialled unchanged.
    if (allow && allow()) {
      plan.policy_key = "netpolicy:local-allowed";
      return plan;
    }
    // The port is ignored; only the host is judged.
    auto addrs = PublicIPAddrs(ctx, host, resolve);
    if (!addrs) return Fail(addrs.error());
    if (addrs->empty()) {
      return Fail("resolve host " + text::Quote(host) + ": no public addresses");
    }
    plan.restricted = true;
    plan.addresses = std::move(*addrs);
    // Each address is checked again when its socket is opened.
    plan.check = [](const net::IPAddr& ip) -> Status {
      if (IsBlockedIP(ip)) return Fail(std::string(kErrBlockedAddress));
      return Ok();
    };
    plan.policy_key = "netpolicy:public-only";
    return plan;
  };
  return dialer;
}

net::Dialer SafeDialContext(AllowFunc allow, net::Resolver resolver) {
  // A default Dialer supplies no settings of its own.
  return SafeDialContextWithDialer(std::move(allow), net::Dialer{}, std::move(resolver));
}

}  // namespace orvello::netpolicy
