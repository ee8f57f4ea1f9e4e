// The start-up wait: the session list is asked for until the host answers it. Between
// attempts the start-up phase is read and shown. The waiting budget (120 attempts, 100 ms
// apart) starts again whenever the phase moves on, and is not spent while the host registers
// the stored sessions: a slow but progressing start-up is never declared dead.

import type { SessionSummary, StartupStatusView } from "../api/types";

export const STARTUP_ATTEMPTS = 120;
export const STARTUP_INTERVAL_MS = 100;
export const NOT_READY_TEXT = "Backend did not become ready";

const PHASE_TEXTS: Record<string, string> = {
  building: "Starting up…",
  kernel_wait: "Starting kernel…",
  registering: "Loading sessions…",
  failed: "Startup failed",
};

// The text under the loading dots for a phase; nothing for "ready" or no phase.
export function phaseText(phase: string): string {
  if (phase === "" || phase === "ready") return "";
  return PHASE_TEXTS[phase] ?? phase;
}

export interface StartupSteps {
  listSessions: () => Promise<SessionSummary[] | null>;
  startupStatus: () => Promise<StartupStatusView>;
  sleep: (ms: number) => Promise<void>;
  cancelled: () => boolean;
  onPhase: (phase: string) => void;
  onSessions: (sessions: SessionSummary[]) => void;
  onFatal: (text: string) => void;
}

export async function waitForSessions(steps: StartupSteps): Promise<void> {
  let phase = "";
  let spent = 0;
  for (;;) {
    if (steps.cancelled()) return;
    try {
      const list = await steps.listSessions();
      if (steps.cancelled()) return;
      steps.onSessions(Array.isArray(list) ? list : []);
      return;
    } catch {
      // not ready yet: ask for the phase below
    }
    if (steps.cancelled()) return;
    try {
      const status = await steps.startupStatus();
      if (steps.cancelled()) return;
      const next = typeof status?.phase === "string" ? status.phase : "";
      if (next !== "") {
        if (next !== phase) {
          phase = next;
          spent = 0;
          steps.onPhase(next);
        }
        if (next === "failed" && typeof status.error === "string" && status.error !== "") {
          steps.onFatal(status.error);
          return;
        }
      }
    } catch {
      // a failing status call changes nothing
    }
    if (phase !== "registering") spent += 1;
    if (spent >= STARTUP_ATTEMPTS) {
      steps.onFatal(NOT_READY_TEXT);
      return;
    }
    await steps.sleep(STARTUP_INTERVAL_MS);
  }
}
