/*
 * Converts the stored configuration to the settings dialog's view and an edited view back onto a
 * config, then saves it. applyConfigView works section by section on a copy: text is trimmed,
 * numbers below 1 and bad durations take defaults, and a blank or masked secret keeps the stored
 * one. Provider, Ostrel-token and embedding keys reach the view only as set flags. applyConfigView
 * fails on an unparsable permission policy, rejected custom CSS, or enabled memory with the ostrel
 * daily backend and no endpoint; saveDesktopConfig writes the result to the preferred global path.
 */
#include "desktop/settings.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "config/normalize.h"
#include "config/providers.h"
#include "config/save.h"

namespace orvello::desktop {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string trimmedOr(std::string_view s, std::string_view def) {
  std::string t = trimmed(s);
  return t.empty() ? std::string(def) : t;
}

// Any value below 1, zero and negatives included, takes the default: atLeastOne(0, 5) is 5,
// atLeastOne(3, 5) is 3.
int64_t atLeastOne(int64_t v, int64_t def) { return v < 1 ? def : v; }

// A secret typed into the view replaces the stored one; blank or the mask keeps it.
std::string keptSecret(std::string_view typed, const std::string& stored) {
  // Typed "  new " stores "new"; blank, spaces only or the mask keep the stored value.
  std::string t = trimmed(typed);
  return (t.empty() || t == config::kMaskedAPIKey) ? stored : t;
}

}  // namespace

std::string durationString(Duration d) {
  // Zero or a negative duration shows as an empty field.
  if (d <= Duration::zero()) return "";
  return FormatDuration(d);
}

Duration durationOrDefault(std::string_view text, Duration def) {
  // Spaces are trimmed first; text that fails to parse, or parses to zero or less, gives def.
  Result<Duration> d = ParseDuration(text::TrimSpace(text));
  if (!d || *d <= Duration::zero()) return def;
  return *d;
}

std::vector<std::string> cleanStringList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    std::string t = trimmed(entry);
    // Order of first appearance is kept; repeats are compared after trimming, so " a" and "a"
    // count as one entry.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, int64_t> copyContextWindows(const std::map<std::string, int64_t>& m) {
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : m) {
    // A blank name or a window of zero or less drops the entry; kept names are not trimmed.
    if (text::TrimSpace(k).empty() || v <= 0) continue;
    out[k] = v;
  }
  return out;
}

std::string normalizeDailyBackend(std::string_view text) {
  // "ostrel" in any letter case, spaces allowed, gives "ostrel"; anything else, blank included,
  // gives "local".
  return text::EqualFold(text::TrimSpace(text), "ostrel") ? "ostrel" : "local";
}

// The argument is ignored; every view maps to "sidecar".
std::string normalizeMemoryVectorIndex(std::string_view) { return "sidecar"; }

// ---------------------------------------------------------------------------------------
// Memory

views::MemoryView memoryViewFromConfig(const config::MemoryConfig& m) {
  views::MemoryView v;
  v.enabled = m.enabled;
  v.dir = m.dir;
  v.namespace_ = m.namespace_;
  v.auto_recall = m.auto_recall;
  v.auto_write = m.auto_write;
  v.auto_write_max_per_turn = m.auto_write_max_per_turn;
  v.min_confidence_inject = m.min_confidence_inject;
  v.recent_context = m.recent_context;
  v.recent_context_days = m.recent_context_days;
  v.recent_context_max_chars = m.recent_context_max_chars;
  v.profile_max_chars = m.profile_max_chars;
  v.daily_top_k = m.daily_top_k;
  v.daily_max_context_chars = m.daily_max_context_chars;
  v.daily_backend = m.daily_backend;
  v.daily_outbox_dir = m.daily_outbox_dir;
  v.ostrel_endpoint = m.ostrel_endpoint;
  // Only whether a token is stored goes to the view; a space-only token counts as unset.
  v.ostrel_token_set = !text::TrimSpace(m.ostrel_token).empty();
  v.ostrel_token_file = m.ostrel_token_file;
  v.ostrel_tenant_id = m.ostrel_tenant_id;
  v.ostrel_user_id = m.ostrel_user_id;
  v.ostrel_agent_id = m.ostrel_agent_id;
  v.ostrel_domain = m.ostrel_domain;
  v.ostrel_task_type = m.ostrel_task_type;
  v.ostrel_recall_timeout = durationString(m.ostrel_recall_timeout);
  v.ostrel_write_timeout = durationString(m.ostrel_write_timeout);
  v.ostrel_circuit_breaker_failures = m.ostrel_circuit_failures;
  v.ostrel_circuit_breaker_cooldown = durationString(m.ostrel_circuit_cooldown);
  v.retrieval_backend = m.retrieval_backend;
  v.embedding_provider = m.embedding_provider;
  v.embedding_model = m.embedding_model;
  v.embedding_api_base = m.embedding_api_base;
  v.embedding_api_key_set = !text::TrimSpace(m.embedding_api_key).empty();
  v.embedding_dimensions = m.embedding_dimensions;
  v.vector_index = m.vector_index;
  v.vector_index_path = m.vector_index_path;
  v.vector_stale_batch = m.vector_stale_batch;
  v.relationship_index = m.relationship_index;
  v.relationship_index_path = m.relationship_index_path;
  v.graph_max_hops = m.graph_max_hops;
  v.graph_max_entities = m.graph_max_entities;
  v.graph_max_evidence = m.graph_max_evidence;
  return v;
}

