// Sessions of the sidebar and their transcripts, folded from the agent event stream. Streamed
// text is collected per (session, turn) and written into the store at most once per 50 ms.

import { create } from "zustand";
import { isActivityEvent, isRecord, str } from "../api/events";
import type { AgentEvent, Diagnostic, HistoryMessage, Usage } from "../api/types";
import { useInspectorStore } from "./inspector";
import { localId } from "./localIds";
import { usePermissionQueue, useQuestionQueue } from "./queues";
import { isRenderPayload } from "./renderPayload";

export type Role = "user" | "assistant" | "system";
export type TurnPhase = "thinking" | "streaming" | "tools";
export type SessionMode = "plan" | "code";

export interface TranscriptMessage {
  id: string;
  role: Role;
  content: string;
  clientMessageId?: string;
  turnId?: string;
  usage?: Usage;
  pending?: boolean;
  failed?: boolean;
  diagnostic?: Diagnostic;
  createdAt?: string;
}

export interface ToolEntry {
  toolCallId: string;
  turnId: string;
  name: string;
  args?: unknown;
  status: string;
  result?: string;
  diagnostic?: Diagnostic;
  permissionClass?: string;
  permissionReason?: string;
  affectedPaths?: string[];
  truncated?: boolean;
  durationMs?: number;
  exitCode?: number;
  createdAt?: string;
}

export interface Transcript {
  messages: TranscriptMessage[];
  liveByTurn: Record<string, string>;
  tools: Record<string, ToolEntry>;
  toolOrder: string[];
}

export interface SidebarSession {
  id: string;
  title: string;
  workspace: string;
  lastActivity: string;
}

export interface SessionState {
  activeSessionID: string | null;
  sessions: SidebarSession[];
  sessionModes: Record<string, SessionMode>;
  streamingSessions: Record<string, true>;
  turnPhases: Record<string, TurnPhase>;
  transcripts: Record<string, Transcript>;

  setActiveSession: (id: string | null) => void;
  setSessions: (sessions: SidebarSession[]) => void;
  addSession: (session: SidebarSession) => void;
  removeSession: (id: string) => void;
  deactivateSession: (id: string) => void;
  updateSessionTitle: (id: string, title: string) => void;
  updateSessionWorkspace: (id: string, workspace: string) => void;
  setSessionMode: (id: string, mode: SessionMode) => void;
  ensureSession: (id: string) => void;
  pushSystemMessage: (id: string, text: string) => void;
  pushUserMessage: (id: string, text: string, clientId?: string) => string;
  failUserMessage: (id: string, clientId: string, error: string) => void;
  stopSessionTurn: (id: string) => void;
  hydrate: (id: string, history: readonly HistoryMessage[]) => void;
  ingest: (event: AgentEvent) => void;
}

type Data = Pick<
  SessionState,
  | "activeSessionID"
  | "sessions"
  | "sessionModes"
  | "streamingSessions"
  | "turnPhases"
  | "transcripts"
>;

export const emptyTranscript = (): Transcript => ({
  messages: [],
  liveByTurn: {},
  tools: {},
  toolOrder: [],
});

// ---------------------------------------------------------------------------------------------
// The delta buffer: outside the store, keyed by session and turn joined with a NUL character.

export const DELTA_FLUSH_MS = 50;

interface DeltaBuffer {
  sessionId: string;
  turnId: string;
  text: string;
  timer: ReturnType<typeof setTimeout> | null;
}

const deltaBuffers = new Map<string, DeltaBuffer>();
const bufferKey = (sessionId: string, turnId: string) => `${sessionId}\u0000${turnId}`;

// Takes the unflushed text of a turn: the timer is cancelled and the buffer removed.
function takeBuffer(sessionId: string, turnId: string): string {
  const key = bufferKey(sessionId, turnId);
  const buf = deltaBuffers.get(key);
  if (!buf) return "";
  if (buf.timer !== null) clearTimeout(buf.timer);
  deltaBuffers.delete(key);
  return buf.text;
}

