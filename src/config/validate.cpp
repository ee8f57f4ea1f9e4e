/*
 * Decides whether a loaded configuration can run: the provider must be empty, openai or anthropic,
 * and a key must be found in the configuration or the environment. A model name is required, and a
 * non-empty API base must pass the network policy. NeedsOnboarding chains the file existence
 * check, Load and this validation.
 */
#include "config/validate.h"

#include "base/text.h"
#include "config/load.h"
#include "netpolicy/policy.h"

namespace orvello::config {

bool supportedRuntimeProvider(std::string_view provider) {
  // Spaces and case are ignored, so " OpenAI " is accepted, and an empty provider is also
  // accepted.
  const std::string p = text::ToLower(text::TrimSpace(provider));
  return p.empty() || p == "openai" || p == "anthropic";
}

// A key in the configuration wins. Otherwise the variable is chosen by provider, with any provider
// other than anthropic reading OPENAI_API_KEY; a missing variable gives "".
std::string resolvedAPIKey(const Config* config, const Environment& env) {
  if (config == nullptr) return "";
  if (!config->model.api_key.empty()) return config->model.api_key;
  const bool anthropic = text::EqualFold(config->model.provider, "anthropic");
  return env.Getenv(anthropic ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY").value_or("");
}

Status validateProviderAPIBase(std::string_view api_base, bool allow_local_endpoints) {
  const std::string_view base = text::TrimSpace(api_base);
  if (base.empty()) return Ok();
  Result<net::URL> url = netpolicy::ValidateHTTPURL(base, allow_local_endpoints);
  if (!url) return Fail(Wrap(url.error(), "model API base is not trusted"));
  return Ok();
}

Status ValidateRuntime(const Config* config, const Environment& env) {
  if (config == nullptr) return Fail("configuration is required");
  const ModelConfig& m = config->model;
  if (!supportedRuntimeProvider(m.provider)) {
    return Fail("unsupported provider " + text::Quote(m.provider));
  }
  if (resolvedAPIKey(config, env).empty()) {
    if (text::EqualFold(m.provider, "anthropic")) {
      return Fail("model API key is required; set ANTHROPIC_API_KEY or run `orvello onboard`");
    }
    return Fail("model API key is required; set OPENAI_API_KEY or run `orvello onboard`");
  }
  if (m.model.empty()) return Fail("model name is required; run `orvello onboard`");
  return validateProviderAPIBase(m.api_base, m.allow_local_endpoints);
}

// first is true when onboarding is needed. A failed existence check answers false with its error,
// and no file answers true. A load error answers true with that error; otherwise the answer is
// true whenever validation fails.
std::pair<bool, Status> NeedsOnboarding(const Environment& env) {
  Result<bool> exists = AnyConfigFileExists(env);
  if (!exists) return {false, Fail(exists.error())};
  if (!*exists) return {true, Ok()};
  Result<Config> loaded = Load(env);
  if (!loaded) return {true, Fail(loaded.error())};
  return {!ValidateRuntime(&*loaded, env).has_value(), Ok()};
}

}  // namespace orvello::config
