// The catalogue operations of the provider editor, and the texts that describe providers.

import type { ProviderModelView, ProvidersView, ProviderView } from "../api/types";
import { normalizeProviderId, providerDisplayName } from "./normalize";

const items = (c: ProvidersView) => c.items ?? [];

export function addProvider(c: ProvidersView): { catalogue: ProvidersView; id: string } {
  const list = items(c);
  const taken = (id: string) => list.some((p) => p.id === id);
  const similar = list.filter((p) => p.id.startsWith("custom-provider")).length;
  let id = "custom-provider";
  if (similar > 0) {
    let n = similar + 1;
    while (taken(`custom-provider-${n}`)) n++;
    id = `custom-provider-${n}`;
  }
  const added: ProviderView = {
    id,
    name: "Custom Provider",
    kind: "openai_compatible",
    managed: false,
    enabled: true,
    api_base: "",
    api_key: "",
    api_key_set: false,
    models: [],
  };
  return { catalogue: { ...c, items: [...list, added] }, id };
}

export function updateProvider(
  c: ProvidersView,
  id: string,
  changes: Partial<Omit<ProviderView, "id">>,
): ProvidersView {
  const next = items(c).map((p) => (p.id === id ? { ...p, ...changes } : p));
  let active = c.active_id;
  const activeItem = next.find((p) => p.id === active);
  if (id === active && activeItem && !activeItem.enabled) {
    active = next.find((p) => p.id !== id && p.enabled)?.id ?? active;
  }
  return { active_id: active, items: next };
}

// Refused (null) for the last item.
export function removeProvider(c: ProvidersView, id: string): ProvidersView | null {
  const list = items(c);
  if (list.length <= 1) return null;
  const next = list.filter((p) => p.id !== id);
  if (next.length === list.length) return c;
  return { active_id: c.active_id === id ? next[0]!.id : c.active_id, items: next };
}

// A new id for an item. The host keeps provider keys by id, so a renamed item no longer has a
// stored key: the key has to be entered again.
export function renameProvider(c: ProvidersView, oldId: string, newId: string): ProvidersView {
  const id = normalizeProviderId(newId);
  if (!id || id === oldId) return c;
  return {
    active_id: c.active_id === oldId ? id : c.active_id,
    items: items(c).map((p) =>
      p.id === oldId ? { ...p, id, api_key_set: p.api_key.trim() !== "" } : p,
    ),
  };
}

export function enableOneModel(models: readonly ProviderModelView[], id: string): ProviderModelView[] {
  return models.map((m) => ({ ...m, enabled: m.id === id }));
}

export function addModel(
  models: readonly ProviderModelView[],
  entry: string,
): { models: ProviderModelView[]; added: boolean } {
  const id = entry.trim();
  if (!id) return { models: [...models], added: false };
  if (models.some((m) => m.id === id)) return { models: enableOneModel(models, id), added: false };
  return {
    models: [
      ...models,
      {
        id,
        enabled: models.length === 0,
        context_window: 0,
        max_tokens: 0,
        supports_tools: false,
        supports_reasoning: false,
      },
    ],
    added: true,
  };
}

export function removeModel(models: readonly ProviderModelView[], id: string): ProviderModelView[] {
  const next = models.filter((m) => m.id !== id);
  if (next.length > 0 && !next.some((m) => m.enabled)) next[0] = { ...next[0]!, enabled: true };
  return next;
}

export function mergeFetchedModels(
  models: readonly ProviderModelView[],
  fetched: readonly Partial<ProviderModelView>[],
): ProviderModelView[] {
  const out: ProviderModelView[] = [];
  for (const f of fetched) {
    const id = typeof f.id === "string" ? f.id.trim() : "";
    if (!id || out.some((m) => m.id === id)) continue;
    const mine = models.find((m) => m.id === id);
    out.push({
      id,
      enabled: false,
      context_window: mine ? mine.context_window : (f.context_window ?? 0),
      max_tokens: mine ? mine.max_tokens : (f.max_tokens ?? 0),
      supports_tools: mine ? mine.supports_tools : (f.supports_tools ?? true),
      supports_reasoning: mine ? mine.supports_reasoning : (f.supports_reasoning ?? false),
    });
  }
  if (out.length === 0) return out;
  const was = models.find((m) => m.enabled)?.id;
  const keep = was !== undefined && out.some((m) => m.id === was) ? was : out[0]!.id;
  return enableOneModel(out, keep);
}

export function providerDescription(p: ProviderView): string {
  if (p.managed) return "Orvello manages this endpoint and keeps credentials out of the local editor.";
  if (p.api_base.trim()) return p.api_base;
  return p.kind === "anthropic"
    ? "Configure an Anthropic API endpoint, API key, and default model."
    : "Configure an OpenAI-compatible endpoint, API key, and default model.";
}

export function tokenCountLabel(n: number | null | undefined, unit: string): string {
  if (!n) return `Auto ${unit}`;
  if (n >= 1_000_000) return `${Math.round(n / 1_000_000)}M ${unit}`;
  if (n >= 1_000) return `${Math.round(n / 1_000)}K ${unit}`;
  return `${n} ${unit}`;
}

export function providerLabel(p: Pick<ProviderView, "id" | "name">): string {
  return p.name.trim() || providerDisplayName(p.id);
}
