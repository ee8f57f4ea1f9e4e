#include "providercheck/check.h"

#include "base/text.h"
#include "config/validate.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "providerfactory/factory.h"

namespace orvello::providercheck {

Status ValidateProvider(const ContextPtr& ctx, const config::ModelConfig& model,
                        const ProbeOptions& options) {
  if (!config::supportedRuntimeProvider(model.provider)) {
    return Fail("unsupported provider " + text::Quote(model.provider));
  }
  if (model.model.empty()) return Fail("model name is required");
  config::ModelConfig section = model;
  // Blanks around the name choose the adapter as they do in the factory, and the key with it.
  section.provider = text::TrimSpace(model.provider);
  if (section.api_key.empty()) {
    config::Config tree;
    tree.model = section;
    section.api_key = config::resolvedAPIKey(&tree, options.env);
  }
  if (section.api_key.empty()) return Fail("model API key is required");
  // Without a configured base the OpenAI-compatible adapter dials OPENAI_BASE_URL; that is the
  // address to judge.
  if (Status st = config::validateProviderAPIBase(
          providerfactory::effectiveAPIBase(section, options.env), section.allow_local_endpoints);
      !st) {
    return st;
  }

  auto [probe_ctx, cancel] = WithTimeout(ctx, options.timeout);
  struct CancelOnExit {
    CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  // No application label, version or distribution: the adapters send their defaults.
  provider::ProviderPtr p;
  if (text::EqualFold(section.provider, "anthropic")) {
    provider::anthropic::Options opts;
    opts.sleep = options.sleep;
    p = provider::New(provider::anthropic::New(
        providerfactory::anthropicConfigFromModel("", "", "", section, options.env),
        std::move(opts)));
  } else {
    provider::openai::Options opts = providerfactory::openAIOptions(options.env);
    opts.sleep = options.sleep;
    p = provider::New(provider::openai::New(
        providerfactory::openAIConfigFromModel("", "", "", section), std::move(opts)));
  }

  auto ping = std::make_shared<types::Message>();
  ping->role = "user";
  ping->content = "ping";
  provider::Request request;
  request.messages = {std::move(ping)};
  request.max_tokens = 1;
  provider::Completion done = p->Complete(probe_ctx, request);
  if (done.err) return Fail(Wrap(*done.err, "provider validation failed"));
  return Ok();
}

}  // namespace orvello::providercheck
