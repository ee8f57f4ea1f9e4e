// The web_search tool: asks a configured SearXNG instance for web results and answers a short,
// normalised list of hits (title, address, snippet, publication date).
//
// The endpoint passes the endpoint policy and every connection is dialled through its safe
// dialer. With an API key no redirect is followed at all (a 3xx answers
// "web_search.bad_status"), so the key never travels on; without one, every redirect target
// passes the endpoint policy too, and a chain stops after 10 requests. The key appears in no
// error text or detail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "net/client.h"
#include "tools/tool.h"

namespace orvello::tools::builtin {

inline constexpr int64_t kWebSearchDefaultLimit = 5;
inline constexpr int64_t kWebSearchMaxLimit = 10;
inline constexpr int64_t kWebSearchMaxResponse = 1 << 20;
inline constexpr Duration kWebSearchTimeout = std::chrono::seconds(15);

// Thread-safe: fixed after construction; the HTTP client allows concurrent calls.
class WebSearchTool : public Tool, public MetadataTool {
 public:
  // provider trimmed ("" is "searxng"), endpoint trimmed without trailing "/", api_key trimmed,
  // limit below 1 is 5. enabled is not read here.
  explicit WebSearchTool(const config::WebSearchConfig& cfg);

  std::string Description() const override;
  std::string Name() const override;
  // Blocks for the exchange (at most 15 s); ctx ends it at once.
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

  const std::string& Provider() const { return provider_; }
  const std::string& Endpoint() const { return endpoint_; }
  int64_t DefaultLimit() const { return default_limit_; }

 private:
  RunResult RunSearXNG(const ContextPtr& ctx, const std::string& query, int64_t limit);

  // Constant after construction.
  std::string provider_;
  std::string endpoint_;
  std::string api_key_;
  int64_t default_limit_;
  bool allow_private_;
  std::shared_ptr<net::Client> client_;
};

std::shared_ptr<WebSearchTool> NewWebSearchTool(const config::WebSearchConfig& cfg);

// Go's url.QueryEscape: letters, digits and "-_.~" kept, space as "+", the rest %XX.
std::string QueryEscape(std::string_view s);

}  // namespace orvello::tools::builtin
