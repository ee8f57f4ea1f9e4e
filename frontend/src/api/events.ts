// Turns a delivered "orvello:event" value into a typed event. A value that is not an event
// envelope gives null; an unknown type gives an "other" event; a payload that is not an object
// becomes an empty one, so handlers read missing fields rather than throw.

import {
  SUBAGENT_EVENT_TYPES,
  TEAM_EVENT_TYPES,
  type AgentEvent,
  type KnownEventType,
  type SessionTitleEvent,
  type SubagentEventType,
  type TeamEventType,
} from "./types";

const KNOWN = new Set<string>([
  "assistant.delta",
  "assistant.done",
  "assistant.message",
  "user.message",
  "error",
  "tool.call",
  "tool.result",
  "mode.changed",
  "permission.request",
  "question.request",
  ...SUBAGENT_EVENT_TYPES,
  ...TEAM_EVENT_TYPES,
] satisfies KnownEventType[]);

const ACTIVITY = new Set<string>([...SUBAGENT_EVENT_TYPES, ...TEAM_EVENT_TYPES]);

export type ActivityEvent = Extract<AgentEvent, { type: SubagentEventType | TeamEventType }>;

// Sub-agent and team progress: kept apart from the session transcripts.
export function isActivityEvent(ev: AgentEvent): ev is ActivityEvent {
  return ACTIVITY.has(ev.type);
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Reads a text field; anything but a string reads as "".
export function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function optStr(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

export function decodeAgentEvent(raw: unknown): AgentEvent | null {
  if (!isRecord(raw) || typeof raw.type !== "string" || raw.type === "") return null;
  const payload = isRecord(raw.payload) ? raw.payload : {};
  const base = {
    id: optStr(raw.id),
    parent_id: optStr(raw.parent_id),
    timestamp: optStr(raw.timestamp),
  };
  if (KNOWN.has(raw.type)) {
    return { ...base, type: raw.type, payload } as AgentEvent;
  }
  return { ...base, type: "other", rawType: raw.type, payload };
}

export function decodeSessionTitle(raw: unknown): SessionTitleEvent | null {
  if (!isRecord(raw)) return null;
  const session_id = str(raw.session_id);
  const title = str(raw.title);
  if (!session_id || !title) return null;
  return { session_id, title };
}
