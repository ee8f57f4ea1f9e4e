// Where each host event goes: prompts to their queues, everything of the transcript through
// the session reducer, then the two follow-ups (the diff of a changed file, the notification
// that a turn finished).

import { decodeAgentEvent, decodeSessionTitle, isActivityEvent, str } from "../api/events";
import type { AgentEvent } from "../api/types";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { useSessionStore } from "../stores/session";
import { readToolArgs } from "../tools/args";
import { parsePatch } from "../tools/patch";
import { notifyUser } from "./notify";

export function routeAgentEvent(raw: unknown): void {
  const ev = decodeAgentEvent(raw);
  if (!ev) return;
  // Sub-agent and team progress belongs to the activity view, which keeps its own store.
  if (isActivityEvent(ev)) return;
  const p = ev.payload as Record<string, unknown>;
  switch (ev.type) {
    case "permission.request": {
      const before = usePermissionQueue.getState().queue.length;
      usePermissionQueue.getState().enqueue(ev.payload);
      if (usePermissionQueue.getState().queue.length === before) return;
      const body =
        str(p.summary) || str(p.reason) || `Wants to run ${str(p.tool_name)}`;
      notifyUser(str(p.session_id), body);
      return;
    }
    case "question.request": {
      const before = useQuestionQueue.getState().queue.length;
      useQuestionQueue.getState().enqueue(ev.payload);
      if (useQuestionQueue.getState().queue.length === before) return;
      notifyUser(str(p.session_id), str(p.question));
      return;
    }
    case "assistant.delta":
    case "assistant.done":
    case "assistant.message":
    case "user.message":
    case "error":
    case "tool.call":
    case "tool.result":
    case "mode.changed":
    case "other":
      useSessionStore.getState().ingest(ev);
      followDiff(ev);
      followFinish(ev);
      return;
    default: {
      const unreachable: never = ev;
      return unreachable;
    }
  }
}

export function routeSessionTitle(raw: unknown): void {
  const t = decodeSessionTitle(raw);
  if (t) useSessionStore.getState().updateSessionTitle(t.session_id, t.title);
}

// The file a successful write, edit or apply_patch changed, or "".
function changedPath(name: string, args: unknown, affected: string[] | undefined): string {
  if (name === "write" || name === "edit") {
    return readToolArgs(args)?.path?.trim() ?? "";
  }
  if (name === "apply_patch") {
    const listed = affected?.find((x) => x.trim() !== "");
    if (listed) return listed.trim();
    const patch = readToolArgs(args)?.patch;
    return patch ? (parsePatch(patch).find((op) => op.path.trim() !== "")?.path ?? "") : "";
  }
  return "";
}

function followDiff(ev: AgentEvent): void {
  if (ev.type !== "tool.result") return;
  const p = ev.payload as Record<string, unknown>;
  const sid = str(p.session_id);
  const callId = str(p.tool_call_id);
  if (!sid || !callId || str(p.status) !== "success") return;
  const state = useSessionStore.getState();
  const entry = state.transcripts[sid]?.tools[callId];
  if (!entry) return;
  const path = changedPath(entry.name, entry.args, entry.affectedPaths);
  if (!path) return;
  useInspectorStore.getState().selectGitDiff(sid, path);
  if (state.activeSessionID === sid) useLayoutStore.getState().openRightPanel();
}

function followFinish(ev: AgentEvent): void {
  if (ev.type !== "assistant.done" && ev.type !== "assistant.message") return;
  const sid = str((ev.payload as Record<string, unknown>).session_id);
  if (!sid) return;
  if (!(sid in useSessionStore.getState().turnPhases)) notifyUser(sid, "Finished working");
}
