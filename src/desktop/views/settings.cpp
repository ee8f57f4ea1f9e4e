/*
 * Converts the settings dialog records between C++ structs and JSON. Writing goes member by member
 * in declaration order. Each nested section is written by its own WriteJson after its key, and
 * lists go through writeList or writeStrings, so empty ones still appear as []. Reading mirrors
 * this: scalars go through ObjectReader::Get, sections through readRecord, lists of records
 * through readList, and the context_windows map through readCounts, which checks each entry
 * itself. ConfigView's memory is the only optional section: it is written as null when absent and
 * decoded only when present and non-null.
 */
#include "desktop/views/settings.h"

#include <nlohmann/json.hpp>

namespace orvello::desktop::views {

namespace {

// Writes the strings as an array under key; an empty vector still gives the key with [].
void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Writes each element with T's WriteJson overload inside an array under key; an empty vector gives
// [].
template <class T>
void writeList(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key).BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

// Decodes each object of the array under key with T's ReadJson, starting each item from a
// value-initialized T so that members from one item cannot carry into the next.
template <class T>
void readList(json::ObjectReader& r, std::string_view key, std::vector<T>& out) {
  std::vector<T> list;
  r.ForEach(key, [&](json::ObjectReader& item) {
    T v{};
    ReadJson(item, v);
    list.push_back(std::move(v));
  });
  // The collected list replaces out whole, so earlier items are dropped rather than merged, and
  // out is replaced even when ForEach visited nothing.
  out = std::move(list);
}

// Decodes the object under key through a sub-reader with T's own ReadJson, writing straight into
// out rather than into a fresh T.
template <class T>
void readRecord(json::ObjectReader& r, std::string_view key, T& out) {
  json::ObjectReader sub = r.Object(key);
  ReadJson(sub, out);
}

// A map of names to whole numbers; null or absent leaves it empty.
void readCounts(json::ObjectReader& r, std::string_view key, std::map<std::string, int64_t>& out) {
  // The value is fetched as raw nlohmann::json, so each entry can be checked and reported under
  // its own path.
  nlohmann::json v;
  if (!r.Get(key, v)) return;
  const std::string path = r.PathOf(key);
  // A non-object, such as a list, is rejected with a decoder-style message that names the path
  // from PathOf and the map type; out is left untouched.
  if (!v.is_object()) {
    r.SetError(Error("json: cannot unmarshal " + std::string(json::KindOf(v)) + " into field " +
                     path + " of type map[string]int64"));
    return;
  }
  // Entries go into a local map and out is assigned only after all of them pass, so a bad entry
  // leaves out unchanged.
  std::map<std::string, int64_t> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const nlohmann::json& n = it.value();
    // A null entry is kept as 0 rather than dropped, so {"a": null} yields the key a with 0.
    if (n.is_null()) {
      m[it.key()] = 0;
    } else if (n.is_number_integer() && (n.is_number_unsigned() ? n.get<uint64_t>() <= INT64_MAX
                                                                  : true)) {
      // The cast stays in range because of the check above; signed values are read directly.
      m[it.key()] = n.is_number_unsigned() ? static_cast<int64_t>(n.get<uint64_t>())
                                           : n.get<int64_t>();
    } else {
      // A number that fails the checks puts its text in the message, so {"a": 1.5} gives "cannot
      // unmarshal number 1.5 into field <path>.a of type int64"; other kinds use the json::KindOf
      // name alone.
      std::string kind(json::KindOf(n));
      if (n.is_number()) kind = "number " + n.dump();
      r.SetError(Error("json: cannot unmarshal " + kind + " into field " + path + "." + it.key() +
                       " of type int64"));
      // The first bad entry ends the read, and later entries are not examined.
      return;
    }
  }
  out = std::move(m);
}

}  // namespace

