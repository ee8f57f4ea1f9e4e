// Turns the model section of the configuration into a ready Provider: the endpoint is checked
// with the trust policy first, then the adapter is chosen by the provider name.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"

namespace orvello::providerfactory {

// The trust area of model endpoints.
inline constexpr std::string_view kAreaProviderEndpoint = "provider_endpoint";

// Builds the provider for `model`; nothing is connected yet. The application name, version and
// distribution go out as request headers. `env` supplies ANTHROPIC_API_KEY (the Anthropic key
// when the section has none) and the OpenAI adapter's OPENAI_* defaults.
// Fails with "provider api_base %q is not trusted: <reason>" or "unsupported provider %q".
Result<provider::ProviderPtr> New(std::string_view app_name, std::string_view version,
                                  std::string_view distribution, const config::ModelConfig& model,
                                  const config::Environment& env = config::SystemEnvironment());

// No error when the base the chosen adapter would dial is trusted: the configured base, or,
// for the OpenAI-compatible adapter without one, OPENAI_BASE_URL. An empty base is trusted
// (the adapter's public endpoint).
Status validateAPIBase(const config::ModelConfig& model,
                       const config::Environment& env = config::SystemEnvironment());

// The base the adapter for `model` would use when the section names none: OPENAI_BASE_URL for
// the OpenAI-compatible adapter, "" otherwise.
std::string effectiveAPIBase(const config::ModelConfig& model, const config::Environment& env);

// The adapters' settings from the section, nothing trimmed or defaulted. The Anthropic key
// falls back to ANTHROPIC_API_KEY when the section has none.
provider::openai::OpenAIConfig openAIConfigFromModel(std::string_view app_name,
                                                     std::string_view version,
                                                     std::string_view distribution,
                                                     const config::ModelConfig& model);
provider::anthropic::AnthropicConfig anthropicConfigFromModel(std::string_view app_name,
                                                              std::string_view version,
                                                              std::string_view distribution,
                                                              const config::ModelConfig& model,
                                                              const config::Environment& env);

// The OpenAI adapter's environment lookups through `env`.
provider::openai::Options openAIOptions(const config::Environment& env);

}  // namespace orvello::providerfactory