function dropBuffers(sessionId: string): void {
  for (const [key, buf] of deltaBuffers) {
    if (buf.sessionId !== sessionId) continue;
    if (buf.timer !== null) clearTimeout(buf.timer);
    deltaBuffers.delete(key);
  }
}

// ---------------------------------------------------------------------------------------------
// Rules

const isBlank = (s: string | undefined) => !s || s.trim() === "";

function asUsage(v: unknown): Usage | undefined {
  return isRecord(v) ? (v as Usage) : undefined;
}

function hasPositiveUsage(u: Usage | undefined): boolean {
  if (!u) return false;
  return Object.values(u).some((n) => typeof n === "number" && n > 0);
}

function isBusy(t: Transcript): boolean {
  return Object.values(t.tools).some((e) => e.status === "pending" || e.status === "running");
}

function hasRenderedInterface(t: Transcript, turnId: string): boolean {
  return Object.values(t.tools).some(
    (e) =>
      e.turnId === turnId &&
      e.name === "render_ui" &&
      e.status === "success" &&
      isRenderPayload(e.result ?? ""),
  );
}

function worthKeeping(t: Transcript, turnId: string, text: string, usage?: Usage): boolean {
  return !isBlank(text) || hasPositiveUsage(usage) || hasRenderedInterface(t, turnId);
}

function durationBetween(from: string | undefined, to: string | undefined): number | undefined {
  if (!from || !to) return undefined;
  const a = Date.parse(from);
  const b = Date.parse(to);
  if (!(a > 0) || !(b > 0) || b <= a) return undefined;
  return b - a;
}

const DIAGNOSTIC_KEYS = [
  "code",
  "source",
  "severity",
  "message",
  "detail",
  "recoverable",
  "context",
  "cause",
] as const;

function errorDiagnostic(p: Record<string, unknown>): Diagnostic | undefined {
  let d: Record<string, unknown>;
  if (isRecord(p.diagnostic)) {
    d = p.diagnostic;
  } else {
    d = {};
    for (const k of DIAGNOSTIC_KEYS) if (p[k] !== undefined) d[k] = p[k];
  }
  const set = (v: unknown) =>
    isRecord(v) ? Object.keys(v).length > 0 : typeof v === "string" ? v !== "" : false;
  if (!set(d.code) && !set(d.source) && !set(d.detail) && !set(d.cause) && !set(d.context)) {
    return undefined;
  }
  return d as Diagnostic;
}

function stringList(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const optText = (v: unknown) => (typeof v === "string" ? v : undefined);

function findPending(t: Transcript, turnId: string): number {
  return t.messages.findIndex((m) => m.role === "assistant" && m.pending && m.turnId === turnId);
}

function hasFinalAssistant(t: Transcript, turnId: string): boolean {
  return t.messages.some((m) => m.role === "assistant" && !m.pending && m.turnId === turnId);
}

// Drops undefined fields so records compare and serialise cleanly.
function compact<T extends object>(o: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined) out[k] = v;
  return out as T;
}

// ---------------------------------------------------------------------------------------------
// Session-level changes

function withTranscript(s: Data, id: string, t: Transcript): Partial<Data> {
  return { transcripts: { ...s.transcripts, [id]: t } };
}

function setStreaming(map: Record<string, true>, id: string, on: boolean): Record<string, true> {
  if (on === (id in map)) return map;
  const out = { ...map };
  if (on) out[id] = true;
  else delete out[id];
  return out;
}

function setPhase(
  map: Record<string, TurnPhase>,
  id: string,
  phase: TurnPhase | "idle",
): Record<string, TurnPhase> {
  if (phase === "idle") {
    if (!(id in map)) return map;
    const out = { ...map };
    delete out[id];
    return out;
  }
  return map[id] === phase ? map : { ...map, [id]: phase };
}

function turnState(s: Data, id: string, streaming: boolean, phase: TurnPhase | "idle") {
  return {
    streamingSessions: setStreaming(s.streamingSessions, id, streaming),
    turnPhases: setPhase(s.turnPhases, id, phase),
  };
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const out = { ...map };
  delete out[key];
  return out;
}

