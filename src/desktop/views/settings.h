// The records of the settings dialog: the whole editable configuration (ConfigView) with its
// sections, the provider catalogue, the MCP servers, the memory settings, and the hook status.
// They are written with snake_case keys in the order listed here; empty lists and maps are
// written as [] and {}.
//
// Reading (the page sends ConfigView back, and single records to the checks): unknown keys are
// ignored, a null or absent member leaves the zero value, a member of the wrong type rejects
// the record with the decoder's text ("json: cannot unmarshal string into field
// model.max_tokens of type int64"). ConfigView's `memory` stays none when it is null or
// absent.
//
// Secrets are never held here in the clear on the way out: the translations (desktop/settings.h)
// send keys as "***" or empty with a `*_set` flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvello::desktop::views {

struct ModelView {
  std::string provider;
  std::string model;
  std::vector<std::string> models;
  std::string api_base;
  std::string api_key;
  int64_t max_tokens = 0;
  int64_t context_window = 0;
  std::map<std::string, int64_t> context_windows;
  bool auto_compact = false;
  double auto_compact_threshold = 0;
  std::string compact_prompt;
  std::string compact_prompt_file;

  friend bool operator==(const ModelView&, const ModelView&) = default;
};

struct ProviderModelView {
  std::string id;
  bool enabled = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  bool supports_tools = false;
  bool supports_reasoning = false;

  friend bool operator==(const ProviderModelView&, const ProviderModelView&) = default;
};

struct ProviderView {
  std::string id;
  std::string name;
  std::string kind;
  bool managed = false;
  bool enabled = false;
  std::string api_base;
  std::string api_key;
  bool api_key_set = false;
  std::vector<ProviderModelView> models;

  friend bool operator==(const ProviderView&, const ProviderView&) = default;
};

struct ProvidersView {
  std::string active_id;
  std::vector<ProviderView> items;

  friend bool operator==(const ProvidersView&, const ProvidersView&) = default;
};

struct MCPPermissionsView {
  bool read = false;
  bool write = false;

  friend bool operator==(const MCPPermissionsView&, const MCPPermissionsView&) = default;
};

struct MCPServerView {
  std::string id;
  std::string display_name;
  bool enabled = false;
  bool builtin = false;
  std::string transport;
  std::string url;
  std::string status;
  int64_t tool_count = 0;
  MCPPermissionsView permissions;
  std::string last_error;

  friend bool operator==(const MCPServerView&, const MCPServerView&) = default;
};

struct MCPView {
  bool enabled = false;
  std::vector<MCPServerView> servers;

  friend bool operator==(const MCPView&, const MCPView&) = default;
};

struct ToolsView {
  std::string workspace_root;
  std::string permission_policy;
  bool confirm_writes = false;
  MCPView mcp;

  friend bool operator==(const ToolsView&, const ToolsView&) = default;
};

struct AppearanceView {
  std::string theme;
  std::string custom_css;

  friend bool operator==(const AppearanceView&, const AppearanceView&) = default;
};

struct ChannelView {
  bool enabled = false;
  bool stream = false;
  bool render = false;

  friend bool operator==(const ChannelView&, const ChannelView&) = default;
};

struct ChannelsView {
  ChannelView wechat;

  friend bool operator==(const ChannelsView&, const ChannelsView&) = default;
};

struct WeChatView {
  bool enabled = false;
  bool auto_start = false;
  std::string state_dir;
  std::string default_workspace;
  std::vector<std::string> allowed_users;

  friend bool operator==(const WeChatView&, const WeChatView&) = default;
};