config::MemoryConfig memoryConfigFromView(const views::MemoryView& v,
                                          const config::MemoryConfig& stored) {
  // The defaults are built once, on the first call, and shared by later calls.
  static const config::MemoryConfig def = config::Default().memory;
  config::MemoryConfig m = stored;
  // The single enabled switch also sets auto recall, auto write, recent context and the
  // relationship index, so the view's own values for those are never read.
  m.enabled = v.enabled;
  m.auto_recall = v.enabled;
  m.auto_write = v.enabled;
  m.recent_context = v.enabled;
  m.relationship_index = v.enabled;
  m.dir = trimmedOr(v.dir, def.dir);
  m.namespace_ = trimmedOr(v.namespace_, def.namespace_);
  m.auto_write_max_per_turn = atLeastOne(v.auto_write_max_per_turn, def.auto_write_max_per_turn);
  // Written as !(x > 0) so NaN also takes the default; values above 1 are capped, so 1.5 stores
  // 1.0.
  if (!(v.min_confidence_inject > 0)) {
    m.min_confidence_inject = def.min_confidence_inject;
  } else {
    m.min_confidence_inject = std::min(v.min_confidence_inject, 1.0);
  }
  m.recent_context_days = atLeastOne(v.recent_context_days, def.recent_context_days);
  m.recent_context_max_chars = atLeastOne(v.recent_context_max_chars, def.recent_context_max_chars);
  m.profile_max_chars = atLeastOne(v.profile_max_chars, def.profile_max_chars);
  m.daily_top_k = atLeastOne(v.daily_top_k, def.daily_top_k);
  m.daily_max_context_chars = atLeastOne(v.daily_max_context_chars, def.daily_max_context_chars);
  // Enabled memory always uses the ostrel backend; only a disabled one keeps the view's normalized
  // choice.
  m.daily_backend = v.enabled ? "ostrel" : normalizeDailyBackend(v.daily_backend);
  m.daily_outbox_dir = trimmedOr(v.daily_outbox_dir, def.daily_outbox_dir);
  // A blank endpoint falls back to the stored endpoint, not the default as the ids below do.
  m.ostrel_endpoint = trimmedOr(v.ostrel_endpoint, stored.ostrel_endpoint);
  m.ostrel_token = keptSecret(v.ostrel_token, stored.ostrel_token);
  m.ostrel_token_file = trimmedOr(v.ostrel_token_file, def.ostrel_token_file);
  m.ostrel_tenant_id = trimmedOr(v.ostrel_tenant_id, def.ostrel_tenant_id);
  m.ostrel_user_id = trimmedOr(v.ostrel_user_id, def.ostrel_user_id);
  m.ostrel_agent_id = trimmedOr(v.ostrel_agent_id, def.ostrel_agent_id);
  m.ostrel_domain = trimmedOr(v.ostrel_domain, def.ostrel_domain);
  m.ostrel_task_type = trimmedOr(v.ostrel_task_type, def.ostrel_task_type);
  m.ostrel_recall_timeout = durationOrDefault(v.ostrel_recall_timeout, def.ostrel_recall_timeout);
  m.ostrel_write_timeout = durationOrDefault(v.ostrel_write_timeout, def.ostrel_write_timeout);
  m.ostrel_circuit_failures =
      atLeastOne(v.ostrel_circuit_breaker_failures, def.ostrel_circuit_failures);
  m.ostrel_circuit_cooldown =
      durationOrDefault(v.ostrel_circuit_breaker_cooldown, def.ostrel_circuit_cooldown);

  // The view's provider, else the stored one, lower-cased: "openai" gives hybrid retrieval with
  // OpenAI embeddings; otherwise enabled memory gives hybrid with "hash", and disabled memory
  // gives lexical with no provider. A blank view with stored "OpenAI" gives "openai".
  std::string p = text::ToLower(text::TrimSpace(v.embedding_provider));
  if (p.empty()) p = text::ToLower(text::TrimSpace(stored.embedding_provider));
  if (p == "openai") {
    m.retrieval_backend = "hybrid";
    m.embedding_provider = "openai";
  } else if (v.enabled) {
    m.retrieval_backend = "hybrid";
    m.embedding_provider = "hash";
  } else {
    m.retrieval_backend = "lexical";
    m.embedding_provider.clear();
  }
  // The model and both index paths are stored as typed after trimming, blank allowed, with no
  // default.
  m.embedding_model = trimmed(v.embedding_model);
  m.embedding_api_base = trimmedOr(v.embedding_api_base, stored.embedding_api_base);
  m.embedding_api_key = keptSecret(v.embedding_api_key, stored.embedding_api_key);
  // Zero or negative dimensions keep the stored value.
  if (v.embedding_dimensions > 0) m.embedding_dimensions = v.embedding_dimensions;
  m.vector_index = normalizeMemoryVectorIndex(v.vector_index);
  m.vector_index_path = trimmed(v.vector_index_path);
  m.vector_stale_batch = atLeastOne(v.vector_stale_batch, def.vector_stale_batch);
  m.relationship_index_path = trimmed(v.relationship_index_path);
  m.graph_max_hops = atLeastOne(v.graph_max_hops, def.graph_max_hops);
  m.graph_max_entities = atLeastOne(v.graph_max_entities, def.graph_max_entities);
  m.graph_max_evidence = atLeastOne(v.graph_max_evidence, def.graph_max_evidence);
  return m;
}