// models and context_windows are always written, as [] and {} when empty.
void WriteJson(json::Writer& w, const ModelView& v) {
  w.BeginObject();
  w.Field("provider", v.provider);
  w.Field("model", v.model);
  writeStrings(w, "models", v.models);
  w.Field("api_base", v.api_base);
  w.Field("api_key", v.api_key);
  w.Field("max_tokens", v.max_tokens);
  w.Field("context_window", v.context_window);
  w.Key("context_windows").BeginObject();
  // std::map iterates in key order, so {"b":1,"a":2} is written as a then b whatever the insertion
  // order.
  for (const auto& [k, n] : v.context_windows) w.Field(k, n);
  w.EndObject();
  w.Field("auto_compact", v.auto_compact);
  w.Field("auto_compact_threshold", v.auto_compact_threshold);
  w.Field("compact_prompt", v.compact_prompt);
  w.Field("compact_prompt_file", v.compact_prompt_file);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ProviderModelView& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("enabled", v.enabled);
  w.Field("context_window", v.context_window);
  w.Field("max_tokens", v.max_tokens);
  w.Field("supports_tools", v.supports_tools);
  w.Field("supports_reasoning", v.supports_reasoning);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ProviderView& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("name", v.name);
  w.Field("kind", v.kind);
  w.Field("managed", v.managed);
  w.Field("enabled", v.enabled);
  w.Field("api_base", v.api_base);
  w.Field("api_key", v.api_key);
  w.Field("api_key_set", v.api_key_set);
  writeList(w, "models", v.models);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ProvidersView& v) {
  w.BeginObject();
  w.Field("active_id", v.active_id);
  writeList(w, "items", v.items);
  w.EndObject();
}

void WriteJson(json::Writer& w, const MCPServerView& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("display_name", v.display_name);
  w.Field("enabled", v.enabled);
  w.Field("builtin", v.builtin);
  w.Field("transport", v.transport);
  w.Field("url", v.url);
  w.Field("status", v.status);
  w.Field("tool_count", v.tool_count);
  // permissions is written inline as a nested object, since MCPPermissionsView has no WriteJson of
  // its own; ReadJson mirrors this through r.Object.
  w.Key("permissions").BeginObject();
  w.Field("read", v.permissions.read);
  w.Field("write", v.permissions.write);
  w.EndObject();
  w.Field("last_error", v.last_error);
  w.EndObject();
}

void WriteJson(json::Writer& w, const MCPView& v) {
  w.BeginObject();
  w.Field("enabled", v.enabled);
  writeList(w, "servers", v.servers);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ToolsView& v) {
  w.BeginObject();
  w.Field("workspace_root", v.workspace_root);
  w.Field("permission_policy", v.permission_policy);
  w.Field("confirm_writes", v.confirm_writes);
  w.Key("mcp");
  WriteJson(w, v.mcp);
  w.EndObject();
}

void WriteJson(json::Writer& w, const AppearanceView& v) {
  w.BeginObject();
  w.Field("theme", v.theme);
  w.Field("custom_css", v.custom_css);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ChannelsView& v) {
  w.BeginObject();
  // Only the wechat channel exists, and it is written inline with its three flags.
  w.Key("wechat").BeginObject();
  w.Field("enabled", v.wechat.enabled);
  w.Field("stream", v.wechat.stream);
  w.Field("render", v.wechat.render);
  w.EndObject();
  w.EndObject();
}

void WriteJson(json::Writer& w, const WeChatView& v) {
  w.BeginObject();
  w.Field("enabled", v.enabled);
  w.Field("auto_start", v.auto_start);
  w.Field("state_dir", v.state_dir);
  w.Field("default_workspace", v.default_workspace);
  // allowed_users is always written, as [] when empty.
  writeStrings(w, "allowed_users", v.allowed_users);
  w.EndObject();
}

