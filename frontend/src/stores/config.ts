import { create } from "zustand";
import type { ConfigView } from "../api/types";
import { api } from "../bridge";

interface ConfigState {
  config: ConfigView | null;
  loading: boolean;
  error: string | null;
  load: () => Promise<ConfigView>;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export const useConfigStore = create<ConfigState>()((set) => ({
  config: null,
  loading: false,
  error: null,
  load: async () => {
    set({ loading: true, error: null });
    try {
      const view = await api.GetConfig();
      set({ config: view, loading: false });
      return view;
    } catch (err) {
      set({ loading: false, error: errorText(err) });
      throw err;
    }
  },
}));