// ---------------------------------------------------------------------------------------------
// The event reducer: one function per event type, each answering the change or null.

type Change = Partial<Data> | null;

function flushDelta(s: Data, sessionId: string, turnId: string, text: string): Change {
  const t = s.transcripts[sessionId] ?? emptyTranscript();
  const live = (t.liveByTurn[turnId] ?? "") + text;
  const messages = [...t.messages];
  const i = findPending(t, turnId);
  const pending = messages[i];
  if (pending) {
    messages[i] = { ...pending, content: live };
  } else {
    messages.push({
      id: localId(`stream-${turnId || "turn"}`),
      role: "assistant",
      content: live,
      turnId,
      pending: true,
      createdAt: new Date().toISOString(),
    });
  }
  return {
    ...withTranscript(s, sessionId, {
      ...t,
      messages,
      liveByTurn: { ...t.liveByTurn, [turnId]: live },
    }),
    ...turnState(s, sessionId, true, "streaming"),
  };
}

function reduceDone(s: Data, ev: AgentEvent, p: Record<string, unknown>): Change {
  const sid = str(p.session_id);
  if (!sid) return null;
  const turn = str(p.turn_id);
  const buffered = takeBuffer(sid, turn);
  const t = s.transcripts[sid] ?? emptyTranscript();
  const content = str(p.content);
  const usage = asUsage(p.usage);
  const chosen = isBlank(content) ? buffered : content;

  const messages = [...t.messages];
  let finalised = false;
  const i = findPending(t, turn);
  const pending = messages[i];
  if (pending) {
    const text = isBlank(content) ? pending.content + buffered : content;
    const u = usage ?? pending.usage;
    if (worthKeeping(t, turn, text, u)) {
      messages[i] = compact({ ...pending, content: text, usage: u, pending: false });
      finalised = true;
    } else {
      messages.splice(i, 1);
    }
  }
  if (!finalised && !hasFinalAssistant({ ...t, messages }, turn)) {
    if (worthKeeping(t, turn, chosen, usage)) {
      messages.push(
        compact({
          id: ev.id ?? localId("done"),
          role: "assistant" as const,
          content: chosen,
          turnId: turn,
          usage,
          createdAt: ev.timestamp,
        }),
      );
    }
  }
  const tools = { ...t.tools };
  const toolOrder = t.toolOrder.filter((id) => {
    const e = tools[id];
    if (e && e.turnId === turn && (e.status === "pending" || e.status === "running")) {
      delete tools[id];
      return false;
    }
    return true;
  });
  const next: Transcript = {
    messages,
    liveByTurn: without(t.liveByTurn, turn),
    tools,
    toolOrder,
  };
  return {
    ...withTranscript(s, sid, next),
    ...turnState(s, sid, false, isBusy(next) ? "tools" : "idle"),
  };
}

function reduceMessage(s: Data, ev: AgentEvent, p: Record<string, unknown>): Change {
  const sid = str(p.session_id);
  if (!sid) return null;
  dropBuffers(sid);
  const turn = str(p.turn_id);
  const t = s.transcripts[sid] ?? emptyTranscript();
  if (hasFinalAssistant(t, turn)) {
    return s.transcripts[sid] ? null : withTranscript(s, sid, t);
  }
  const content = str(p.content);
  const usage = asUsage(p.usage);
  const ended = turnState(s, sid, false, "idle");
  if (!worthKeeping(t, turn, content, usage)) {
    return { ...withTranscript(s, sid, t), ...ended };
  }
  const msg = compact({
    id: ev.id ?? localId("final"),
    role: "assistant" as const,
    content,
    turnId: turn,
    usage,
    createdAt: ev.timestamp,
  });
  return { ...withTranscript(s, sid, { ...t, messages: [...t.messages, msg] }), ...ended };
}