// Writes the 43 members in declaration order; duration fields pass through as their text, and
// token and key fields are written as held, next to their *_set flags.
void WriteJson(json::Writer& w, const MemoryView& v) {
  w.BeginObject();
  w.Field("enabled", v.enabled);
  w.Field("dir", v.dir);
  w.Field("namespace", v.namespace_);
  w.Field("auto_recall", v.auto_recall);
  w.Field("auto_write", v.auto_write);
  w.Field("auto_write_max_per_turn", v.auto_write_max_per_turn);
  w.Field("min_confidence_inject", v.min_confidence_inject);
  w.Field("recent_context", v.recent_context);
  w.Field("recent_context_days", v.recent_context_days);
  w.Field("recent_context_max_chars", v.recent_context_max_chars);
  w.Field("profile_max_chars", v.profile_max_chars);
  w.Field("daily_top_k", v.daily_top_k);
  w.Field("daily_max_context_chars", v.daily_max_context_chars);
  w.Field("daily_backend", v.daily_backend);
  w.Field("daily_outbox_dir", v.daily_outbox_dir);
  w.Field("ostrel_endpoint", v.ostrel_endpoint);
  w.Field("ostrel_token", v.ostrel_token);
  w.Field("ostrel_token_set", v.ostrel_token_set);
  w.Field("ostrel_token_file", v.ostrel_token_file);
  w.Field("ostrel_tenant_id", v.ostrel_tenant_id);
  w.Field("ostrel_user_id", v.ostrel_user_id);
  w.Field("ostrel_agent_id", v.ostrel_agent_id);
  w.Field("ostrel_domain", v.ostrel_domain);
  w.Field("ostrel_task_type", v.ostrel_task_type);
  w.Field("ostrel_recall_timeout", v.ostrel_recall_timeout);
  w.Field("ostrel_write_timeout", v.ostrel_write_timeout);
  w.Field("ostrel_circuit_breaker_failures", v.ostrel_circuit_breaker_failures);
  w.Field("ostrel_circuit_breaker_cooldown", v.ostrel_circuit_breaker_cooldown);
  w.Field("retrieval_backend", v.retrieval_backend);
  w.Field("embedding_provider", v.embedding_provider);
  w.Field("embedding_model", v.embedding_model);
  w.Field("embedding_api_base", v.embedding_api_base);
  w.Field("embedding_api_key", v.embedding_api_key);
  w.Field("embedding_api_key_set", v.embedding_api_key_set);
  w.Field("embedding_dimensions", v.embedding_dimensions);
  w.Field("vector_index", v.vector_index);
  w.Field("vector_index_path", v.vector_index_path);
  w.Field("vector_stale_batch", v.vector_stale_batch);
  w.Field("relationship_index", v.relationship_index);
  w.Field("relationship_index_path", v.relationship_index_path);
  w.Field("graph_max_hops", v.graph_max_hops);
  w.Field("graph_max_entities", v.graph_max_entities);
  w.Field("graph_max_evidence", v.graph_max_evidence);
  w.EndObject();
}

// Scalars come first, then each section under its key through that section's WriteJson, in the
// order of ConfigView's members.
void WriteJson(json::Writer& w, const ConfigView& v) {
  w.BeginObject();
  w.Field("needs_onboarding", v.needs_onboarding);
  w.Field("config_path", v.config_path);
  w.Key("model");
  WriteJson(w, v.model);
  w.Key("providers");
  WriteJson(w, v.providers);
  w.Key("tools");
  WriteJson(w, v.tools);
  w.Key("appearance");
  WriteJson(w, v.appearance);
  w.Key("channels");
  WriteJson(w, v.channels);
  w.Key("wechat");
  WriteJson(w, v.wechat);
  // The memory key is always written; an empty optional gives null rather than a missing key.
  w.Key("memory");
  if (v.memory) {
    WriteJson(w, *v.memory);
  } else {
    w.Null();
  }
  w.Field("desktop_stream", v.desktop_stream);
  w.EndObject();
}

