#include "providerfactory/factory.h"

#include <algorithm>
#include <climits>
#include <string>

#include "base/text.h"
#include "net/url.h"
#include "trustpolicy/trustpolicy.h"

namespace orvello::providerfactory {
namespace {

enum class Kind { kOpenAI, kAnthropic, kUnsupported };

Kind KindOf(std::string_view provider) {
  std::string name = text::ToLower(text::TrimSpace(provider));
  if (name.empty() || name == "openai") return Kind::kOpenAI;
  if (name == "anthropic") return Kind::kAnthropic;
  return Kind::kUnsupported;
}

int Retries(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX)); }

}  // namespace

std::string effectiveAPIBase(const config::ModelConfig& model, const config::Environment& env) {
  if (!model.api_base.empty()) return model.api_base;
  // The OpenAI-compatible adapter falls back to the environment's base; that address must pass
  // the same check as a configured one.
  if (KindOf(model.provider) == Kind::kOpenAI) {
    return env.Getenv("OPENAI_BASE_URL").value_or("");
  }
  return "";
}

Status validateAPIBase(const config::ModelConfig& model, const config::Environment& env) {
  std::string base = effectiveAPIBase(model, env);
  trustpolicy::Decision d = trustpolicy::EvaluateNetworkEndpoint(base, model.allow_local_endpoints,
                                                                 kAreaProviderEndpoint);
  if (!d.allowed) {
    // The address may carry credentials or a key in its query; those never reach a message.
    return Fail("provider api_base " + text::Quote(net::RedactURLText(base)) +
                " is not trusted: " + d.message);
  }
  return Ok();
}

provider::openai::OpenAIConfig openAIConfigFromModel(std::string_view app_name,
                                                     std::string_view version,
                                                     std::string_view distribution,
                                                     const config::ModelConfig& model) {
  provider::openai::OpenAIConfig c;
  c.api_key = model.api_key;
  c.api_base = model.api_base;
  c.model = model.model;
  c.max_retries = Retries(model.max_retries);
  c.base_delay = model.retry_base_delay;
  c.max_delay = model.retry_max_delay;
  c.dial_timeout = model.dial_timeout;
  c.tls_handshake_timeout = model.tls_handshake_timeout;
  c.response_header_timeout = model.response_header_timeout;
  c.expect_continue_timeout = model.expect_continue_timeout;
  c.app_name = app_name;
  c.version = version;
  c.distribution = distribution;
  c.allow_local_endpoints = model.allow_local_endpoints;
  return c;
}

provider::anthropic::AnthropicConfig anthropicConfigFromModel(std::string_view app_name,
                                                              std::string_view version,
                                                              std::string_view distribution,
                                                              const config::ModelConfig& model,
                                                              const config::Environment& env) {
  provider::anthropic::AnthropicConfig c;
  c.api_key = model.api_key.empty() ? env.Getenv("ANTHROPIC_API_KEY").value_or("") : model.api_key;
  c.api_base = model.api_base;
  c.model = model.model;
  c.max_tokens = model.max_tokens;
  c.max_retries = Retries(model.max_retries);
  c.base_delay = model.retry_base_delay;
  c.max_delay = model.retry_max_delay;
  c.dial_timeout = model.dial_timeout;
  c.tls_handshake_timeout = model.tls_handshake_timeout;
  c.response_header_timeout = model.response_header_timeout;
  c.expect_continue_timeout = model.expect_continue_timeout;
  c.app_name = app_name;
  c.version = version;
  c.distribution = distribution;
  c.allow_local_endpoints = model.allow_local_endpoints;
  return c;
}

provider::openai::Options openAIOptions(const config::Environment& env) {
  provider::openai::Options o;
  o.lookup_env = [env](std::string_view name) { return env.Getenv(name); };
  return o;
}

Result<provider::ProviderPtr> New(std::string_view app_name, std::string_view version,
                                  std::string_view distribution, const config::ModelConfig& model,
                                  const config::Environment& env) {
  // The endpoint is judged before the name, so an untrusted base is reported whatever else is
  // wrong.
  if (Status st = validateAPIBase(model, env); !st) return Fail(st.error());
  switch (KindOf(model.provider)) {
    case Kind::kOpenAI:
      return provider::New(provider::openai::New(
          openAIConfigFromModel(app_name, version, distribution, model), openAIOptions(env)));
    case Kind::kAnthropic:
      return provider::New(provider::anthropic::New(
          anthropicConfigFromModel(app_name, version, distribution, model, env)));
    case Kind::kUnsupported:
      break;
  }
  return Fail("unsupported provider " + text::Quote(model.provider));
}

}  // namespace orvello::providerfactory