// ---------------------------------------------------------------------------------------
// Providers

views::ProvidersView providersViewFromConfig(const std::string& active_id,
                                             const std::vector<config::ProviderConfig>& items) {
  views::ProvidersView v;
  v.active_id = active_id;
  for (const config::ProviderConfig& p : items) {
    // The key itself never reaches the view; api_key stays empty and api_key_set tells whether a
    // non-blank key is stored.
    views::ProviderView item{.id = p.id,
                             .name = p.name,
                             .kind = p.kind,
                             .managed = p.managed,
                             .enabled = p.enabled,
                             .api_base = p.api_base,
                             .api_key = "",
                             .api_key_set = !text::TrimSpace(p.api_key).empty()};
    for (const config::ProviderModelConfig& m : p.models) {
      item.models.push_back({.id = m.id,
                             .enabled = m.enabled,
                             .context_window = m.context_window,
                             .max_tokens = m.max_tokens,
                             .supports_tools = m.supports_tools,
                             .supports_reasoning = m.supports_reasoning});
    }
    v.items.push_back(std::move(item));
  }
  return v;
}

std::pair<std::string, std::vector<config::ProviderConfig>> providersConfigFromView(
    const views::ProvidersView& v, const std::vector<config::ProviderConfig>& stored) {
  std::vector<config::ProviderConfig> items;
  for (const views::ProviderView& p : v.items) {
    config::ProviderConfig item{.id = trimmed(p.id),
                                .name = trimmed(p.name),
                                .kind = trimmed(p.kind),
                                .managed = p.managed,
                                .enabled = p.enabled,
                                .api_base = trimmed(p.api_base)};
    std::string key = trimmed(p.api_key);
    // A typed key wins; else, with api_key_set, the key of the first stored item with the same
    // trimmed id is kept; else the item has no key. An item whose id changed finds no stored match
    // and ends up keyless.
    if (!key.empty() && key != config::kMaskedAPIKey) {
      item.api_key = key;
    } else if (p.api_key_set) {
      auto it = std::find_if(stored.begin(), stored.end(),
                             [&](const config::ProviderConfig& s) { return s.id == item.id; });
      if (it != stored.end()) item.api_key = it->api_key;
    }
    for (const views::ProviderModelView& m : p.models) {
      item.models.push_back({.id = trimmed(m.id),
                             .enabled = m.enabled,
                             .context_window = m.context_window,
                             .max_tokens = m.max_tokens,
                             .supports_tools = m.supports_tools,
                             .supports_reasoning = m.supports_reasoning});
    }
    items.push_back(std::move(item));
  }
  return {trimmed(v.active_id), std::move(items)};
}

