// The sidebar's order: sessions grouped by workspace folder, each group newest first, the
// groups by their first session; the same order numbers the sessions for Ctrl/Cmd+1..9.

import type { SidebarSession } from "../stores/session";

export interface SessionGroup {
  key: string;
  name: string;
  sessions: SidebarSession[];
}

export type Waiting = "approval" | "question";

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

// Milliseconds of an ISO time text; 0 when absent or unparseable.
export function activityTime(text: string | undefined): number {
  if (!text) return 0;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : 0;
}

// The last segment of a folder path, split at "/" or "\"; "No project" for an empty one.
export function groupName(workspace: string): string {
  if (!workspace) return "No project";
  const parts = workspace.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? workspace;
}

function bySession(a: SidebarSession, b: SidebarSession): number {
  const d = activityTime(b.lastActivity) - activityTime(a.lastActivity);
  return d !== 0 ? d : collator.compare(a.title, b.title);
}

export function groupSessions(sessions: readonly SidebarSession[]): SessionGroup[] {
  const map = new Map<string, SidebarSession[]>();
  for (const s of sessions) {
    const key = s.workspace ?? "";
    const list = map.get(key);
    if (list) list.push(s);
    else map.set(key, [s]);
  }
  const groups: SessionGroup[] = [...map].map(([key, list]) => ({
    key,
    name: groupName(key),
    sessions: [...list].sort(bySession),
  }));
  groups.sort((a, b) => {
    const d =
      activityTime(b.sessions[0]?.lastActivity) - activityTime(a.sessions[0]?.lastActivity);
    return d !== 0 ? d : collator.compare(a.name, b.name);
  });
  return groups;
}

export function displayOrder(groups: readonly SessionGroup[]): SidebarSession[] {
  return groups.flatMap((g) => g.sessions);
}

// The session a digit key 1..9 points at, or null when there is none at that position.
export function sessionAtDigit(groups: readonly SessionGroup[], digit: number): string | null {
  if (!Number.isInteger(digit) || digit < 1 || digit > 9) return null;
  return displayOrder(groups)[digit - 1]?.id ?? null;
}

// Waiting input per session: "question" for queued questions, then "approval" for queued
// permission requests, so approval wins.
export function waitingBySession(
  questions: readonly { session_id?: string }[],
  approvals: readonly { session_id?: string }[],
): Record<string, Waiting> {
  const out: Record<string, Waiting> = {};
  for (const q of questions) if (q.session_id) out[q.session_id] = "question";
  for (const p of approvals) if (p.session_id) out[p.session_id] = "approval";
  return out;
}

// "12s", "5m", "3h", "2d" since the time, rounded down; "" when the time is absent.
export function relativeTime(text: string | undefined, now: number): string {
  const t = activityTime(text);
  if (t === 0) return "";
  const seconds = Math.floor(Math.max(0, now - t) / 1000);
  if (seconds < 60) return `${Math.max(1, seconds)}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

export interface DeleteOutcome {
  deleted: string[];
  error: string | null;
}

// Deletes the sessions one after another; the first failure stops the run. Each success is
// reported at once, so the sessions already deleted stay deleted.
export async function deleteSequentially(
  ids: readonly string[],
  del: (id: string) => Promise<unknown>,
  onDeleted: (id: string) => void,
): Promise<DeleteOutcome> {
  const deleted: string[] = [];
  for (const id of ids) {
    try {
      await del(id);
    } catch (err) {
      return { deleted, error: err instanceof Error ? err.message : String(err) };
    }
    deleted.push(id);
    onDeleted(id);
  }
  return { deleted, error: null };
}
