// The page's one copy of the settings, always in normal form (see config/normalize.ts).

import { create } from "zustand";
import type { ConfigView, ModelView } from "../api/types";
import { api } from "../bridge";
import { applyAppearance } from "../config/appearance";
import {
  normalizeCatalogue,
  normalizeConfigView,
  normalizeProviderId,
  projectModel,
  reconcileModels,
} from "../config/normalize";

interface ConfigState {
  config: ConfigView | null;
  loading: boolean;
  error: string | null;
  load: () => Promise<ConfigView>;
  save: (view: ConfigView) => Promise<ConfigView>;
  // Reloads the stored settings, applies `edit` to them and saves the result; `edit` answers
  // null when there is nothing to change. Settings saved elsewhere since the last load stay.
  update: (edit: (fresh: ConfigView) => ConfigView | null) => Promise<ConfigView>;
  // The host's text when the model settings fail their check; null when they pass.
  validate: (model: ModelView) => Promise<string | null>;
  setActiveModel: (modelId: string) => Promise<void>;
  setActiveProviderAndModel: (providerId: string, modelId: string) => Promise<void>;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function applyPageAppearance(view: ConfigView): void {
  if (typeof document !== "undefined") applyAppearance(view.appearance);
}

export const useConfigStore = create<ConfigState>()((set, get) => {
  async function run(step: () => Promise<unknown>): Promise<ConfigView> {
    set({ loading: true, error: null });
    try {
      await step();
      const view = normalizeConfigView(await api.GetConfig());
      applyPageAppearance(view);
      set({ config: view, loading: false });
      return view;
    } catch (err) {
      set({ loading: false, error: errorText(err) });
      throw err;
    }
  }

  return {
    config: null,
    loading: false,
    error: null,
    load: () => run(async () => {}),
    save: (view) => run(() => api.SaveConfig(view)),
    update: async (edit) => {
      const fresh = await get().load();
      const next = edit(fresh);
      return next ? get().save(next) : fresh;
    },
    validate: async (model) => {
      try {
        await api.ValidateProvider(model);
        return null;
      } catch (err) {
        return errorText(err);
      }
    },
    setActiveModel: async (modelId) => {
      const id = modelId.trim();
      if (!id) return;
      await get().update((view) =>
        id === view.model.model
          ? null
          : { ...view, model: { ...view.model, ...reconcileModels(id, view.model.models) } },
      );
    },
    setActiveProviderAndModel: async (providerId, modelId) => {
      const pid = normalizeProviderId(providerId);
      const mid = modelId.trim();
      if (!pid || !mid) return;
      await get().update((view) => withActiveProviderModel(view, pid, mid));
    },
  };
});

// The view with `pid` the active, enabled provider and `mid` its one enabled model; null when
// that is the view already or there is no such provider.
function withActiveProviderModel(view: ConfigView, pid: string, mid: string): ConfigView | null {
  if (view.providers.active_id === pid && view.model.model === mid) return null;
  const item = (view.providers.items ?? []).find((p) => p.id === pid);
  if (!item) return null;
  const models = (item.models ?? []).map((m) => ({ ...m, enabled: m.id === mid }));
  if (!models.some((m) => m.id === mid)) {
    models.push({
      id: mid,
      enabled: true,
      context_window: 0,
      max_tokens: 0,
      supports_tools: false,
      supports_reasoning: false,
    });
  }
  const catalogue = normalizeCatalogue(
    {
      active_id: pid,
      items: (view.providers.items ?? []).map((p) =>
        p.id === pid ? { ...p, enabled: true, models } : p,
      ),
    },
    view.model,
  );
  return { ...view, providers: catalogue, model: projectModel(catalogue, view.model) };
}
