// Proxy selection from the environment, made explicit so that the dial policy sees (and
// checks) the proxy's address like any other connection target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace orvello::net {

struct ProxySettings {
  std::string http_proxy;   // for http:// targets
  std::string https_proxy;  // for https:// targets
  std::string all_proxy;    // for either, when the scheme's own setting is empty
  std::string no_proxy;     // comma-separated exclusions
};

using GetEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY
// (the lower-case name wins when both are set and not empty). `getenv` defaults to the
// process environment.
ProxySettings ProxyFromEnvironment(const GetEnvFunc& getenv = {});

// The proxy for a request to `target`, or nothing for a direct connection. A proxy value
// without a scheme means http://; the schemes http, https, socks5 and socks5h are accepted
// (socks5 is used as socks5h, so the proxy resolves the target's name). Targets on
// "localhost" or a loopback address never use a proxy. no_proxy entries: "*" (everything),
// an IP address, a CIDR range, "name" (the name and its subdomains), ".name" (subdomains
// only), each optionally with ":port". Errors read `invalid proxy address "<redacted>": ...`.
Result<std::optional<URL>> ProxyFor(const ProxySettings& settings, const URL& target);

}  // namespace orvello::net
