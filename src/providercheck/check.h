// The live provider probe of the settings view: builds a real adapter from a model section the
// user typed in and sends one minimal request, so that a wrong key, model name or address
// shows before anything is saved.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"
#include "provider/errors.h"

namespace orvello::providercheck {

struct ProbeOptions {
  // Supplies the fallback keys (ANTHROPIC_API_KEY, OPENAI_API_KEY) and the OpenAI adapter's
  // OPENAI_* defaults.
  config::Environment env = config::SystemEnvironment();
  // The whole probe, retries included.
  Duration timeout = std::chrono::seconds(20);
  // The wait between retries; absent waits for real.
  provider::Sleeper sleep;
};

// No error when the endpoint answered one "ping" of at most one output token. Failures, the
// first that applies: "unsupported provider %q", "model name is required", "model API key is
// required", "model API base is not trusted: <cause>", "provider validation failed: <cause>".
// Nothing is stored or changed.
Status ValidateProvider(const ContextPtr& ctx, const config::ModelConfig& model,
                        const ProbeOptions& options = {});

}  // namespace orvello::providercheck
