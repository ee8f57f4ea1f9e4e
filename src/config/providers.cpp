/*
 * Brings the provider catalogue into canonical form and derives the model section from its active
 * item. NormalizeProvidersConfig canonicalises each item, drops repeated ids, builds one item from
 * the model section when nothing is left, merges in the built-in templates and then settles the
 * active id. ActiveModelFromProviders runs that normalisation on copies and overlays the active
 * item's endpoint, key and models onto a copy of the model section. Provider ids are compared
 * exactly after normalizeProviderID, while model ids are compared trimmed.
 */
#include "config/providers.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "config/normalize.h"

namespace orvello::config {
namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Uses an exact match, so ids are expected to be normalised already. Returns -1 when the id is
// absent.
int providerIndex(const std::vector<ProviderConfig>& items, std::string_view id) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Both sides are trimmed, so " m " matches "m".
int providerModelIndex(const std::vector<ProviderModelConfig>& models, std::string_view id) {
  const std::string_view want = text::TrimSpace(id);
  for (size_t i = 0; i < models.size(); ++i) {
    if (text::TrimSpace(models[i].id) == want) return static_cast<int>(i);
  }
  return -1;
}

bool containsEnabledProviderID(const std::vector<ProviderConfig>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(),
                     [&](const ProviderConfig& p) { return p.enabled && p.id == id; });
}

std::string firstEnabledProviderID(const std::vector<ProviderConfig>& items) {
  for (const ProviderConfig& p : items) {
    if (p.enabled) return p.id;
  }
  return "";
}

std::vector<ProviderModelConfig> mergeProviderModelTemplates(
    const std::vector<ProviderModelConfig>& item_models,
    const std::vector<ProviderModelConfig>& template_models) {
  // An item without models takes the template's list unchanged, enabled flags included.
  if (item_models.empty()) return template_models;
  std::vector<ProviderModelConfig> out = item_models;
  // A template model missing from the item is appended disabled. A matching one only fills
  // context_window and max_tokens where the item's value is zero or negative.
  for (const ProviderModelConfig& tm : template_models) {
    if (IsBlank(tm.id)) continue;
    int idx = providerModelIndex(out, tm.id);
    if (idx < 0) {
      ProviderModelConfig added = tm;
      added.enabled = false;
      out.push_back(std::move(added));
      continue;
    }
    ProviderModelConfig& m = out[static_cast<size_t>(idx)];
    if (m.context_window <= 0) m.context_window = tm.context_window;
    if (m.max_tokens <= 0) m.max_tokens = tm.max_tokens;
  }
  return out;
}

ProviderConfig mergeProviderTemplate(ProviderConfig item, const ProviderConfig& tmpl) {
  // A blank name, or one equal to the id in another case such as openai, takes the template's
  // name. Kind and base are filled only when blank, so a base the user set survives.
  if (IsBlank(item.name) || text::EqualFold(item.name, item.id)) item.name = tmpl.name;
  if (IsBlank(item.kind)) item.kind = tmpl.kind;
  if (IsBlank(item.api_base)) item.api_base = tmpl.api_base;
  item.models = mergeProviderModelTemplates(item.models, tmpl.models);
  // The merged fields and model list then go through the same trimming and deduplication as any
  // other item.
  normalizeProviderConfig(item);
  return item;
}

void mergeBuiltinProviderTemplates(std::vector<ProviderConfig>& items,
                                   std::set<std::string>& seen) {
  // Templates are visited in their fixed order. One whose id is already present is merged into
  // that item at its current position; any other is appended, and seen keeps each template id to
  // one append.
  for (ProviderConfig tmpl : builtinProviderTemplates()) {
    normalizeProviderConfig(tmpl);
    int idx = providerIndex(items, tmpl.id);
    if (idx >= 0) {
      items[static_cast<size_t>(idx)] =
          mergeProviderTemplate(items[static_cast<size_t>(idx)], tmpl);
      seen.insert(tmpl.id);
    } else if (seen.insert(tmpl.id).second) {
      items.push_back(std::move(tmpl));
    }
  }
}

}  // namespace

