import { api } from "../bridge";
import { useSessionStore } from "../stores/session";

// A desktop notification while the window is in the background; its failure is ignored.
export function notifyUser(sessionId: string, body: string): void {
  if (typeof document !== "undefined" && document.hasFocus()) return;
  const session = useSessionStore.getState().sessions.find((s) => s.id === sessionId);
  const title = session?.title || "Orvello";
  try {
    api.NotifyUser(title, body).catch(() => {});
  } catch {
    // ignored
  }
}
