// The fetch tool: downloads one public web page over HTTP(S) and answers its readable text
// with a little page metadata.
//
// Every address it touches, the one it is given and every redirect target, passes the endpoint
// policy, and every connection (a proxy's included) is dialled through the policy's safe
// dialer, so loopback, private and link-local hosts are reached only when local endpoints are
// allowed. Through a proxy the target's name is resolved by the proxy: only the proxy's
// address is then checked at connection time (the target's address text still is before).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "net/client.h"
#include "tools/tool.h"

namespace orvello::tools::builtin {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";
inline constexpr Duration kFetchDefaultTimeout = std::chrono::seconds(15);
inline constexpr int64_t kFetchDefaultMaxBytes = 1 << 20;
inline constexpr int64_t kFetchDefaultMaxChars = 12000;
inline constexpr int64_t kFetchMaxChars = 50000;
// Requests of one redirect chain, the first included.
inline constexpr int kFetchMaxRequests = 5;

// Thread-safe: fixed after construction; the HTTP client allows concurrent calls.
class FetchTool : public Tool, public MetadataTool {
 public:
  // The user agent is the configured one, or the browser value for "" and "desktop_chrome";
  // a time-out below 1 ns is 15 s, max_bytes below 1 is 1 MiB. enabled is not read here.
  explicit FetchTool(const config::FetchConfig& cfg);

  std::string Description() const override;
  std::string Name() const override;
  // Blocks for the exchange, bounded by the tool's time-out; ctx ends it at once.
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

  Duration Timeout() const { return timeout_; }
  int64_t MaxBytes() const { return max_bytes_; }
  const std::string& UserAgent() const { return user_agent_; }

 private:
  // Constant after construction.
  Duration timeout_;
  int64_t max_bytes_;
  std::string user_agent_;
  bool allow_private_;
  std::shared_ptr<net::Client> client_;
};

std::shared_ptr<FetchTool> NewFetchTool(const config::FetchConfig& cfg);

// The five browser-like request headers (User-Agent, Accept, Accept-Language,
// Accept-Encoding "gzip, deflate, br", Cache-Control), each replacing an earlier value.
void SetFetchHeaders(net::Headers& headers, std::string_view user_agent);

// The redirect rule of fetch: refused once kFetchMaxRequests requests were made ("stopped
// after 5 redirects"), and for a target the endpoint policy refuses (with the policy's
// error); otherwise the fetch headers are set again on the next request.
net::RedirectCheck FetchRedirectCheck(bool allow_private, std::string user_agent);

// The body decoded by its Content-Encoding ("", "identity", "gzip", "deflate" in either of its
// forms, "br"; anything else fails with `unsupported content encoding "<value>"`), at most
// max_bytes decoded bytes (1 MiB when max_bytes <= 0); truncated when more arrived. Reads at
// most max_bytes + 1 decoded bytes, so a compressed bomb costs no more.
struct LimitedBody {
  std::string data;
  bool truncated = false;
};
Result<LimitedBody> ReadLimitedEncoded(net::Reader& body, std::string_view content_encoding,
                                       int64_t max_bytes);

// A client for one of the network tools: safe dialling under allow_private (a proxy's
// address included), the proxy from the environment, the whole-exchange time-out, no body
// decoding of its own.
std::shared_ptr<net::Client> NewToolHTTPClient(bool allow_private, Duration timeout);

}  // namespace orvello::tools::builtin