std::string_view ManagedRelayMarker() { return ORVELLO_MANAGED_RELAY_MARKER; }

std::string normalizeProviderID(std::string_view id) {
  // Trims, lower-cases, then turns each space and underscore into a hyphen, so " A B_C" becomes
  // a-b-c.
  std::string out = text::ToLower(text::TrimSpace(id));
  out = ReplaceAll(std::move(out), ' ', '-');
  return ReplaceAll(std::move(out), '_', '-');
}

void normalizeProviderConfig(ProviderConfig& item) {
  std::string id = normalizeProviderID(item.id);
  // Falls back to the name, so an item named Local LLM gets local-llm. With both blank the id
  // stays empty, and NormalizeProvidersConfig drops the item.
  if (id.empty()) id = normalizeProviderID(item.name);
  item.id = std::move(id);
  item.name = Trimmed(item.name);
  // An unknown id names itself, and an empty id gives Custom Provider.
  if (item.name.empty()) item.name = providerDisplayName(item.id);
  item.kind = Trimmed(item.kind);
  if (item.kind.empty()) item.kind = "openai_compatible";
  item.api_base = Trimmed(item.api_base);
  std::vector<ProviderModelConfig> models;
  std::set<std::string> seen;
  // Model ids are trimmed before deduplication. Empty ids and later repeats are dropped, and the
  // first is kept.
  for (ProviderModelConfig m : item.models) {
    m.id = Trimmed(m.id);
    if (m.id.empty() || !seen.insert(m.id).second) continue;
    models.push_back(std::move(m));
  }
  item.models = std::move(models);
}

std::string providerDisplayName(std::string_view id) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"google", "Google Gemini"}, {"openai", "OpenAI"},       {"orvello", "Orvello"},
      {"deepseek", "DeepSeek"},    {"anthropic", "Anthropic"}, {"openrouter", "OpenRouter"},
  };
  // The lookup normalises its input, but an unknown non-blank id is returned exactly as passed.
  if (auto it = kNames.find(normalizeProviderID(id)); it != kNames.end()) return it->second;
  if (IsBlank(id)) return "Custom Provider";
  return std::string(id);
}

bool isManagedOrvelloProvider(std::string_view api_base) {
  const std::string_view marker = ManagedRelayMarker();
  // An unset marker must not match every address.
  if (marker.empty()) return false;
  // Case-insensitive substring test on the trimmed address, which relies on the marker being lower
  // case.
  return text::ToLower(text::TrimSpace(api_base)).find(marker) != std::string::npos;
}

std::string providerIDFromModel(const ModelConfig& model) {
  // A relay address wins over the provider field. With neither, the id is openai.
  if (isManagedOrvelloProvider(model.api_base)) return "orvello";
  std::string id = normalizeProviderID(model.provider);
  if (!id.empty()) return id;
  return "openai";
}

ProviderConfig providerFromModelConfig(const ModelConfig& model) {
  ProviderConfig p;
  p.id = providerIDFromModel(model);
  p.name = providerDisplayName(p.id);
  // The raw provider is also checked because a relay address makes the id orvello. A relay with
  // provider anthropic still gets the anthropic kind.
  p.kind = (p.id == "anthropic" || text::EqualFold(text::TrimSpace(model.provider), "anthropic"))
               ? "anthropic"
               : "openai_compatible";
  p.managed = isManagedOrvelloProvider(model.api_base);
  // api_base may be empty here, and a template with the same id fills it later.
  p.enabled = true;
  p.api_base = Trimmed(model.api_base);
  p.api_key = Trimmed(model.api_key);
  return p;
}

std::vector<ProviderConfig> builtinProviderTemplates() {
  return {
      {.id = "deepseek",
       .name = "DeepSeek",
       .kind = "openai_compatible",
       .api_base = "https://api.deepseek.com"},
      {.id = "openai",
       .name = "OpenAI",
       .kind = "openai_compatible",
       .api_base = "https://api.openai.com/v1"},
      {.id = "anthropic",
       .name = "Anthropic",
       .kind = "anthropic",
       .api_base = "https://api.anthropic.com/v1/"},
      {.id = "google",
       .name = "Google Gemini",
       .kind = "openai_compatible",
       .api_base = "https://generativelanguage.googleapis.com/v1beta/openai/"},
  };
}

