// How a Client opens connections: time-outs, keep-alive, and the hook through which an
// endpoint policy decides, before every connection, which addresses may be dialled.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/ip.h"

namespace orvello::net {

// A name lookup: the addresses of `host` in the resolver's order.
using Resolver =
    std::function<Result<std::vector<IPAddr>>(const ContextPtr& ctx, std::string_view host)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6). An IP literal answers itself without a
// lookup. getaddrinfo cannot be interrupted, so a lookup runs on a thread of its own that the
// caller stops waiting for when the context ends; that thread only finishes its lookup and
// ends (it holds nothing of the caller's). Errors read "lookup <host>: <reason>" with a
// NetError of kind kResolve.
Resolver SystemResolver();

// The decision for one connection target (the request's host, or the proxy's when a proxy
// is used).
struct DialPlan {
  // false: dial as usual (the system resolver, any address).
  // true: only `addresses` may be dialled, in this order; every socket that the transport
  // opens is checked again against them and against `check` before it exists.
  bool restricted = false;
  std::vector<IPAddr> addresses;
  // Run for each address the transport is about to connect to (restricted plans only); an
  // error refuses it, and the exchange fails with that error when no address is left.
  std::function<Status(const IPAddr&)> check;
  // Connections made under different keys are never shared.
  std::string policy_key;
};

using DialPlanner =
    std::function<Result<DialPlan>(const ContextPtr& ctx, std::string_view host, int port)>;

struct Dialer {
  // Connection phase (TCP and TLS, across all addresses); 0 leaves the transport's default.
  Duration connect_timeout{0};
  // TCP keep-alive probe interval; 0 or less switches keep-alive off.
  Duration keep_alive{std::chrono::seconds(30)};
  // Consulted before every connection target; empty means ordinary dialling.
  DialPlanner planner;
};

}  // namespace orvello::net
