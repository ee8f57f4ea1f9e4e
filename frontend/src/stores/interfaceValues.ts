import { create } from "zustand";

// Values entered into rendered interfaces, by interface key (session id and interface id
// joined by a NUL character), then by field name.
interface InterfaceValueState {
  values: Record<string, Record<string, unknown>>;
  setValue: (key: string, field: string, value: unknown) => void;
  clear: (key: string) => void;
}

export function interfaceKey(sessionId: string, uiId: string): string {
  return `${sessionId}\u0000${uiId}`;
}

export const useInterfaceValueStore = create<InterfaceValueState>()((set) => ({
  values: {},
  setValue: (key, field, value) =>
    set((s) => ({ values: { ...s.values, [key]: { ...s.values[key], [field]: value } } })),
  clear: (key) =>
    set((s) => {
      if (!(key in s.values)) return s;
      const values = { ...s.values };
      delete values[key];
      return { values };
    }),
}));
