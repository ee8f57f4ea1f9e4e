// The records that the page sends to the host are first copied into the host's own shape:
// only the keys of the host's type are kept, nested records too. A key list is `true` for a
// value kept as it is, a nested list for a record, and a one-element array for a list of
// records.

import type { ConfigView, LocalFileAttachment, MCPServerView, ModelView } from "./types";

type KeyList = { readonly [key: string]: true | KeyList | readonly [KeyList] };

const MODEL_KEYS = {
  provider: true,
  model: true,
  models: true,
  api_base: true,
  api_key: true,
  max_tokens: true,
  context_window: true,
  context_windows: true,
  auto_compact: true,
  auto_compact_threshold: true,
  compact_prompt: true,
  compact_prompt_file: true,
} as const satisfies KeyList;

const PROVIDER_MODEL_KEYS = {
  id: true,
  enabled: true,
  context_window: true,
  max_tokens: true,
  supports_tools: true,
  supports_reasoning: true,
} as const satisfies KeyList;

const PROVIDER_KEYS = {
  id: true,
  name: true,
  kind: true,
  managed: true,
  enabled: true,
  api_base: true,
  api_key: true,
  api_key_set: true,
  models: [PROVIDER_MODEL_KEYS],
} as const satisfies KeyList;

const MCP_SERVER_KEYS = {
  id: true,
  display_name: true,
  enabled: true,
  builtin: true,
  transport: true,
  url: true,
  status: true,
  tool_count: true,
  permissions: { read: true, write: true },
  last_error: true,
} as const satisfies KeyList;

const MEMORY_KEYS = Object.fromEntries(
  [
    "enabled",
    "dir",
    "namespace",
    "auto_recall",
    "auto_write",
    "auto_write_max_per_turn",
    "min_confidence_inject",
    "recent_context",
    "recent_context_days",
    "recent_context_max_chars",
    "profile_max_chars",
    "daily_top_k",
    "daily_max_context_chars",
    "daily_backend",
    "daily_outbox_dir",
    "ostrel_endpoint",
    "ostrel_token",
    "ostrel_token_set",
    "ostrel_token_file",
    "ostrel_tenant_id",
    "ostrel_user_id",
    "ostrel_agent_id",
    "ostrel_domain",
    "ostrel_task_type",
    "ostrel_recall_timeout",
    "ostrel_write_timeout",
    "ostrel_circuit_breaker_failures",
    "ostrel_circuit_breaker_cooldown",
    "retrieval_backend",
    "embedding_provider",
    "embedding_model",
    "embedding_api_base",
    "embedding_api_key",
    "embedding_api_key_set",
    "embedding_dimensions",
    "vector_index",
    "vector_index_path",
    "vector_stale_batch",
    "relationship_index",
    "relationship_index_path",
    "graph_max_hops",
    "graph_max_entities",
    "graph_max_evidence",
  ].map((k) => [k, true] as const),
) as KeyList;

const CONFIG_KEYS = {
  needs_onboarding: true,
  config_path: true,
  model: MODEL_KEYS,
  providers: { active_id: true, items: [PROVIDER_KEYS] },
  tools: {
    workspace_root: true,
    permission_policy: true,
    confirm_writes: true,
    mcp: { enabled: true, servers: [MCP_SERVER_KEYS] },
  },
  appearance: { theme: true, custom_css: true },
  channels: { wechat: { enabled: true, stream: true, render: true } },
  wechat: {
    enabled: true,
    auto_start: true,
    state_dir: true,
    default_workspace: true,
    allowed_users: true,
  },
  memory: MEMORY_KEYS,
  desktop_stream: true,
} as const satisfies KeyList;

const ATTACHMENT_KEYS = {
  name: true,
  path: true,
  size: true,
  mime_type: true,
  content: true,
  encoding: true,
  confirmed: true,
  supported: true,
  support_error: true,
} as const satisfies KeyList;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A copy of `value` with only the listed keys. Values that are not records (null, lists where a
// record is due) are kept as they are: the host decides what to make of them.
export function pickKeys(value: unknown, keys: KeyList): unknown {
  if (!isRecord(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [key, wanted] of Object.entries(keys)) {
    if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
    const v = value[key];
    if (wanted === true) {
      out[key] = v;
    } else if (Array.isArray(wanted)) {
      const inner = (wanted as readonly [KeyList])[0];
      out[key] = Array.isArray(v) ? v.map((item) => pickKeys(item, inner)) : v;
    } else {
      out[key] = pickKeys(v, wanted as KeyList);
    }
  }
  return out;
}

export const toConfigView = (v: ConfigView): ConfigView => pickKeys(v, CONFIG_KEYS) as ConfigView;
export const toModelView = (v: ModelView): ModelView => pickKeys(v, MODEL_KEYS) as ModelView;
export const toMCPServerView = (v: MCPServerView): MCPServerView =>
  pickKeys(v, MCP_SERVER_KEYS) as MCPServerView;
export const toLocalFileAttachment = (v: LocalFileAttachment): LocalFileAttachment =>
  pickKeys(v, ATTACHMENT_KEYS) as LocalFileAttachment;