// The memory section; durations as duration texts ("3s", "1m0s"; "" for none).
struct MemoryView {
  bool enabled = false;
  std::string dir;
  std::string namespace_;  // key "namespace"
  bool auto_recall = false;
  bool auto_write = false;
  int64_t auto_write_max_per_turn = 0;
  double min_confidence_inject = 0;
  bool recent_context = false;
  int64_t recent_context_days = 0;
  int64_t recent_context_max_chars = 0;
  int64_t profile_max_chars = 0;
  int64_t daily_top_k = 0;
  int64_t daily_max_context_chars = 0;
  std::string daily_backend;
  std::string daily_outbox_dir;
  std::string ostrel_endpoint;
  std::string ostrel_token;
  bool ostrel_token_set = false;
  std::string ostrel_token_file;
  std::string ostrel_tenant_id;
  std::string ostrel_user_id;
  std::string ostrel_agent_id;
  std::string ostrel_domain;
  std::string ostrel_task_type;
  std::string ostrel_recall_timeout;
  std::string ostrel_write_timeout;
  int64_t ostrel_circuit_breaker_failures = 0;
  std::string ostrel_circuit_breaker_cooldown;
  std::string retrieval_backend;
  std::string embedding_provider;
  std::string embedding_model;
  std::string embedding_api_base;
  std::string embedding_api_key;
  bool embedding_api_key_set = false;
  int64_t embedding_dimensions = 0;
  std::string vector_index;
  std::string vector_index_path;
  int64_t vector_stale_batch = 0;
  bool relationship_index = false;
  std::string relationship_index_path;
  int64_t graph_max_hops = 0;
  int64_t graph_max_entities = 0;
  int64_t graph_max_evidence = 0;

  friend bool operator==(const MemoryView&, const MemoryView&) = default;
};

struct ConfigView {
  bool needs_onboarding = false;
  std::string config_path;
  ModelView model;
  ProvidersView providers;
  ToolsView tools;
  AppearanceView appearance;
  ChannelsView channels;
  WeChatView wechat;
  std::optional<MemoryView> memory;  // written as null when none
  bool desktop_stream = false;

  friend bool operator==(const ConfigView&, const ConfigView&) = default;
};

// Hook status: timeout is a duration text, left out when empty; `blocked`, `reasons` and
// `trusted_projects` are left out when empty.
struct HookCommandView {
  std::string matcher;
  std::string command;
  std::string timeout;

  friend bool operator==(const HookCommandView&, const HookCommandView&) = default;
};

struct HookEventView {
  std::string event;
  std::vector<HookCommandView> hooks;
  std::vector<HookCommandView> blocked;
  std::vector<std::string> reasons;

  friend bool operator==(const HookEventView&, const HookEventView&) = default;
};

struct HookStatusView {
  bool enabled = false;
  bool project_config_trusted = false;
  std::vector<std::string> trusted_projects;
  std::vector<HookEventView> events;

  friend bool operator==(const HookStatusView&, const HookStatusView&) = default;
};

void WriteJson(json::Writer& w, const ModelView& v);
void WriteJson(json::Writer& w, const ProviderModelView& v);
void WriteJson(json::Writer& w, const ProviderView& v);
void WriteJson(json::Writer& w, const ProvidersView& v);
void WriteJson(json::Writer& w, const MCPServerView& v);
void WriteJson(json::Writer& w, const MCPView& v);
void WriteJson(json::Writer& w, const ToolsView& v);
void WriteJson(json::Writer& w, const AppearanceView& v);
void WriteJson(json::Writer& w, const ChannelsView& v);
void WriteJson(json::Writer& w, const WeChatView& v);
void WriteJson(json::Writer& w, const MemoryView& v);
void WriteJson(json::Writer& w, const ConfigView& v);
void WriteJson(json::Writer& w, const HookStatusView& v);

void ReadJson(json::ObjectReader& r, ModelView& v);
void ReadJson(json::ObjectReader& r, ProviderModelView& v);
void ReadJson(json::ObjectReader& r, ProviderView& v);
void ReadJson(json::ObjectReader& r, ProvidersView& v);
void ReadJson(json::ObjectReader& r, MCPServerView& v);
void ReadJson(json::ObjectReader& r, MCPView& v);
void ReadJson(json::ObjectReader& r, ToolsView& v);
void ReadJson(json::ObjectReader& r, AppearanceView& v);
void ReadJson(json::ObjectReader& r, ChannelsView& v);
void ReadJson(json::ObjectReader& r, WeChatView& v);
void ReadJson(json::ObjectReader& r, MemoryView& v);
void ReadJson(json::ObjectReader& r, ConfigView& v);

}  // namespace orvello::desktop::views
