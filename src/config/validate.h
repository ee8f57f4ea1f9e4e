// Whether a loaded configuration can drive a model at all, checked offline; the host shows its
// first-run setup when it cannot.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"

namespace orvello::config {

// No error when the tree can run: a supported provider ("openai", "anthropic" or empty, in any
// letter case), a key (the tree's, else ANTHROPIC_API_KEY or OPENAI_API_KEY by provider), a
// model name, and a base URL that the endpoint policy accepts (or none).
Status ValidateRuntime(const Config* config, const Environment& env = SystemEnvironment());

// True when no configuration file exists, when loading fails (the load error comes along) or
// when the loaded tree does not pass ValidateRuntime (whose error is not returned). A failed
// file lookup answers false with its error.
std::pair<bool, Status> NeedsOnboarding(const Environment& env = SystemEnvironment());

// Package-internal steps, exposed for the provider probe and tests.
bool supportedRuntimeProvider(std::string_view provider);
std::string resolvedAPIKey(const Config* config, const Environment& env = SystemEnvironment());
// An empty base passes (the adapter then uses its own default); otherwise the endpoint policy
// decides: "model API base is not trusted: <cause>".
Status validateProviderAPIBase(std::string_view api_base, bool allow_local_endpoints);

}  // namespace orvello::config
