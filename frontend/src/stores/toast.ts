import { create } from "zustand";

export type ToastVariant = "info" | "error";

export interface Toast {
  id: number;
  variant: ToastVariant;
  title: string;
  message?: string;
  onRetry?: () => void;
  dismissable: boolean;
}

export interface ToastInput {
  variant: ToastVariant;
  title: string;
  message?: string;
  onRetry?: () => void;
  dismissable?: boolean;
}

interface ToastState {
  toasts: Toast[];
  push: (t: ToastInput) => number;
  dismiss: (id: number) => void;
}

const INFO_LIFETIME_MS = 5000;
let nextToastId = 1;

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  push: (t) => {
    const id = nextToastId++;
    const toast: Toast = {
      id,
      variant: t.variant,
      title: t.title,
      dismissable: t.dismissable ?? true,
      ...(t.message !== undefined ? { message: t.message } : {}),
      ...(t.onRetry ? { onRetry: t.onRetry } : {}),
    };
    set((s) => ({ toasts: [...s.toasts, toast] }));
    if (t.variant === "info") setTimeout(() => get().dismiss(id), INFO_LIFETIME_MS);
    return id;
  },
  dismiss: (id) =>
    set((s) =>
      s.toasts.some((t) => t.id === id) ? { toasts: s.toasts.filter((t) => t.id !== id) } : s,
    ),
}));

// The error toast every failed host call of the page raises: the title and the failure's text.
export function errorToast(title: string, err: unknown): number {
  const message = err instanceof Error ? err.message : String(err);
  return useToastStore.getState().push({ variant: "error", title, message });
}
