// Endpoint policy: keeps every address the program reaches on the user's behalf away from the
// user's own machine and local network unless local endpoints are allowed, and demands https
// for everything public. ValidateHTTPURL checks an address before use; the safe dial planner
// checks the addresses actually connected to, after name resolution.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dial.h"
#include "net/ip.h"
#include "net/url.h"

namespace orvello::netpolicy {

// Where callers keep the switch.
struct Policy {
  bool allow_local_endpoints = false;
};

inline constexpr std::string_view kErrUnsupportedScheme = "only http and https URLs are supported";
inline constexpr std::string_view kErrCredentials =
    "URLs with embedded credentials are not allowed";
inline constexpr std::string_view kErrHostRequired = "URL host is required";
inline constexpr std::string_view kErrLocalNotAllowed =
    "local and private network endpoints require trust.allow_local_endpoints";
inline constexpr std::string_view kErrHTTPSRequired = "public endpoints must use https";
inline constexpr std::string_view kErrBlockedAddress =
    "private, loopback, link-local, multicast, and unspecified hosts are not allowed";

// Loopback, private, link-local unicast, multicast, unspecified, or absent; an IPv4 address
// in IPv6 form (::ffff:a.b.c.d, the IPv4-compatible ::a.b.c.d and NAT64's 64:ff9b::a.b.c.d)
// counts as the IPv4 address.
bool IsBlockedIP(const net::IPAddr& ip);

// Trimmed, lower-cased and stripped of "[" and "]" at both ends: empty, an IP literal that
// IsBlockedIP refuses, "localhost", or a name ending in ".localhost" or ".local". Names are
// not resolved here.
bool IsLocalHost(std::string_view host);

// Checks an address text; on success answers it parsed (hand that same URL to the request).
// The host is judged as it will be dialled: one trailing dot dropped, and any IPv4 form the
// resolver reads ("127.1", "0x7f.1", also when spelt with percent escapes) as its address.
Result<net::URL> ValidateHTTPURL(std::string_view raw, bool allow_local_endpoints);

// The addresses of `host` when none of them is local. An absent resolver means the system's.
Result<std::vector<net::IPAddr>> PublicIPAddrs(const ContextPtr& ctx, std::string_view host,
                                               const net::Resolver& resolver = {});

// Answers, at each connection, whether local endpoints are allowed; absent means no.
using AllowFunc = std::function<bool()>;

// A dialer whose planner enforces the policy: when `allow` answers true the target is dialled
// unchanged; otherwise its host goes through PublicIPAddrs, and only the answered addresses
// are dialled (in order; the first that connects is used), each checked again when its socket
// is opened. Time-outs and keep-alive come from `dialer`. The planner sees the proxy's address
// when a proxy is in use, so a proxy on the local network needs local endpoints allowed.
net::Dialer SafeDialContextWithDialer(AllowFunc allow, net::Dialer dialer,
                                      net::Resolver resolver = {});
// The same over a dialer without settings of its own.
net::Dialer SafeDialContext(AllowFunc allow, net::Resolver resolver = {});

}  // namespace orvello::netpolicy