function reduceUser(s: Data, ev: AgentEvent, p: Record<string, unknown>): Change {
  const sid = str(p.session_id);
  if (!sid) return null;
  const t = s.transcripts[sid] ?? emptyTranscript();
  const clientId = str(p.client_message_id);
  const turn = str(p.turn_id);
  const content = typeof p.content === "string" ? p.content : undefined;
  const working = turnState(s, sid, true, "thinking");
  const i = clientId ? t.messages.findIndex((m) => m.clientMessageId === clientId) : -1;
  const mine = t.messages[i];
  if (mine) {
    const messages = [...t.messages];
    messages[i] = compact({
      ...mine,
      id: ev.id ?? mine.id,
      content: content ?? mine.content,
      turnId: turn,
      failed: false,
      createdAt: ev.timestamp ?? mine.createdAt,
    });
    return { ...withTranscript(s, sid, { ...t, messages }), ...working };
  }
  if (ev.id && t.messages.some((m) => m.id === ev.id)) {
    return { ...withTranscript(s, sid, t), ...working };
  }
  const msg = compact({
    id: ev.id ?? localId("echo"),
    role: "user" as const,
    content: content ?? "",
    clientMessageId: clientId || undefined,
    turnId: turn,
    createdAt: ev.timestamp,
  });
  return { ...withTranscript(s, sid, { ...t, messages: [...t.messages, msg] }), ...working };
}

function reduceError(s: Data, ev: AgentEvent, p: Record<string, unknown>): Change {
  const sid = str(p.session_id);
  if (!sid) return null;
  dropBuffers(sid);
  const t = s.transcripts[sid] ?? emptyTranscript();
  const clientId = str(p.client_message_id);
  const messages = t.messages.map((m) =>
    clientId && m.clientMessageId === clientId ? { ...m, failed: true } : m,
  );
  messages.push(
    compact({
      id: ev.id ?? localId("err"),
      role: "system" as const,
      content: `Error: ${str(p.message)}`,
      turnId: str(p.turn_id),
      diagnostic: errorDiagnostic(p),
      createdAt: ev.timestamp,
    }),
  );
  return { ...withTranscript(s, sid, { ...t, messages }), ...turnState(s, sid, false, "idle") };
}

function reduceToolCall(
  s: Data,
  ev: AgentEvent,
  p: Record<string, unknown>,
): { change: Change; selectTool: boolean } {
  const sid = str(p.session_id);
  const callId = str(p.tool_call_id);
  if (!sid || !callId) return { change: null, selectTool: false };
  const turn = str(p.turn_id);
  const buffered = takeBuffer(sid, turn);
  const t = s.transcripts[sid] ?? emptyTranscript();
  const old = t.tools[callId];
  const entry: ToolEntry = compact({
    ...old,
    toolCallId: callId,
    turnId: optText(p.turn_id) ?? old?.turnId ?? "",
    name: optText(p.name) || old?.name || "tool",
    args: p.args !== undefined ? p.args : old?.args,
    status: optText(p.status) || old?.status || "pending",
    permissionClass: optText(p.permission_class) ?? old?.permissionClass,
    permissionReason: optText(p.permission_reason) ?? old?.permissionReason,
    affectedPaths: stringList(p.affected_paths) ?? old?.affectedPaths,
    createdAt: old?.createdAt ?? ev.timestamp,
  });
  const messages = [...t.messages];
  const i = findPending(t, turn);
  const pending = messages[i];
  if (pending) {
    const text = pending.content + buffered;
    if (isBlank(text)) messages.splice(i, 1);
    else messages[i] = { ...pending, content: text, pending: false };
  } else if (!isBlank(buffered)) {
    messages.push(
      compact({
        id: localId(`stream-${turn || "turn"}`),
        role: "assistant" as const,
        content: buffered,
        turnId: turn,
        createdAt: ev.timestamp,
      }),
    );
  }
  const next: Transcript = {
    messages,
    liveByTurn: without(t.liveByTurn, turn),
    tools: { ...t.tools, [callId]: entry },
    toolOrder: old ? t.toolOrder : [...t.toolOrder, callId],
  };
  return {
    change: { ...withTranscript(s, sid, next), turnPhases: setPhase(s.turnPhases, sid, "tools") },
    selectTool:
      !old &&
      entry.name === "render_ui" &&
      (entry.status === "pending" || entry.status === "running") &&
      s.activeSessionID === sid,
  };
}

