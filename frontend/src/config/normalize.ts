// Every configuration view from the host is normalised before the page uses it: missing keys
// get the page's defaults, the provider catalogue is rebuilt by fixed rules and merged with the
// built-in presets, and the model section is projected from the active catalogue item, so the
// model picker, the settings dialog, the provider editor and onboarding see one catalogue.

import { isRecord } from "../api/events";
import type {
  AppearanceView,
  ChannelsView,
  ConfigView,
  MCPServerView,
  MCPView,
  MemoryView,
  ModelView,
  ProviderModelView,
  ProvidersView,
  ProviderView,
  ToolsView,
  WeChatView,
} from "../api/types";

// ---------------------------------------------------------------------------------------------
// Reading loose values

type Loose = Record<string, unknown>;
const rec = (v: unknown): Loose => (isRecord(v) ? v : {});
const text = (v: unknown, dflt = ""): string => (typeof v === "string" ? v : dflt);
const flag = (v: unknown, dflt = false): boolean => (typeof v === "boolean" ? v : dflt);
const number = (v: unknown, dflt: number): number =>
  typeof v === "number" && Number.isFinite(v) ? v : dflt;
const textList = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
const wholePositive = (v: unknown): number =>
  typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.trunc(v) : 0;

function numberMap(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [k, n] of Object.entries(rec(v))) {
    if (typeof n === "number" && Number.isFinite(n)) out[k] = n;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Ids, names, presets

export function normalizeProviderId(id: string): string {
  return id
    .trim()
    .toLowerCase()
    .replace(/[\s_]+/g, "-")
    .replace(/[^a-z0-9.-]+/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "");
}

const DISPLAY_NAMES: Record<string, string> = {
  orvello: "Orvello",
  deepseek: "DeepSeek",
  openai: "OpenAI",
  openrouter: "OpenRouter",
  anthropic: "Anthropic",
  google: "Google Gemini",
};

export function providerDisplayName(id: string): string {
  const known = DISPLAY_NAMES[normalizeProviderId(id)];
  if (known) return known;
  return id.trim() === "" ? "Custom Provider" : id;
}

export const PROVIDERS_WITH_LOGO = ["anthropic", "deepseek", "orvello", "google", "openai"];

// The managed relay: an API base whose host name is the relay's marker or lies below it.
export function isManagedRelay(apiBase: string, marker: string = __ORVELLO_RELAY_MARKER__): boolean {
  const m = marker.trim().toLowerCase();
  if (!m) return false;
  let host: string;
  try {
    host = new URL(apiBase.trim()).hostname.toLowerCase();
  } catch {
    return false;
  }
  host = host.replace(/\.$/, "");
  return host === m || host.endsWith(`.${m}`);
}

export const OPENAI_API_BASE = "https://api.openai.com/v1";

export const PROVIDER_PRESETS: readonly ProviderView[] = [
  preset("deepseek", "DeepSeek", "openai_compatible", "https://api.deepseek.com"),
  preset("openai", "OpenAI", "openai_compatible", OPENAI_API_BASE),
  preset("anthropic", "Anthropic", "anthropic", "https://api.anthropic.com/v1/"),
  preset(
    "google",
    "Google Gemini",
    "openai_compatible",
    "https://generativelanguage.googleapis.com/v1beta/openai/",
  ),
];

function preset(id: string, name: string, kind: string, api_base: string): ProviderView {
  return {
    id,
    name,
    kind,
    managed: false,
    enabled: false,
    api_base,
    api_key: "",
    api_key_set: false,
    models: [],
  };
}

// ---------------------------------------------------------------------------------------------
// Models

// The model id and the model list made to agree: the list trimmed without blanks or repeats;
// an empty list takes the id; without an id the list's first entry is chosen; an id missing
// from the list goes in front.
export function reconcileModels(
  model: string,
  models: readonly string[] | null | undefined,
): { model: string; models: string[] } {
  const list: string[] = [];
  for (const m of models ?? []) {
    const id = typeof m === "string" ? m.trim() : "";
    if (id && !list.includes(id)) list.push(id);
  }
  const id = model.trim();
  if (list.length === 0) return { model: id, models: id ? [id] : [] };
  if (!id) return { model: list[0]!, models: list };
  if (!list.includes(id)) return { model: id, models: [id, ...list] };
  return { model: id, models: list };
}

export function normalizeModelSection(raw: unknown): ModelView {
  const m = rec(raw);
  const { model, models } = reconcileModels(text(m.model), textList(m.models));
  return {
    provider: text(m.provider),
    model,
    models,
    api_base: text(m.api_base),
    api_key: text(m.api_key),
    max_tokens: number(m.max_tokens, 4096),
    context_window: number(m.context_window, 0),
    context_windows: numberMap(m.context_windows),
    auto_compact: flag(m.auto_compact, true),
    auto_compact_threshold: number(m.auto_compact_threshold, 0.2),
    compact_prompt: text(m.compact_prompt),
    compact_prompt_file: text(m.compact_prompt_file),
  };
}

// ---------------------------------------------------------------------------------------------
// Catalogue

export function normalizeProviderModels(raw: unknown): ProviderModelView[] {
  const out: ProviderModelView[] = [];
  let enabledSeen = false;
  for (const item of Array.isArray(raw) ? raw : []) {
    const m = rec(item);
    const id = text(m.id).trim();
    if (!id || out.some((x) => x.id === id)) continue;
    const enabled = flag(m.enabled) && !enabledSeen;
    if (enabled) enabledSeen = true;
    out.push({
      id,
      enabled,
      context_window: wholePositive(m.context_window),
      max_tokens: wholePositive(m.max_tokens),
      supports_tools: flag(m.supports_tools),
      supports_reasoning: flag(m.supports_reasoning),
    });
  }
  if (!enabledSeen && out[0]) out[0] = { ...out[0], enabled: true };
  return out;
}

// One catalogue item in its normal form; null when it has no usable id.
export function normalizeProviderItem(raw: unknown): ProviderView | null {
  const p = rec(raw);
  const id = normalizeProviderId(text(p.id)) || normalizeProviderId(text(p.name));
  if (!id) return null;
  const api_base = text(p.api_base).trim();
  const api_key = text(p.api_key).trim();
  return {
    id,
    name: text(p.name).trim() || providerDisplayName(id),
    kind: text(p.kind).trim() || "openai_compatible",
    managed: flag(p.managed) || isManagedRelay(api_base),
    enabled: flag(p.enabled),
    api_base,
    api_key,
    api_key_set: flag(p.api_key_set) || api_key !== "",
    models: normalizeProviderModels(p.models),
  };
}

// The provider id the model section stands for.
export function providerIdFromModel(model: ModelView): string {
  if (isManagedRelay(model.api_base)) return "orvello";
  return normalizeProviderId(model.provider) || "openai";
}

export function providerFromModel(model: ModelView): ProviderView {
  const id = providerIdFromModel(model);
  const key = model.api_key.trim() === "***" ? "" : model.api_key.trim();
  return {
    id,
    name: providerDisplayName(id),
    kind:
      id === "anthropic" || model.provider.trim().toLowerCase() === "anthropic"
        ? "anthropic"
        : "openai_compatible",
    managed: isManagedRelay(model.api_base),
    enabled: true,
    api_base: model.api_base.trim(),
    api_key: key,
    api_key_set: model.api_key.trim() !== "",
    models: [],
  };
}

function mergePreset(item: ProviderView, p: ProviderView): ProviderView {
  const out = { ...item };
  if (!out.name.trim() || out.name.trim().toLowerCase() === out.id.toLowerCase()) out.name = p.name;
  if (!out.kind.trim()) out.kind = p.kind;
  if (!out.api_base.trim()) out.api_base = p.api_base;
  const models = [...(out.models ?? [])];
  if (models.length === 0) {
    out.models = [...(p.models ?? [])];
    return out;
  }
  for (const pm of p.models ?? []) {
    const i = models.findIndex((m) => m.id === pm.id);
    const mine = models[i];
    if (!mine) {
      models.push({ ...pm, enabled: false });
    } else {
      models[i] = {
        ...mine,
        context_window: mine.context_window > 0 ? mine.context_window : pm.context_window,
        max_tokens: mine.max_tokens > 0 ? mine.max_tokens : pm.max_tokens,
      };
    }
  }
  out.models = models;
  return out;
}

export function normalizeCatalogue(raw: unknown, model: ModelView): ProvidersView {
  const c = rec(raw);
  const items: ProviderView[] = [];
  for (const entry of Array.isArray(c.items) ? c.items : []) {
    const item = normalizeProviderItem(entry);
    if (!item) continue;
    if (items.some((x) => x.id === item.id)) {
      let n = 2;
      while (items.some((x) => x.id === `${item.id}-${n}`)) n++;
      // The host keeps keys by provider id: a renamed item has no stored key any more.
      items.push({ ...item, id: `${item.id}-${n}`, api_key_set: item.api_key !== "" });
    } else {
      items.push(item);
    }
  }
  if (items.length === 0) items.push(providerFromModel(model));
  for (const p of PROVIDER_PRESETS) {
    const i = items.findIndex((x) => x.id === p.id);
    if (i >= 0) items[i] = mergePreset(items[i]!, p);
    else items.push({ ...p, models: [] });
  }
  const enabledHas = (id: string) => items.some((x) => x.enabled && x.id === id);
  let active = normalizeProviderId(text(c.active_id));
  if (!active || !enabledHas(active)) {
    active = providerIdFromModel(model);
    if (!enabledHas(active)) active = items.find((x) => x.enabled)?.id ?? items[0]!.id;
  }
  return { active_id: active, items };
}

// The model section as the active catalogue item sets it.
export function projectModel(catalogue: ProvidersView, model: ModelView): ModelView {
  const item = (catalogue.items ?? []).find((x) => x.id === catalogue.active_id);
  if (!item) return model;
  const models = item.models ?? [];
  const ids = models.map((m) => m.id);
  const chosenEntry = models.find((m) => m.enabled) ?? models[0];
  const chosen = chosenEntry?.id ?? model.model;
  // An item without models of its own leaves the section's model, list and context windows as
  // they are, as the host does when it saves: the active model is then the section's own.
  const own = models.length > 0;
  const windows: Record<string, number> = {};
  for (const [k, v] of Object.entries(model.context_windows ?? {})) {
    if (!own || ids.includes(k)) windows[k] = v;
  }
  for (const m of models) if (m.context_window > 0) windows[m.id] = m.context_window;
  const kind = item.kind.trim();
  const reconciled = own ? reconcileModels(chosen, ids) : reconcileModels(model.model, model.models);
  return {
    ...model,
    ...reconciled,
    context_windows: windows,
    provider:
      kind === "openai_compatible" ? "openai" : kind === "anthropic" ? "anthropic" : item.id || "openai",
    api_base: item.api_base,
    api_key: item.api_key ? item.api_key : item.api_key_set ? model.api_key : "",
    max_tokens: chosenEntry && chosenEntry.max_tokens > 0 ? chosenEntry.max_tokens : model.max_tokens,
    context_window:
      chosenEntry && chosenEntry.context_window > 0 ? chosenEntry.context_window : model.context_window,
  };
}

// ---------------------------------------------------------------------------------------------
// The other sections

export function normalizePermissionPolicy(policy: unknown, confirmWrites: unknown): string {
  const given = text(policy).trim();
  const p = given || (confirmWrites === true ? "confirm_writes" : "yolo");
  return p === "yolo" ? "yolo" : "confirm_writes";
}

function normalizeMCP(raw: unknown): MCPView {
  const m = rec(raw);
  return {
    enabled: flag(m.enabled),
    servers: (Array.isArray(m.servers) ? m.servers : []).filter(isRecord) as unknown as MCPServerView[],
  };
}

function normalizeTools(raw: unknown): ToolsView {
  const t = rec(raw);
  const permission_policy = normalizePermissionPolicy(t.permission_policy, t.confirm_writes);
  return {
    workspace_root: text(t.workspace_root),
    permission_policy,
    confirm_writes: permission_policy === "confirm_writes",
    mcp: normalizeMCP(t.mcp),
  };
}

export function normalizeTheme(theme: unknown): string {
  const t = text(theme).trim();
  return t === "dark" || t === "custom" ? t : "claude_light";
}

function normalizeAppearance(raw: unknown): AppearanceView {
  const a = rec(raw);
  return { theme: normalizeTheme(a.theme), custom_css: text(a.custom_css) };
}

function normalizeChannels(raw: unknown): ChannelsView {
  const w = rec(rec(raw).wechat);
  return {
    wechat: { enabled: flag(w.enabled), stream: flag(w.stream), render: flag(w.render) },
  };
}

function normalizeWeChat(raw: unknown): WeChatView {
  const w = rec(raw);
  return {
    enabled: flag(w.enabled),
    auto_start: flag(w.auto_start, true),
    state_dir: text(w.state_dir, "~/.config/orvello/wechat"),
    default_workspace: text(w.default_workspace),
    allowed_users: textList(w.allowed_users),
  };
}

export function normalizeMemory(raw: unknown): MemoryView {
  const m = rec(raw);
  const enabled = flag(m.enabled);
  const s = (k: string, d = "") => text(m[k], d);
  const n = (k: string, d: number) => number(m[k], d);
  const b = (k: string) => flag(m[k]);
  return {
    enabled,
    dir: s("dir", "~/.config/orvello/brain"),
    namespace: s("namespace", "default"),
    auto_recall: b("auto_recall"),
    auto_write: b("auto_write"),
    auto_write_max_per_turn: n("auto_write_max_per_turn", 2),
    min_confidence_inject: n("min_confidence_inject", 0.6),
    recent_context: b("recent_context"),
    recent_context_days: n("recent_context_days", 3),
    recent_context_max_chars: n("recent_context_max_chars", 800),
    profile_max_chars: n("profile_max_chars", 6000),
    daily_top_k: n("daily_top_k", 3),
    daily_max_context_chars: n("daily_max_context_chars", 3000),
    daily_backend: s("daily_backend", enabled ? "ostrel" : "local"),
    daily_outbox_dir: s("daily_outbox_dir", "~/.config/orvello/memory-outbox"),
    ostrel_endpoint: s("ostrel_endpoint"),
    ostrel_token: s("ostrel_token"),
    ostrel_token_set: b("ostrel_token_set"),
    ostrel_token_file: s("ostrel_token_file", "~/.config/orvello/ostrel-token"),
    ostrel_tenant_id: s("ostrel_tenant_id", "tenant_local"),
    ostrel_user_id: s("ostrel_user_id", "orvello_desktop_user"),
    ostrel_agent_id: s("ostrel_agent_id", "orvello-desktop"),
    ostrel_domain: s("ostrel_domain", "coding"),
    ostrel_task_type: s("ostrel_task_type", "chat"),
    ostrel_recall_timeout: s("ostrel_recall_timeout", "3s"),
    ostrel_write_timeout: s("ostrel_write_timeout", "30s"),
    ostrel_circuit_breaker_failures: n("ostrel_circuit_breaker_failures", 3),
    ostrel_circuit_breaker_cooldown: s("ostrel_circuit_breaker_cooldown", "1m0s"),
    retrieval_backend: s("retrieval_backend", "lexical"),
    embedding_provider: s("embedding_provider"),
    embedding_model: s("embedding_model"),
    embedding_api_base: s("embedding_api_base"),
    embedding_api_key: s("embedding_api_key"),
    embedding_api_key_set: b("embedding_api_key_set"),
    embedding_dimensions: n("embedding_dimensions", 0),
    vector_index: s("vector_index", "sidecar"),
    vector_index_path: s("vector_index_path"),
    vector_stale_batch: n("vector_stale_batch", 16),
    relationship_index: b("relationship_index"),
    relationship_index_path: s("relationship_index_path"),
    graph_max_hops: n("graph_max_hops", 2),
    graph_max_entities: n("graph_max_entities", 12),
    graph_max_evidence: n("graph_max_evidence", 24),
  };
}

export function normalizeConfigView(raw: unknown): ConfigView {
  const v = rec(raw);
  const section = normalizeModelSection(v.model);
  const providers = normalizeCatalogue(v.providers, section);
  return {
    needs_onboarding: flag(v.needs_onboarding),
    config_path: text(v.config_path),
    model: projectModel(providers, section),
    providers,
    tools: normalizeTools(v.tools),
    appearance: normalizeAppearance(v.appearance),
    channels: normalizeChannels(v.channels),
    wechat: normalizeWeChat(v.wechat),
    memory: normalizeMemory(v.memory),
    desktop_stream: flag(v.desktop_stream, true),
  };
}