std::string providerRuntimeName(const ProviderConfig& item) {
  const std::string_view kind = text::TrimSpace(item.kind);
  // Only these two kinds map to a fixed runtime name. Any other kind passes the item's id through,
  // with openai as the last resort.
  if (kind == "anthropic") return "anthropic";
  if (kind == "openai_compatible") return "openai";
  if (!item.id.empty()) return item.id;
  return "openai";
}

void NormalizeProvidersConfig(ProvidersConfig& providers, const ModelConfig& model_in) {
  // The copy gives the helpers below trimmed model values, and the caller's model stays untouched.
  ModelConfig model = model_in;
  NormalizeModelConfig(model);

  std::vector<ProviderConfig> items;
  std::set<std::string> seen;
  for (ProviderConfig item : providers.items) {
    normalizeProviderConfig(item);
    // Items whose id stays empty, and later items that normalise to an id already kept, are
    // dropped. My Proxy and my_proxy both become my-proxy, so only the first remains.
    if (item.id.empty() || !seen.insert(item.id).second) continue;
    items.push_back(std::move(item));
  }
  // This keeps the catalogue non-empty, which the items.front() fallback below depends on.
  if (items.empty()) {
    items.push_back(providerFromModelConfig(model));
    seen.insert(items.back().id);
  }
  mergeBuiltinProviderTemplates(items, seen);

  std::string active = normalizeProviderID(providers.active_id);
  // The active id is chosen in this order: the stored id if it names an enabled item, then the
  // model section's provider if enabled, then the first enabled item, then the first item even if
  // disabled.
  if (active.empty() || !containsEnabledProviderID(items, active)) {
    active = providerIDFromModel(model);
    if (!containsEnabledProviderID(items, active)) {
      active = firstEnabledProviderID(items);
      if (active.empty()) active = items.front().id;
    }
  }
  providers.active_id = std::move(active);
  providers.items = std::move(items);
}

ModelConfig ActiveModelFromProviders(const ProvidersConfig& providers_in,
                                     const ModelConfig& model) {
  ProvidersConfig providers = providers_in;
  NormalizeProvidersConfig(providers, model);
  ModelConfig out = model;
  NormalizeModelConfig(out);

  auto it = std::find_if(providers.items.begin(), providers.items.end(),
                         [&](const ProviderConfig& p) { return p.id == providers.active_id; });
  if (it != providers.items.end()) {
    const ProviderConfig& item = *it;
    out.provider = providerRuntimeName(item);
    out.api_base = Trimmed(item.api_base);
    out.api_key = Trimmed(item.api_key);
    // The mask counts as no key, so it is cleared rather than sent as one.
    if (out.api_key == kMaskedAPIKey) out.api_key.clear();

    std::vector<std::string> ids;
    std::map<std::string, int64_t> windows;
    std::optional<std::string> chosen;
    // Collects trimmed non-empty ids in order. The first enabled model is chosen, and only its
    // positive max_tokens is taken.
    for (const ProviderModelConfig& m : item.models) {
      std::string id = Trimmed(m.id);
      if (id.empty()) continue;
      ids.push_back(id);
      if (m.context_window > 0) windows[id] = m.context_window;
      if (!chosen && m.enabled) {
        chosen = id;
        if (m.max_tokens > 0) out.max_tokens = m.max_tokens;
      }
    }
    // With none enabled the first model is chosen but max_tokens stays the section's, so c1 with
    // max_tokens 9 leaves 4096.
    if (!chosen && !ids.empty()) chosen = ids.front();
    if (chosen) out.model = *chosen;
    // The list and the window map replace the section's only when the item supplies some, and then
    // wholesale. A window for m2 drops an existing entry for keep.
    if (!ids.empty()) out.models = std::move(ids);
    if (!windows.empty()) out.context_windows = std::move(windows);
  }
  NormalizeModelConfig(out);
  return out;
}

}  // namespace orvello::config
