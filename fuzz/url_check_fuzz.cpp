// The endpoint check: any text is refused or accepted, and an accepted address never leads to
// a local or private host while local endpoints are off.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/ip.h"
#include "net/url.h"
#include "netpolicy/policy.h"

using namespace orvello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = net::URL::Parse(text)) {
    (void)url->Host();
    (void)url->Origin();
    (void)url->Redacted();
  }
  auto strict = netpolicy::ValidateHTTPURL(text, false);
  (void)netpolicy::ValidateHTTPURL(text, true);
  if (!strict) return 0;
  std::string host = strict->Host();
  if (netpolicy::IsLocalHost(host)) std::abort();
  if (auto ip = net::IPAddr::Parse(host); ip && netpolicy::IsBlockedIP(*ip)) std::abort();
  in_addr v4{};
  if (host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
      ::inet_aton(host.c_str(), &v4) != 0) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    if (netpolicy::IsBlockedIP(net::IPAddr::V4(b[0], b[1], b[2], b[3]))) std::abort();
  }
  return 0;
}
