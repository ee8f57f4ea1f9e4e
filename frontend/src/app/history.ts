import { api } from "../bridge";
import { useSessionStore } from "../stores/session";
import { errorToast } from "../stores/toast";

const inFlight = new Set<string>();

// Loads a session's stored history into its transcript. A list (even an empty one) replaces
// the transcript; anything else changes nothing. A load already running for the session is
// not started twice.
export async function loadHistory(sessionId: string): Promise<void> {
  if (!sessionId || inFlight.has(sessionId)) return;
  inFlight.add(sessionId);
  try {
    const messages = await api.LoadSession(sessionId);
    if (Array.isArray(messages)) useSessionStore.getState().hydrate(sessionId, messages);
  } catch (err) {
    console.error("LoadSession failed", err);
    errorToast("Failed to load session", err);
  } finally {
    inFlight.delete(sessionId);
  }
}
