/*
 * Builds the built-in configuration tree and the small fixed pieces around it. Default fills each
 * section field by field on a zero Config, so any field not named here keeps its zero value, and
 * the service addresses come from macros set when the program is built. The golden file and
 * round-trip tests in codec_test.cpp pin the whole result.
 */
#include "config/config.h"

#include <chrono>

namespace orvello::config {

using std::chrono::seconds;

bool PermissionPolicy::NeedsWriteConfirmation() const {
  // Case and spaces matter: " confirm_writes" or "Confirm_Writes" give false.
  return value == kPermissionConfirmWrites.value;
}

// The golden test puts these same build values in place of its placeholders before comparing.
std::string_view DefaultWebSearchEndpoint() { return ORVELLO_WEB_SEARCH_ENDPOINT; }
std::string_view XMindMCPEndpointChina() { return ORVELLO_XMIND_MCP_URL_CN; }
std::string_view XMindMCPEndpointInternational() { return ORVELLO_XMIND_MCP_URL_INTL; }

Config Default() {
  // Fields not set below stay zero, for example memory.enabled false and
  // agent.truncate_keep_recent 0.
  Config c;

  c.model.provider = "openai";
  c.model.model = std::string(kDefaultModel);
  // The list holds the default model, so it is not empty and gets written.
  c.model.models = {std::string(kDefaultModel)};
  c.model.max_tokens = kDefaultMaxTokens;
  c.model.auto_compact = true;
  c.model.auto_compact_threshold = kDefaultAutoCompactThreshold;
  // Present, so it is written as a float rather than null.
  c.model.temperature = 0.7f;

  c.agent.max_steps = 96;
  c.agent.timeout = seconds(300);
  c.agent.memory_keep_recent_turns = 8;

  c.skills.enabled = true;
  c.skills.global_dir = std::string(kDefaultSkillsDir);

  c.verify.enabled = true;
  c.verify.max_attempts = 3;
  c.verify.timeout = seconds(30);

  // Paths keep their "~"; it is expanded where they are used, never in the tree.
  c.tape.dir = "~/.config/orvello/tapes";

  MemoryConfig& m = c.memory;
  m.dir = "~/.config/orvello/brain";
  m.namespace_ = "default";
  m.daily_backend = "local";
  m.daily_outbox_dir = "~/.config/orvello/memory-outbox";
  m.ostrel_token_file = "~/.config/orvello/ostrel-token";
  m.ostrel_tenant_id = "tenant_local";
  m.ostrel_user_id = "orvello_desktop_user";
  m.ostrel_agent_id = "orvello-desktop";
  m.ostrel_domain = "coding";
  m.ostrel_task_type = "chat";
  m.ostrel_recall_timeout = seconds(3);
  m.ostrel_write_timeout = seconds(30);
  m.ostrel_circuit_failures = 3;
  m.ostrel_circuit_cooldown = seconds(60);
  m.auto_write_max_per_turn = 2;
  m.min_confidence_inject = 0.6;
  m.recent_context_days = 3;
  m.recent_context_max_chars = 800;
  m.profile_max_chars = 6000;
  m.daily_top_k = 3;
  m.daily_max_context_chars = 3000;
  m.vector_index = "sidecar";
  m.vector_stale_batch = 16;
  m.graph_max_hops = 2;
  m.graph_max_entities = 12;
  m.graph_max_evidence = 24;

  c.appearance.theme = std::string(kDefaultTheme);

  c.channels = {
      {"cli", {.enabled = true, .stream = true, .render = true}},
      {"desktop", {.enabled = true, .stream = true, .render = true}},
      {"wechat", {}},
  };

  c.wechat.state_dir = "~/.config/orvello/wechat";
  c.wechat.auto_start = true;

  ToolsConfig& t = c.tools;
  t.permission_policy = kPermissionConfirmWrites;
  // Matches the confirm_writes policy set on the line above.
  t.confirm_writes = true;
  t.bash = {.enabled = true, .timeout = seconds(30), .cwd = ""};
  // The eight file tools start on but not explicit, so they are written as null and a file can
  // still set them.
  for (ToolEnabled* sw :
       {&t.read, &t.write, &t.edit, &t.apply_patch, &t.ls, &t.find, &t.grep, &t.git}) {
    *sw = {.enabled = true, .set = false};
  }
  // render_ui stays off and not explicit.
  t.render_ui = {};
  t.fetch.enabled = true;
  t.fetch.timeout = seconds(15);
  // 1 << 20 is 1048576 bytes.
  t.fetch.max_bytes = 1 << 20;
  t.fetch.user_agent = "desktop_chrome";
  t.web_search.enabled = true;
  t.web_search.provider = "searxng";
  t.web_search.endpoint = std::string(DefaultWebSearchEndpoint());
  t.web_search.limit = 5;
  // The one built-in MCP server entry, off until a file turns it on; files merge over it field by
  // field.
  t.mcp.servers["xmind"] = {
      .enabled = false,
      .display_name = "XMind",
      .transport = "streamable_http",
      .url = std::string(XMindMCPEndpointChina()),
      .builtin = true,
      .permissions = {.read = true, .write = true},
  };

  c.hooks.enabled = true;
  c.hooks.builtin = {
      .engineering_context = true,
      .risky_command_guard = true,
      .secret_leak_guard = true,
      .verification_nudge = true,
      .failure_diagnosis = true,
      .stop_quality_gate = "soft",
      .project_recipe = true,
      .read_before_edit = true,
      .generated_file_guard = true,
      .dependency_guard = true,
      .sensitive_read_guard = true,
      .failure_loop_guard = true,
      .scope_creep_guard = true,
      .review_mode = true,
  };
  return c;
}

}  // namespace orvello::config