// ---------------------------------------------------------------------------------------
// MCP

views::MCPView mcpViewFromConfig(const config::MCPConfig& section,
                                 const std::vector<mcpclient::ServerStatus>& rows) {
  std::map<std::string, const mcpclient::ServerStatus*> by_id;
  // emplace keeps the first status row of an id that repeats.
  for (const mcpclient::ServerStatus& row : rows) by_id.emplace(row.id, &row);
  views::MCPView v;
  v.enabled = section.enabled;
  // std::map keeps the ids in ascending byte order.
  for (const auto& [id, s] : section.servers) {
    // Without a live row a server shows disconnected when both the section and the server are
    // enabled, else disabled; a matching row replaces the status and adds its tool count and last
    // error.
    views::MCPServerView server{
        .id = id,
        .display_name = s.display_name,
        .enabled = s.enabled,
        .builtin = s.builtin,
        .transport = s.transport,
        .url = s.url,
        .status = std::string(section.enabled && s.enabled ? mcpclient::kStatusDisconnected
                                                           : mcpclient::kStatusDisabled),
        .permissions = {.read = s.permissions.read, .write = s.permissions.write}};
    if (auto it = by_id.find(id); it != by_id.end()) {
      server.status = it->second->status;
      server.tool_count = it->second->tool_count;
      server.last_error = it->second->last_error;
    }
    v.servers.push_back(std::move(server));
  }
  return v;
}

