// Provider checks of the settings dialog: which key a check uses, the model listing of an
// OpenAI-compatible or Anthropic endpoint, and the decoding of its answer. Nothing here
// changes the configuration.
//
// The listing is sent without following redirects, through the endpoint policy's dialler
// (local addresses only with allow_local, also after name resolution) and the proxy from the
// environment; a redirect is a failed fetch like any other status outside 200-299, so the key
// never reaches another origin. At most 4 MiB of the body is read.
//
// Error texts:
//   "API base URL is required before fetching models", "invalid API base URL %q",
//   "invalid Anthropic API base URL %q", "provider API base is not trusted: <cause>",
//   "model fetch failed: <body, at most 1,024 bytes, or the status line>",
//   "decode model list: <cause>", "provider returned no models",
//   "unsupported provider kind %q"; the transport's own errors as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"
#include "desktop/views/settings.h"

namespace orvello::desktop {

inline constexpr std::string_view kErrFetchBaseRequired =
    "API base URL is required before fetching models";
inline constexpr std::string_view kErrNoModels = "provider returned no models";
// Bytes of a failed listing's body kept in its error text.
inline constexpr size_t kModelFetchErrorBytes = 1024;
inline constexpr int64_t kModelListMaxBytes = 4 * 1024 * 1024;

// The view's trimmed key unless blank or "***"; else, with `api_key_set` and a tree, the
// trimmed key of the first stored item whose id is the view's trimmed id; else "". Never the
// environment.
std::string effectiveProviderAPIKey(const config::Config* cfg, const views::ProviderView& v);

// The key the live model check uses: the view's trimmed key unless blank or "***"; else the
// stored model key, but only when the stored provider is the view's (trimmed, any letter
// case); else "" (the probe then falls back to ANTHROPIC_API_KEY or OPENAI_API_KEY by
// provider).
std::string modelCheckAPIKey(const config::Config* cfg, const views::ModelView& v);

// "openai" for a blank or "openai_compatible" kind, "anthropic" for "anthropic"; otherwise
// "unsupported provider kind %q".
Result<std::string> runtimeProviderNameFromView(const views::ProviderView& v);

// The listing URL of an OpenAI-compatible base: trailing "/" dropped from the path, then
// "/models"; the query kept, the fragment dropped.
Result<std::string> providerModelsEndpoint(std::string_view api_base);
// The Anthropic API URL for `path` ("models"): a blank base is the public one; the path gets
// "/v1" unless it ends so, then "/" and `path`.
Result<std::string> anthropicAPIEndpoint(std::string_view api_base, std::string_view path);
// The endpoint policy's verdict: "provider API base is not trusted: <cause>".
Status validateProviderModelsEndpoint(std::string_view url, bool allow_local);

// The model ids an endpoint lists. Blocks until the answer or the end of ctx.
Result<std::vector<std::string>> fetchOpenAICompatibleModels(const ContextPtr& ctx,
                                                             std::string_view api_base,
                                                             std::string_view key, bool allow_local,
                                                             const config::Environment& env);
Result<std::vector<std::string>> fetchAnthropicModels(const ContextPtr& ctx,
                                                      std::string_view api_base,
                                                      std::string_view key, bool allow_local,
                                                      const config::Environment& env);

// {"data":[{"id":...},...]}: ids trimmed, blanks and repeats dropped in order.
Result<std::vector<std::string>> decodeModelList(std::string_view body);

// The fetched ids as catalogue models: the first enabled, all with tool support.
std::vector<views::ProviderModelView> providerModelViews(const std::vector<std::string>& ids);

}  // namespace orvello::desktop