function reduceToolResult(s: Data, ev: AgentEvent, p: Record<string, unknown>): Change {
  const sid = str(p.session_id);
  const callId = str(p.tool_call_id);
  if (!sid || !callId) return null;
  const t = s.transcripts[sid] ?? emptyTranscript();
  const old = t.tools[callId];
  const entry: ToolEntry = compact({
    ...old,
    toolCallId: callId,
    turnId: old?.turnId ?? str(p.turn_id),
    name: old?.name ?? "tool",
    status: optText(p.status) || "success",
    result: optText(p.result) ?? old?.result,
    diagnostic: isRecord(p.diagnostic) ? (p.diagnostic as Diagnostic) : old?.diagnostic,
    permissionClass: optText(p.permission_class) ?? old?.permissionClass,
    affectedPaths: stringList(p.affected_paths) ?? old?.affectedPaths,
    truncated: bool(p.truncated) ?? old?.truncated,
    exitCode: num(p.exit_code) ?? old?.exitCode,
    durationMs:
      num(p.duration_ms) ?? old?.durationMs ?? durationBetween(old?.createdAt, ev.timestamp),
    createdAt: old?.createdAt ?? ev.timestamp,
  });
  const next: Transcript = {
    ...t,
    tools: { ...t.tools, [callId]: entry },
    toolOrder: old ? t.toolOrder : [...t.toolOrder, callId],
  };
  const change = withTranscript(s, sid, next);
  if (
    entry.name === "render_ui" &&
    entry.status === "success" &&
    isRenderPayload(entry.result ?? "")
  ) {
    return { ...change, ...turnState(s, sid, false, "idle") };
  }
  if (!isBusy(next)) return { ...change, ...turnState(s, sid, true, "thinking") };
  return change;
}

// ---------------------------------------------------------------------------------------------
// Hydrating stored history

function hydrateTranscript(history: readonly unknown[]): Transcript {
  const tools: Record<string, ToolEntry> = {};
  const toolOrder: string[] = [];
  const messages: TranscriptMessage[] = [];
  for (const raw of history) {
    if (!isRecord(raw)) continue;
    const turn = str(raw.turn_id);
    const createdAt = optText(raw.created_at);
    if (Array.isArray(raw.tool_calls)) {
      for (const call of raw.tool_calls) {
        if (!isRecord(call)) continue;
        const id = str(call.id);
        if (!id) continue;
        const old = tools[id];
        if (!old) toolOrder.push(id);
        tools[id] = compact({
          ...old,
          toolCallId: id,
          turnId: turn,
          name: str(call.name) || "tool",
          args: call.args,
          status: old?.status ?? "success",
          createdAt: old?.createdAt ?? createdAt,
        });
      }
    }
    if (isRecord(raw.tool_result)) {
      const r = raw.tool_result;
      const id = str(r.tool_call_id);
      if (id) {
        const old = tools[id];
        if (!old) toolOrder.push(id);
        tools[id] = compact({
          ...old,
          toolCallId: id,
          turnId: old?.turnId ?? turn,
          name: old?.name ?? "tool",
          status: r.status === "error" ? "error" : "success",
          result: str(r.result),
          permissionClass: optText(r.permission_class) ?? old?.permissionClass,
          affectedPaths: stringList(r.affected_paths) ?? old?.affectedPaths,
          truncated: bool(r.truncated) ?? old?.truncated,
          exitCode: num(r.exit_code) ?? old?.exitCode,
          durationMs:
            num(r.duration_ms) ?? old?.durationMs ?? durationBetween(old?.createdAt, createdAt),
          createdAt: old?.createdAt ?? createdAt,
        });
      }
    }
    const role = str(raw.role) || "user";
    if (role === "tool") continue;
    if (role !== "user" && role !== "assistant" && role !== "system") continue;
    const content = str(raw.content);
    const usage = asUsage(raw.usage);
    if (role === "assistant" && isBlank(content) && !hasPositiveUsage(usage)) continue;
    messages.push(
      compact({
        id: str(raw.id) || localId("history"),
        role,
        content,
        turnId: turn,
        usage,
        createdAt,
      }),
    );
  }
  return { messages, liveByTurn: {}, tools, toolOrder };
}

