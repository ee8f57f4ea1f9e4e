// The model picker's choices: the models of every enabled provider, grouped by provider.

import type { ConfigView } from "../api/types";
import { providerLabel } from "../config/catalogue";
import { PROVIDERS_WITH_LOGO, providerDisplayName } from "../config/normalize";
import anthropic from "../assets/logos/anthropic.svg";
import deepseek from "../assets/logos/deepseek.svg";
import google from "../assets/logos/google.svg";
import openai from "../assets/logos/openai.svg";
import orvello from "../assets/logos/orvello.svg";

export interface ModelGroup {
  id: string;
  label: string;
  models: string[];
}

const LOGOS: Record<string, string> = { anthropic, deepseek, google, openai, orvello };

export function providerLogo(id: string | undefined): string | undefined {
  return id && PROVIDERS_WITH_LOGO.includes(id) ? LOGOS[id] : undefined;
}

export function modelGroups(config: ConfigView): ModelGroup[] {
  const current = config.model.model.trim();
  const activeId = config.providers.active_id;
  const groups: ModelGroup[] = [];
  for (const p of config.providers.items ?? []) {
    if (!p.enabled) continue;
    const models = (p.models ?? []).map((m) => m.id.trim()).filter((id) => id !== "");
    if (p.id === activeId && current && !models.includes(current)) models.unshift(current);
    if (models.length > 0) groups.push({ id: p.id, label: providerLabel(p), models });
  }
  return groups;
}

// The group the current model is shown under: the active provider's, else the first listing it.
export function currentGroup(groups: readonly ModelGroup[], activeId: string, model: string) {
  return (
    groups.find((g) => g.id === activeId && g.models.includes(model)) ??
    groups.find((g) => g.models.includes(model))
  );
}

// "OpenAI · gpt-4o": the provider, " · " and the model.
export function modelTitle(config: ConfigView, groups: readonly ModelGroup[]): string {
  const model = config.model.model;
  const group = currentGroup(groups, config.providers.active_id, model);
  if (group) return `${group.label} · ${model}`;
  const active = (config.providers.items ?? []).find((p) => p.id === config.providers.active_id);
  const provider = active ? providerLabel(active) : config.model.provider;
  return provider ? `${provider} · ${model}` : model;
}

// A group whose id or label holds the search keeps all its models; others keep the matching.
export function filterGroups(groups: readonly ModelGroup[], search: string): ModelGroup[] {
  const q = search.trim().toLowerCase();
  if (!q) return [...groups];
  return groups
    .map((g) =>
      g.id.toLowerCase().includes(q) || g.label.toLowerCase().includes(q)
        ? g
        : { ...g, models: g.models.filter((m) => m.toLowerCase().includes(q)) },
    )
    .filter((g) => g.models.length > 0);
}

// The setting's own model list: the current model first, blanks and repeats dropped.
export function settingModels(config: ConfigView): string[] {
  const out: string[] = [];
  for (const m of [config.model.model, ...(config.model.models ?? [])]) {
    const id = m.trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

export function providerLabelOf(config: ConfigView): string {
  const active = (config.providers.items ?? []).find((p) => p.id === config.providers.active_id);
  return active ? providerLabel(active) : providerDisplayName(config.model.provider);
}
