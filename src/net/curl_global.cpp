#include "net/curl_global.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvello::net::internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      std::fputs("libcurl global initialisation failed\n", stderr);
      std::abort();
    }
  });
}

}  // namespace orvello::net::internal