// ---------------------------------------------------------------------------------------------

export const useSessionStore = create<SessionState>()((set, get) => {
  const apply = (change: Change) => {
    if (change) set(change);
  };
  const endTurnPrompts = (sessionId: string, turnId?: string) => {
    usePermissionQueue.getState().dropForTurnEnd(sessionId, turnId);
    useQuestionQueue.getState().dropForTurnEnd(sessionId, turnId);
  };

  return {
    activeSessionID: null,
    sessions: [],
    sessionModes: {},
    streamingSessions: {},
    turnPhases: {},
    transcripts: {},

    setActiveSession: (id) => set({ activeSessionID: id }),
    setSessions: (sessions) => set({ sessions: [...sessions] }),
    addSession: (session) =>
      set((s) => {
        if (s.sessions.some((x) => x.id === session.id)) return { activeSessionID: session.id };
        return {
          sessions: [...s.sessions, session],
          transcripts: s.transcripts[session.id]
            ? s.transcripts
            : { ...s.transcripts, [session.id]: emptyTranscript() },
          activeSessionID: session.id,
        };
      }),
    removeSession: (id) => {
      dropBuffers(id);
      useInspectorStore.getState().removeSession(id);
      usePermissionQueue.getState().dropSession(id);
      useQuestionQueue.getState().dropSession(id);
      set((s) => {
        const sessions = s.sessions.filter((x) => x.id !== id);
        return {
          sessions,
          transcripts: without(s.transcripts, id),
          sessionModes: without(s.sessionModes, id),
          streamingSessions: without(s.streamingSessions, id),
          turnPhases: without(s.turnPhases, id),
          activeSessionID:
            s.activeSessionID === id ? (sessions[0]?.id ?? null) : s.activeSessionID,
        };
      });
    },
    deactivateSession: (id) =>
      set((s) =>
        s.activeSessionID === id
          ? { activeSessionID: s.sessions.find((x) => x.id !== id)?.id ?? null }
          : s,
      ),
    updateSessionTitle: (id, title) =>
      set((s) => ({ sessions: s.sessions.map((x) => (x.id === id ? { ...x, title } : x)) })),
    updateSessionWorkspace: (id, workspace) =>
      set((s) => ({ sessions: s.sessions.map((x) => (x.id === id ? { ...x, workspace } : x)) })),
    setSessionMode: (id, mode) => set((s) => ({ sessionModes: { ...s.sessionModes, [id]: mode } })),
    ensureSession: (id) =>
      set((s) =>
        s.transcripts[id] ? s : { transcripts: { ...s.transcripts, [id]: emptyTranscript() } },
      ),
    pushSystemMessage: (id, text) =>
      set((s) => {
        const t = s.transcripts[id] ?? emptyTranscript();
        const msg: TranscriptMessage = {
          id: localId("system"),
          role: "system",
          content: text,
          createdAt: new Date().toISOString(),
        };
        return withTranscript(s, id, { ...t, messages: [...t.messages, msg] });
      }),
    pushUserMessage: (id, text, clientId) => {
      const cid = clientId || localId("client");
      set((s) => {
        const t = s.transcripts[id] ?? emptyTranscript();
        const msg: TranscriptMessage = {
          id: cid,
          role: "user",
          content: text,
          clientMessageId: cid,
          createdAt: new Date().toISOString(),
        };
        return {
          ...withTranscript(s, id, { ...t, messages: [...t.messages, msg] }),
          ...turnState(s, id, true, "thinking"),
        };
      });
      return cid;
    },
    failUserMessage: (id, clientId, error) =>
      set((s) => {
        const t = s.transcripts[id] ?? emptyTranscript();
        const messages = t.messages.map((m) =>
          m.clientMessageId === clientId ? { ...m, failed: true } : m,
        );
        messages.push({
          id: localId("system"),
          role: "system",
          content: `Error: ${error}`,
          createdAt: new Date().toISOString(),
        });
        return {
          ...withTranscript(s, id, { ...t, messages }),
          ...turnState(s, id, false, "idle"),
        };
      }),
    stopSessionTurn: (id) => {
      dropBuffers(id);
      endTurnPrompts(id);
      set((s) => {
        const t = s.transcripts[id];
        const ended = turnState(s, id, false, "idle");
        if (!t) return ended;
        return {
          ...withTranscript(s, id, {
            ...t,
            messages: t.messages.map((m) => (m.pending ? { ...m, pending: false } : m)),
            liveByTurn: {},
          }),
          ...ended,
        };
      });
    },
    hydrate: (id, history) => {
      if (!id || !Array.isArray(history)) return;
      dropBuffers(id);
      set((s) => ({
        ...withTranscript(s, id, hydrateTranscript(history)),
        ...turnState(s, id, false, "idle"),
      }));
    },
    ingest: (ev) => {
      if (isActivityEvent(ev)) return;
      const p = ev.payload as Record<string, unknown>;
      switch (ev.type) {
        case "assistant.delta": {
          const sid = str(p.session_id);
          const delta = str(p.delta);
          if (!sid || !delta) return;
          const turn = str(p.turn_id);
          const key = bufferKey(sid, turn);
          let buf = deltaBuffers.get(key);
          if (!buf) {
            buf = { sessionId: sid, turnId: turn, text: "", timer: null };
            deltaBuffers.set(key, buf);
          }
          buf.text += delta;
          if (buf.timer === null) {
            buf.timer = setTimeout(() => {
              const text = takeBuffer(sid, turn);
              apply(flushDelta(get(), sid, turn, text));
            }, DELTA_FLUSH_MS);
          }
          const s = get();
          if (!(sid in s.streamingSessions) || s.turnPhases[sid] !== "streaming") {
            set(turnState(s, sid, true, "streaming"));
          }
          return;
        }
        case "assistant.done":
          apply(reduceDone(get(), ev, p));
          if (str(p.session_id)) endTurnPrompts(str(p.session_id), str(p.turn_id));
          return;
        case "assistant.message":
          apply(reduceMessage(get(), ev, p));
          if (str(p.session_id)) endTurnPrompts(str(p.session_id), str(p.turn_id));
          return;
        case "user.message":
          apply(reduceUser(get(), ev, p));
          return;
        case "error":
          apply(reduceError(get(), ev, p));
          if (str(p.session_id)) endTurnPrompts(str(p.session_id), str(p.turn_id));
          return;
        case "tool.call": {
          const { change, selectTool } = reduceToolCall(get(), ev, p);
          apply(change);
          if (selectTool) {
            useInspectorStore.getState().selectTool(str(p.session_id), str(p.tool_call_id));
          }
          return;
        }
        case "tool.result":
          apply(reduceToolResult(get(), ev, p));
          return;
        case "mode.changed": {
          const sid = str(p.session_id);
          if (!sid) return;
          const mode: SessionMode = p.mode === "plan" ? "plan" : "code";
          set((s) => ({ sessionModes: { ...s.sessionModes, [sid]: mode } }));
          return;
        }
        case "permission.request":
        case "question.request":
        case "other":
          return;
        default: {
          const unreachable: never = ev;
          return unreachable;
        }
      }
    },
  };
});

// Clears every store-external buffer; tests start from a clean page with it.
export function resetDeltaBuffers(): void {
  for (const buf of deltaBuffers.values()) if (buf.timer !== null) clearTimeout(buf.timer);
  deltaBuffers.clear();
}
