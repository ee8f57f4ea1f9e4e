// The configuration tree of the desktop program: thirteen sections, each a plain record whose
// fields follow the order of the YAML file (the writer keeps that order). Fields marked
// "runtime" are never read from a file or written to one.
//
// Durations are nanosecond counts; in YAML they are written as duration texts ("5m0s") and read
// from a duration text or a plain integer of seconds. Paths may begin with "~" and are expanded
// where they are used (ExpandPath), never in the tree.
//
// A Config holds no lock: once handed to other tasks it is only read. Change a copy, then
// replace the tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace orvello::config {

// "confirm_writes": tool calls that write or run commands ask the user first; "yolo": they
// do not ask. Any other text is kept as it is and asks nothing.
struct PermissionPolicy {
  std::string value{};

  // True exactly for "confirm_writes", byte for byte.
  bool NeedsWriteConfirmation() const;
  bool operator==(const PermissionPolicy&) const = default;
};

inline const PermissionPolicy kPermissionConfirmWrites{"confirm_writes"};
inline const PermissionPolicy kPermissionYolo{"yolo"};

// A per-tool switch. `set` records that a configuration file gave the switch a value, so that
// "not set" can be told from "off"; it is never written to a file.
struct ToolEnabled {
  bool enabled = false;
  bool set = false;

  bool IsExplicit() const { return set; }
  bool operator==(const ToolEnabled&) const = default;
};

struct ModelConfig {
  std::string provider{};
  std::string model{};
  std::vector<std::string> models{};  // omitted when empty
  std::string api_key{};
  std::string api_base{};
  int64_t max_tokens = 0;
  int64_t context_window = 0;                        // omitted when empty
  std::map<std::string, int64_t> context_windows{};  // omitted when empty
  bool auto_compact = false;
  double auto_compact_threshold = 0;
  std::string compact_prompt{};        // omitted when empty
  std::string compact_prompt_file{};   // omitted when empty
  int64_t max_retries = 0;             // omitted when empty
  Duration retry_base_delay{};         // omitted when empty
  Duration retry_max_delay{};          // omitted when empty
  Duration dial_timeout{};             // omitted when empty
  Duration tls_handshake_timeout{};    // omitted when empty
  Duration response_header_timeout{};  // omitted when empty
  Duration expect_continue_timeout{};  // omitted when empty
  std::optional<float> temperature{};  // written as null when absent
  bool allow_local_endpoints = false;  // runtime

  bool operator==(const ModelConfig&) const = default;
};

struct ProviderModelConfig {
  std::string id{};
  bool enabled = false;
  int64_t context_window = 0;       // omitted when empty
  int64_t max_tokens = 0;           // omitted when empty
  bool supports_tools = false;      // omitted when empty
  bool supports_reasoning = false;  // omitted when empty

  bool operator==(const ProviderModelConfig&) const = default;
};

struct ProviderConfig {
  std::string id{};
  std::string name{};
  std::string kind{};
  bool managed = false;  // omitted when empty
  bool enabled = false;
  std::string api_base{};                     // omitted when empty
  std::string api_key{};                      // omitted when empty
  std::vector<ProviderModelConfig> models{};  // omitted when empty

  bool operator==(const ProviderConfig&) const = default;
};

struct ProvidersConfig {
  std::string active_id{};              // omitted when empty
  std::vector<ProviderConfig> items{};  // omitted when empty

  bool operator==(const ProvidersConfig&) const = default;
};

struct AgentConfig {
  std::string system_prompt_file{};
  int64_t max_steps = 0;
  Duration timeout{};
  int64_t truncate_keep_recent = 0;
  int64_t memory_keep_recent_turns = 0;

  bool operator==(const AgentConfig&) const = default;
};

struct SkillsConfig {
  bool enabled = false;
  std::vector<std::string> disabled{};  // omitted when empty
  std::string global_dir{};

  bool operator==(const SkillsConfig&) const = default;
};

struct VerifyConfig {
  bool enabled = false;
  int64_t max_attempts = 0;
  std::string store_dir{};
  Duration timeout{};

  bool operator==(const VerifyConfig&) const = default;
};

struct TapeConfig {
  std::string dir{};

  bool operator==(const TapeConfig&) const = default;
};

struct MemoryConfig {
  bool enabled = false;
  std::string dir{};
  std::string namespace_{};  // YAML key "namespace"
  std::string daily_backend{};
  std::string daily_outbox_dir{};
  std::string ostrel_endpoint{};
  std::string ostrel_token{};       // omitted when empty
  std::string ostrel_token_file{};  // omitted when empty
  std::string ostrel_tenant_id{};
  std::string ostrel_user_id{};
  std::string ostrel_agent_id{};
  std::string ostrel_domain{};
  std::string ostrel_task_type{};
  Duration ostrel_recall_timeout{};
  Duration ostrel_write_timeout{};
  int64_t ostrel_circuit_failures = 0;  // YAML key "ostrel_circuit_breaker_failures"
  Duration ostrel_circuit_cooldown{};   // YAML key "ostrel_circuit_breaker_cooldown"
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
  std::string retrieval_backend{};
  std::string embedding_provider{};
  std::string embedding_model{};
  std::string embedding_api_base{};
  std::string embedding_api_key{};
  int64_t embedding_dimensions = 0;
  std::string vector_index{};
  std::string vector_index_path{};
  int64_t vector_stale_batch = 0;
  bool relationship_index = false;
  std::string relationship_index_path{};
  int64_t graph_max_hops = 0;
  int64_t graph_max_entities = 0;
  int64_t graph_max_evidence = 0;
  bool allow_local_endpoints = false;  // runtime

  bool operator==(const MemoryConfig&) const = default;
};