namespace {

// matcher and command are always written, while timeout is dropped when its text is empty.
void writeCommands(json::Writer& w, std::string_view key, const std::vector<HookCommandView>& list) {
  w.Key(key).BeginArray();
  for (const HookCommandView& c : list) {
    w.BeginObject();
    w.Field("matcher", c.matcher);
    w.Field("command", c.command);
    w.FieldOmitEmpty("timeout", c.timeout);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// events is always an array; within each event, hooks is written even when empty, while blocked
// and reasons appear only when non-empty.
void WriteJson(json::Writer& w, const HookStatusView& v) {
  w.BeginObject();
  w.Field("enabled", v.enabled);
  w.Field("project_config_trusted", v.project_config_trusted);
  // FieldOmitEmpty leaves trusted_projects out entirely when it is empty, unlike the config lists.
  w.FieldOmitEmpty("trusted_projects", v.trusted_projects);
  w.Key("events").BeginArray();
  for (const HookEventView& e : v.events) {
    w.BeginObject();
    w.Field("event", e.event);
    writeCommands(w, "hooks", e.hooks);
    if (!e.blocked.empty()) writeCommands(w, "blocked", e.blocked);
    w.FieldOmitEmpty("reasons", e.reasons);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// ---------------------------------------------------------------------------------------
// Reading

void ReadJson(json::ObjectReader& r, ModelView& v) {
  // context_windows alone goes through readCounts, because its entries are checked one by one.
  r.Get("provider", v.provider);
  r.Get("model", v.model);
  r.Get("models", v.models);
  r.Get("api_base", v.api_base);
  r.Get("api_key", v.api_key);
  r.Get("max_tokens", v.max_tokens);
  r.Get("context_window", v.context_window);
  readCounts(r, "context_windows", v.context_windows);
  r.Get("auto_compact", v.auto_compact);
  r.Get("auto_compact_threshold", v.auto_compact_threshold);
  r.Get("compact_prompt", v.compact_prompt);
  r.Get("compact_prompt_file", v.compact_prompt_file);
}

void ReadJson(json::ObjectReader& r, ProviderModelView& v) {
  r.Get("id", v.id);
  r.Get("enabled", v.enabled);
  r.Get("context_window", v.context_window);
  r.Get("max_tokens", v.max_tokens);
  r.Get("supports_tools", v.supports_tools);
  r.Get("supports_reasoning", v.supports_reasoning);
}

void ReadJson(json::ObjectReader& r, ProviderView& v) {
  r.Get("id", v.id);
  r.Get("name", v.name);
  r.Get("kind", v.kind);
  r.Get("managed", v.managed);
  r.Get("enabled", v.enabled);
  r.Get("api_base", v.api_base);
  r.Get("api_key", v.api_key);
  r.Get("api_key_set", v.api_key_set);
  // readList replaces models, so reading into an existing ProviderView discards its old models.
  readList(r, "models", v.models);
}

void ReadJson(json::ObjectReader& r, ProvidersView& v) {
  r.Get("active_id", v.active_id);
  readList(r, "items", v.items);
}

void ReadJson(json::ObjectReader& r, MCPServerView& v) {
  r.Get("id", v.id);
  r.Get("display_name", v.display_name);
  r.Get("enabled", v.enabled);
  r.Get("builtin", v.builtin);
  r.Get("transport", v.transport);
  r.Get("url", v.url);
  r.Get("status", v.status);
  r.Get("tool_count", v.tool_count);
  // permissions has no ReadJson of its own, so its two flags are read through a sub-reader here.
  json::ObjectReader p = r.Object("permissions");
  p.Get("read", v.permissions.read);
  p.Get("write", v.permissions.write);
  r.Get("last_error", v.last_error);
}

void ReadJson(json::ObjectReader& r, MCPView& v) {
  r.Get("enabled", v.enabled);
  readList(r, "servers", v.servers);
}

void ReadJson(json::ObjectReader& r, ToolsView& v) {
  r.Get("workspace_root", v.workspace_root);
  r.Get("permission_policy", v.permission_policy);
  r.Get("confirm_writes", v.confirm_writes);
  // mcp is decoded in place into v.mcp, and its servers list is then replaced by readList.
  readRecord(r, "mcp", v.mcp);
}

void ReadJson(json::ObjectReader& r, AppearanceView& v) {
  r.Get("theme", v.theme);
  r.Get("custom_css", v.custom_css);
}

void ReadJson(json::ObjectReader& r, ChannelsView& v) {
  // Only the wechat sub-object is read; other channel keys go unread.
  json::ObjectReader w = r.Object("wechat");
  w.Get("enabled", v.wechat.enabled);
  w.Get("stream", v.wechat.stream);
  w.Get("render", v.wechat.render);
}

void ReadJson(json::ObjectReader& r, WeChatView& v) {
  r.Get("enabled", v.enabled);
  r.Get("auto_start", v.auto_start);
  r.Get("state_dir", v.state_dir);
  r.Get("default_workspace", v.default_workspace);
  r.Get("allowed_users", v.allowed_users);
}

// Mirrors the MemoryView writer key for key, including "namespace" for namespace_ and the *_set
// flags.
void ReadJson(json::ObjectReader& r, MemoryView& v) {
  r.Get("enabled", v.enabled);
  r.Get("dir", v.dir);
  r.Get("namespace", v.namespace_);
  r.Get("auto_recall", v.auto_recall);
  r.Get("auto_write", v.auto_write);
  r.Get("auto_write_max_per_turn", v.auto_write_max_per_turn);
  r.Get("min_confidence_inject", v.min_confidence_inject);
  r.Get("recent_context", v.recent_context);
  r.Get("recent_context_days", v.recent_context_days);
  r.Get("recent_context_max_chars", v.recent_context_max_chars);
  r.Get("profile_max_chars", v.profile_max_chars);
  r.Get("daily_top_k", v.daily_top_k);
  r.Get("daily_max_context_chars", v.daily_max_context_chars);
  r.Get("daily_backend", v.daily_backend);
  r.Get("daily_outbox_dir", v.daily_outbox_dir);
  r.Get("ostrel_endpoint", v.ostrel_endpoint);
  r.Get("ostrel_token", v.ostrel_token);
  r.Get("ostrel_token_set", v.ostrel_token_set);
  r.Get("ostrel_token_file", v.ostrel_token_file);
  r.Get("ostrel_tenant_id", v.ostrel_tenant_id);
  r.Get("ostrel_user_id", v.ostrel_user_id);
  r.Get("ostrel_agent_id", v.ostrel_agent_id);
  r.Get("ostrel_domain", v.ostrel_domain);
  r.Get("ostrel_task_type", v.ostrel_task_type);
  r.Get("ostrel_recall_timeout", v.ostrel_recall_timeout);
  r.Get("ostrel_write_timeout", v.ostrel_write_timeout);
  r.Get("ostrel_circuit_breaker_failures", v.ostrel_circuit_breaker_failures);
  r.Get("ostrel_circuit_breaker_cooldown", v.ostrel_circuit_breaker_cooldown);
  r.Get("retrieval_backend", v.retrieval_backend);
  r.Get("embedding_provider", v.embedding_provider);
  r.Get("embedding_model", v.embedding_model);
  r.Get("embedding_api_base", v.embedding_api_base);
  r.Get("embedding_api_key", v.embedding_api_key);
  r.Get("embedding_api_key_set", v.embedding_api_key_set);
  r.Get("embedding_dimensions", v.embedding_dimensions);
  r.Get("vector_index", v.vector_index);
  r.Get("vector_index_path", v.vector_index_path);
  r.Get("vector_stale_batch", v.vector_stale_batch);
  r.Get("relationship_index", v.relationship_index);
  r.Get("relationship_index_path", v.relationship_index_path);
  r.Get("graph_max_hops", v.graph_max_hops);
  r.Get("graph_max_entities", v.graph_max_entities);
  r.Get("graph_max_evidence", v.graph_max_evidence);
}

void ReadJson(json::ObjectReader& r, ConfigView& v) {
  r.Get("needs_onboarding", v.needs_onboarding);
  r.Get("config_path", v.config_path);
  readRecord(r, "model", v.model);
  readRecord(r, "providers", v.providers);
  readRecord(r, "tools", v.tools);
  readRecord(r, "appearance", v.appearance);
  readRecord(r, "channels", v.channels);
  readRecord(r, "wechat", v.wechat);
  // Find looks at the raw member first: null and absent both reset memory, and any other value is
  // decoded.
  if (const nlohmann::json* m = r.Find("memory"); m != nullptr && !m->is_null()) {
    // A fresh MemoryView is filled and then moved in, so members of an earlier memory never
    // survive into the new one.
    MemoryView mem;
    readRecord(r, "memory", mem);
    v.memory = std::move(mem);
  } else {
    v.memory.reset();
  }
  r.Get("desktop_stream", v.desktop_stream);
}

}  // namespace orvello::desktop::views
