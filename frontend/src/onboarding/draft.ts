// The onboarding draft and the rules of its fields.

import type { ConfigView, ModelView, ProviderModelView, ProviderView } from "../api/types";
import {
  PROVIDER_PRESETS,
  normalizeCatalogue,
  normalizePermissionPolicy,
  projectModel,
  providerIdFromModel,
  providerDisplayName,
  reconcileModels,
} from "../config/normalize";

export const DEFAULT_MODEL = "gpt-4o";
export const DEFAULT_MAX_TOKENS = 4096;

// The loaded view with its model section rebuilt (a stored key is never shown) and its tools
// reduced to what onboarding sets.
export function buildDraft(view: ConfigView): ConfigView {
  const m = view.model;
  return {
    ...view,
    model: {
      provider: m.provider || "openai",
      ...reconcileModels(m.model || DEFAULT_MODEL, m.models),
      api_base: m.api_base || "",
      api_key: "",
      max_tokens: m.max_tokens || DEFAULT_MAX_TOKENS,
      context_window: m.context_window || 0,
      context_windows: { ...(m.context_windows ?? {}) },
      auto_compact: m.auto_compact !== false,
      auto_compact_threshold: m.auto_compact_threshold || 0.2,
      compact_prompt: m.compact_prompt || "",
      compact_prompt_file: m.compact_prompt_file || "",
    },
    tools: {
      workspace_root: view.tools.workspace_root || "",
      permission_policy: normalizePermissionPolicy(view.tools.permission_policy, view.tools.confirm_writes),
      confirm_writes: normalizePermissionPolicy(view.tools.permission_policy, view.tools.confirm_writes) === "confirm_writes",
      mcp: view.tools.mcp ?? { enabled: false, servers: [] },
    },
    desktop_stream: view.desktop_stream !== false,
  };
}

const entry = (text: string): number => (text.trim() === "" ? Number.NaN : Number(text));

export function maxTokensFromEntry(text: string): number {
  const n = entry(text);
  return Number.isFinite(n) && n >= 1 ? Math.trunc(n) : DEFAULT_MAX_TOKENS;
}

export function thresholdFromEntry(text: string): number {
  const n = entry(text);
  const pct = Number.isFinite(n) ? Math.min(100, Math.max(1, n)) : 20;
  return pct / 100;
}

export function thresholdPercent(threshold: number): number {
  return threshold ? Math.round(threshold * 100) : 20;
}

export function contextWindowShown(m: ModelView): number {
  return (m.model ? m.context_windows?.[m.model] : undefined) ?? m.context_window;
}

export function withContextWindowEntry(m: ModelView, text: string): ModelView {
  const n = entry(text);
  if (!m.model) return { ...m, context_window: Number.isFinite(n) ? n : 0 };
  const windows = { ...(m.context_windows ?? {}) };
  if (Number.isFinite(n) && n > 0) windows[m.model] = n;
  else delete windows[m.model];
  return { ...m, context_windows: windows };
}

export function withModels(m: ModelView, model: string, models: readonly string[]): ModelView {
  return { ...m, ...reconcileModels(model, models) };
}

export function withoutModel(m: ModelView, id: string): ModelView {
  const models = (m.models ?? []).filter((x) => x !== id);
  const model = m.model === id ? (models[0] ?? "") : m.model;
  return { ...m, model, models };
}

// What Finish saves. The host projects the model section from the active catalogue item, so
// the provider chosen in step 1 becomes the active, enabled item (endpoint, key, models) and
// the model section is projected from it; otherwise an older active item would win.
export function finishPayload(draft: ConfigView): ConfigView {
  const m = draft.model;
  const id = providerIdFromModel(m);
  const items = [...(draft.providers.items ?? [])];
  const i = items.findIndex((p) => p.id === id);
  const existing = items[i];
  const preset = PROVIDER_PRESETS.find((p) => p.id === id);
  const known = new Map((existing?.models ?? []).map((x) => [x.id, x] as const));
  const models: ProviderModelView[] = (m.models ?? []).map((mid) => {
    const base: ProviderModelView = known.get(mid) ?? {
      id: mid,
      enabled: false,
      context_window: 0,
      max_tokens: 0,
      supports_tools: false,
      supports_reasoning: false,
    };
    if (mid !== m.model) return { ...base, enabled: false };
    return {
      ...base,
      enabled: true,
      max_tokens: m.max_tokens,
      context_window: m.context_windows?.[mid] ?? 0,
    };
  });
  const key = m.api_key.trim();
  const item: ProviderView = {
    id,
    name: existing?.name || providerDisplayName(id),
    kind:
      existing?.kind ||
      (m.provider.trim().toLowerCase() === "anthropic" ? "anthropic" : "openai_compatible"),
    managed: existing?.managed ?? false,
    enabled: true,
    api_base: m.api_base.trim() || existing?.api_base || preset?.api_base || "",
    api_key: key,
    api_key_set: key !== "" || (existing?.api_key_set ?? false),
    models,
  };
  if (existing) items[i] = item;
  else items.push(item);
  const providers = normalizeCatalogue({ active_id: id, items }, m);
  return {
    ...draft,
    needs_onboarding: false,
    providers,
    model: projectModel(providers, m),
  };
}