struct AppearanceConfig {
  std::string theme{};
  std::string custom_css{};  // omitted when empty

  bool operator==(const AppearanceConfig&) const = default;
};

struct ChannelConfig {
  bool enabled = false;
  bool stream = false;
  bool render = false;

  bool operator==(const ChannelConfig&) const = default;
};

struct WeChatConfig {
  bool enabled = false;
  std::string state_dir{};
  std::string default_workspace{};
  std::vector<std::string> allowed_users{};
  bool auto_start = false;

  bool operator==(const WeChatConfig&) const = default;
};

struct BashConfig {
  bool enabled = false;
  Duration timeout{};
  std::string cwd{};

  bool operator==(const BashConfig&) const = default;
};

struct FetchConfig {
  bool enabled = false;
  Duration timeout{};
  int64_t max_bytes = 0;
  std::string user_agent{};
  bool allow_local_endpoints = false;  // runtime

  bool operator==(const FetchConfig&) const = default;
};

struct WebSearchConfig {
  bool enabled = false;
  std::string provider{};
  std::string endpoint{};
  std::string api_key{};
  int64_t limit = 0;
  bool allow_local_endpoints = false;  // runtime

  bool operator==(const WebSearchConfig&) const = default;
};

struct MCPPermissions {
  bool read = false;
  bool write = false;

  bool operator==(const MCPPermissions&) const = default;
};

struct MCPServerConfig {
  bool enabled = false;
  std::string display_name{};
  std::string transport{};
  std::string url{};
  bool builtin = false;
  MCPPermissions permissions{};

  bool operator==(const MCPServerConfig&) const = default;
};

struct MCPConfig {
  bool enabled = false;
  std::map<std::string, MCPServerConfig> servers{};
  bool allow_local_endpoints = false;  // runtime

  bool operator==(const MCPConfig&) const = default;
};

struct ToolsConfig {
  std::string workspace_root{};
  bool allow_hidden = false;
  PermissionPolicy permission_policy{};
  bool confirm_writes = false;
  BashConfig bash{};
  ToolEnabled read{};
  ToolEnabled write{};
  ToolEnabled edit{};
  ToolEnabled apply_patch{};
  ToolEnabled ls{};
  ToolEnabled find{};
  ToolEnabled grep{};
  ToolEnabled git{};
  ToolEnabled render_ui{};
  FetchConfig fetch{};
  WebSearchConfig web_search{};
  MCPConfig mcp{};

  bool operator==(const ToolsConfig&) const = default;
};

struct BuiltinHooksConfig {
  bool engineering_context = false;
  bool risky_command_guard = false;
  bool secret_leak_guard = false;
  bool verification_nudge = false;
  bool failure_diagnosis = false;
  std::string stop_quality_gate{};
  bool project_recipe = false;
  bool read_before_edit = false;
  bool generated_file_guard = false;
  bool dependency_guard = false;
  bool sensitive_read_guard = false;
  bool failure_loop_guard = false;
  bool scope_creep_guard = false;
  bool review_mode = false;

  bool operator==(const BuiltinHooksConfig&) const = default;
};

struct HookCommandSpec {
  std::string matcher{};
  std::string command{};
  Duration timeout{};

  bool operator==(const HookCommandSpec&) const = default;
};

using HookEvents = std::map<std::string, std::vector<HookCommandSpec>>;

struct HooksConfig {
  bool enabled = false;
  BuiltinHooksConfig builtin{};
  HookEvents events{};
  bool project_config_trusted = false;                 // runtime
  HookEvents blocked_project_events{};                 // runtime
  std::vector<std::string> blocked_project_reasons{};  // runtime

  bool operator==(const HooksConfig&) const = default;
};

struct TrustConfig {
  std::vector<std::string> trusted_projects{};  // omitted when empty
  bool allow_local_endpoints = false;           // omitted when empty

  bool operator==(const TrustConfig&) const = default;
};

struct ProvenanceData;

// Runtime only: what Load learnt about the values of the tree that came from the project file
// or the environment rather than the user's file, so that Save can keep them out of the user's
// file (see load.h). Copies of a tree share it. It is not part of the configuration's value:
// two trees compare equal whatever they were loaded from.
struct LoadProvenance {
  std::shared_ptr<const ProvenanceData> data{};

  bool Empty() const { return data == nullptr; }
  bool operator==(const LoadProvenance&) const { return true; }
};

struct Config {
  ModelConfig model{};
  ProvidersConfig providers{};
  AgentConfig agent{};
  SkillsConfig skills{};
  VerifyConfig verify{};
  TapeConfig tape{};
  MemoryConfig memory{};
  AppearanceConfig appearance{};
  std::map<std::string, ChannelConfig> channels{};
  WeChatConfig wechat{};
  ToolsConfig tools{};
  HooksConfig hooks{};
  TrustConfig trust{};
  LoadProvenance provenance{};  // runtime

  bool operator==(const Config&) const = default;
};

// The built-in defaults, already in the form the normalisers leave them.
Config Default();

// Default texts that the normalisers also fall back to.
inline constexpr std::string_view kDefaultModel = "gpt-4o";
inline constexpr int64_t kDefaultMaxTokens = 4096;
inline constexpr double kDefaultAutoCompactThreshold = 0.2;
inline constexpr std::string_view kDefaultSkillsDir = "~/.config/orvello/skills";
inline constexpr std::string_view kDefaultTheme = "claude_light";

// Addresses of outside services, fixed when the program is built.
std::string_view DefaultWebSearchEndpoint();
std::string_view XMindMCPEndpointChina();
std::string_view XMindMCPEndpointInternational();

}  // namespace orvello::config
