// The provider catalogue: the model endpoints the user has set up, one of them active. The
// agents read only the model section; the catalogue is kept canonical here and its active
// item is projected into the model section. An older configuration with only a model section
// gets a catalogue made from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace orvello::config {

// The mask the settings view shows for a stored key; it counts as no key.
inline constexpr std::string_view kMaskedAPIKey = "***";

// Canonical ids, names and kinds; duplicates dropped; the four built-in templates merged in;
// an enabled item chosen as active when there is one. Never leaves the catalogue empty.
void NormalizeProvidersConfig(ProvidersConfig& providers, const ModelConfig& model);

// A new model section: `model` with the provider, base URL, key and models of the active
// catalogue item. Neither argument changes.
ModelConfig ActiveModelFromProviders(const ProvidersConfig& providers, const ModelConfig& model);

// Package-internal steps, exposed for the loader and tests.
std::string normalizeProviderID(std::string_view id);
void normalizeProviderConfig(ProviderConfig& item);
std::string providerDisplayName(std::string_view id);
bool isManagedOrvelloProvider(std::string_view api_base);
std::string providerIDFromModel(const ModelConfig& model);
ProviderConfig providerFromModelConfig(const ModelConfig& model);
std::vector<ProviderConfig> builtinProviderTemplates();
std::string providerRuntimeName(const ProviderConfig& item);

// The lower-case marker of the managed relay's addresses, fixed when the program is built.
std::string_view ManagedRelayMarker();

}  // namespace orvello::config