config::MCPConfig mcpConfigFromView(const views::MCPView& v, const config::MCPConfig& stored) {
  // Starting from the stored section keeps every server the view does not mention; each view
  // server overwrites the entry of its trimmed id, and blank ids are skipped.
  config::MCPConfig out = stored;
  out.enabled = v.enabled;
  for (const views::MCPServerView& s : v.servers) {
    std::string id = trimmed(s.id);
    if (id.empty()) continue;
    out.servers[id] = {.enabled = s.enabled,
                       .display_name = trimmed(s.display_name),
                       .transport = trimmed(s.transport),
                       .url = trimmed(s.url),
                       .builtin = s.builtin,
                       .permissions = {.read = s.permissions.read, .write = s.permissions.write}};
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The whole view

views::ConfigView toConfigView(const config::Config* cfg_in, const std::string& config_path,
                               bool needs_onboarding) {
  // Without a config the defaults stand in, so the dialog shows default values; with one, the
  // fallback is an empty config that goes unread.
  const config::Config fallback = cfg_in ? config::Config{} : config::Default();
  const config::Config& cfg = cfg_in ? *cfg_in : fallback;
  views::ConfigView v;
  v.needs_onboarding = needs_onboarding;
  v.config_path = config_path;

  const config::ModelConfig& m = cfg.model;
  v.model = {.provider = m.provider,
             .model = m.model,
             .models = m.models,
             .api_base = m.api_base,
             .api_key = m.api_key,
             .max_tokens = m.max_tokens,
             .context_window = m.context_window,
             .context_windows = copyContextWindows(m.context_windows),
             .auto_compact = m.auto_compact,
             .auto_compact_threshold = m.auto_compact_threshold,
             .compact_prompt = m.compact_prompt,
             .compact_prompt_file = m.compact_prompt_file};
  v.providers = providersViewFromConfig(cfg.providers.active_id, cfg.providers.items);
  v.tools = {.workspace_root = cfg.tools.workspace_root,
             .permission_policy = cfg.tools.permission_policy.value,
             .confirm_writes = cfg.tools.confirm_writes,
             .mcp = mcpViewFromConfig(cfg.tools.mcp, {})};
  v.appearance = {.theme = cfg.appearance.theme, .custom_css = cfg.appearance.custom_css};
  if (auto it = cfg.channels.find("wechat"); it != cfg.channels.end()) {
    v.channels.wechat = {.enabled = it->second.enabled,
                         .stream = it->second.stream,
                         .render = it->second.render};
  }
  v.wechat = {.enabled = cfg.wechat.enabled,
              .auto_start = cfg.wechat.auto_start,
              .state_dir = cfg.wechat.state_dir,
              .default_workspace = cfg.wechat.default_workspace,
              .allowed_users = cfg.wechat.allowed_users};
  v.memory = memoryViewFromConfig(cfg.memory);
  auto desktop = cfg.channels.find("desktop");
  // A config without a "desktop" channel shows streaming on.
  v.desktop_stream = desktop == cfg.channels.end() ? true : desktop->second.stream;
  return v;
}

Result<config::Config> applyConfigView(config::Config c, const views::ConfigView& v) {
  // Model section: the names first, then the rest; a typed key replaces the stored one.
  c.model.provider = trimmedOr(v.model.provider, "openai");
  c.model.model = trimmed(v.model.model);
  c.model.models = v.model.models;
  config::NormalizeModelConfig(c.model);
  c.model.api_base = trimmed(v.model.api_base);
  c.model.max_tokens = v.model.max_tokens;
  c.model.context_window = v.model.context_window;
  c.model.context_windows = copyContextWindows(v.model.context_windows);
  c.model.auto_compact = v.model.auto_compact;
  c.model.auto_compact_threshold = v.model.auto_compact_threshold;
  c.model.compact_prompt = v.model.compact_prompt;
  c.model.compact_prompt_file = trimmed(v.model.compact_prompt_file);
  config::NormalizeModelConfig(c.model);
  // The stored key is read from c after both normalizations, so a blank or masked view key keeps
  // it.
  c.model.api_key = keptSecret(v.model.api_key, c.model.api_key);

  // The catalogue; its active item then sets the model section.
  auto [active_id, items] = providersConfigFromView(v.providers, c.providers.items);
  c.providers.active_id = std::move(active_id);
  c.providers.items = std::move(items);
  config::NormalizeProvidersConfig(c.providers, c.model);
  c.model = config::ActiveModelFromProviders(c.providers, c.model);

  c.tools.workspace_root = trimmed(v.tools.workspace_root);
  c.tools.mcp = mcpConfigFromView(v.tools.mcp, c.tools.mcp);
  std::string policy = trimmed(v.tools.permission_policy);
  // A blank policy follows the checkbox: unchecked gives "yolo". confirm_writes is then re-derived
  // from the parsed policy, so the two always agree in the result.
  if (policy.empty()) policy = v.tools.confirm_writes ? "confirm_writes" : "yolo";
  Result<config::PermissionPolicy> parsed = config::ParsePermissionPolicy(policy);
  if (!parsed) return Fail(parsed.error());
  c.tools.permission_policy = *parsed;
  c.tools.confirm_writes = parsed->NeedsWriteConfirmation();

  c.appearance.theme = trimmed(v.appearance.theme);
  c.appearance.custom_css = v.appearance.custom_css;
  config::NormalizeAppearanceConfig(c.appearance);
  if (Status st = config::ValidateCustomCSS(c.appearance.custom_css); !st) return Fail(st.error());

  // WeChat is on when either the channel switch or the WeChat section switch is on, and both
  // places receive that value; the desktop channel is always enabled and rendered, with only
  // streaming taken from the view.
  const bool wechat_on = v.channels.wechat.enabled || v.wechat.enabled;
  c.channels["desktop"] = {.enabled = true, .stream = v.desktop_stream, .render = true};
  c.channels["wechat"] = {
      .enabled = wechat_on, .stream = v.channels.wechat.stream, .render = v.channels.wechat.render};
  c.wechat.enabled = wechat_on;
  c.wechat.auto_start = v.wechat.auto_start;
  c.wechat.state_dir = trimmed(v.wechat.state_dir);
  c.wechat.default_workspace = trimmed(v.wechat.default_workspace);
  c.wechat.allowed_users = cleanStringList(v.wechat.allowed_users);

  // A view without a memory section leaves the stored memory settings unchanged, yet the endpoint
  // check below still runs on them.
  if (v.memory) c.memory = memoryConfigFromView(*v.memory, c.memory);
  if (c.memory.enabled && normalizeDailyBackend(c.memory.daily_backend) == "ostrel" &&
      text::TrimSpace(c.memory.ostrel_endpoint).empty()) {
    return Fail(std::string(kErrOstrelEndpointRequired));
  }
  return c;
}

Status saveDesktopConfig(config::Config& cfg, const config::Environment& env) {
  // No file is written when the preferred path cannot be determined.
  Result<std::string> path = config::PreferredGlobalConfigPath(env);
  if (!path) return Fail(path.error());
  return config::Save(*path, &cfg, env);
}

}  // namespace orvello::desktop
