import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hostEvent } from "../test/events";
import { installFakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { useInspectorStore } from "./inspector";
import { usePermissionQueue, useQuestionQueue } from "./queues";
import { DELTA_FLUSH_MS, useSessionStore, type TranscriptMessage } from "./session";

const render = vi.hoisted(() => ({ accept: false }));
vi.mock("./renderPayload", () => ({ isRenderPayload: () => render.accept }));

const S = "s1";
const ingest = (type: string, payload: unknown, extra?: Parameters<typeof hostEvent>[2]) =>
  useSessionStore.getState().ingest(hostEvent(type, payload, extra));
const delta = (text: string, turn = "t1", session = S) =>
  ingest("assistant.delta", { session_id: session, turn_id: turn, delta: text });
const transcript = (id = S) => useSessionStore.getState().transcripts[id];
const messages = (id = S): Partial<TranscriptMessage>[] =>
  (transcript(id)?.messages ?? []).map((m) => ({
    role: m.role,
    content: m.content,
    ...(m.pending ? { pending: true } : {}),
  }));
const phase = (id = S) => useSessionStore.getState().turnPhases[id];
const streaming = (id = S) => id in useSessionStore.getState().streamingSessions;

beforeEach(() => {
  vi.useFakeTimers();
  resetStores();
  render.accept = false;
  installFakeBridge();
  useSessionStore.getState().ensureSession(S);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("streamed text", () => {
  it("coalesces a burst of deltas into one store change per 50 ms", () => {
    let changes = 0;
    const off = useSessionStore.subscribe(() => changes++);

    delta("Hel");
    expect(changes).toBe(1); // streaming starts at once
    expect(phase()).toBe("streaming");
    delta("lo");
    delta(" world");
    vi.advanceTimersByTime(DELTA_FLUSH_MS - 1);
    expect(changes).toBe(1);
    expect(messages()).toEqual([]);

    vi.advanceTimersByTime(1);
    expect(changes).toBe(2);
    expect(messages()).toEqual([{ role: "assistant", content: "Hello world", pending: true }]);
    expect(transcript()?.liveByTurn).toEqual({ t1: "Hello world" });

    delta("!");
    delta("!");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(changes).toBe(3);
    expect(messages()).toEqual([{ role: "assistant", content: "Hello world!!", pending: true }]);
    off();
  });

  it("keeps turns and sessions apart", () => {
    delta("one", "t1");
    delta("two", "t2");
    delta("other", "t1", "s2");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(messages().map((m) => m.content)).toEqual(["one", "two"]);
    expect(messages("s2").map((m) => m.content)).toEqual(["other"]);
  });
});

describe("assistant.done", () => {
  const usage = { prompt_tokens: 10, completion_tokens: 3, total_tokens: 13 };
  const cases: {
    name: string;
    flushed?: string;
    buffered?: string;
    content: string;
    usage?: object;
    want: Partial<TranscriptMessage>[];
  }[] = [
    {
      name: "empty content finalises the streamed text with the unflushed rest",
      flushed: "abc",
      buffered: "def",
      content: "",
      want: [{ role: "assistant", content: "abcdef" }],
    },
    {
      name: "non-blank content replaces the streamed text",
      flushed: "draft",
      buffered: " more",
      content: "Final answer",
      want: [{ role: "assistant", content: "Final answer" }],
    },
    {
      name: "content without any streaming is appended",
      content: "Hi there",
      want: [{ role: "assistant", content: "Hi there" }],
    },
    {
      name: "unflushed text alone becomes the answer",
      buffered: "quick",
      content: "",
      want: [{ role: "assistant", content: "quick" }],
    },
    {
      name: "a blank answer leaves nothing",
      flushed: "  ",
      buffered: "\n",
      content: " ",
      want: [],
    },
    {
      name: "a blank answer with usage is kept",
      content: "",
      usage,
      want: [{ role: "assistant", content: "" }],
    },
  ];
  it.each(cases)("$name", ({ flushed, buffered, content, usage: u, want }) => {
    if (flushed) {
      delta(flushed);
      vi.advanceTimersByTime(DELTA_FLUSH_MS);
    }
    if (buffered) delta(buffered);
    ingest("assistant.done", { session_id: S, turn_id: "t1", content, usage: u });
    expect(messages()).toEqual(want);
    expect(phase()).toBeUndefined();
    expect(streaming()).toBe(false);
    expect(transcript()?.liveByTurn).toEqual({});
    // The unflushed text was taken: a late timer adds nothing.
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(messages()).toEqual(want);
  });

  it("appends with the event's id and usage, and only once per turn", () => {
    ingest("assistant.done", { session_id: S, turn_id: "t1", content: "A", usage }, { id: "e7" });
    ingest("assistant.done", { session_id: S, turn_id: "t1", content: "A again" });
    const msgs = transcript()?.messages ?? [];
    expect(msgs).toHaveLength(1);
    expect(msgs[0]).toMatchObject({ id: "e7", content: "A", usage, turnId: "t1" });
  });

  it("drops the turn's unfinished tools and stays in tools while another turn is busy", () => {
    ingest("tool.call", { session_id: S, turn_id: "t1", tool_call_id: "a", name: "bash" });
    ingest("tool.call", {
      session_id: S,
      turn_id: "t0",
      tool_call_id: "b",
      name: "bash",
      status: "running",
    });
    ingest("tool.result", { session_id: S, turn_id: "t1", tool_call_id: "c", status: "error" });
    ingest("assistant.done", { session_id: S, turn_id: "t1", content: "stopped" });
    expect(transcript()?.toolOrder).toEqual(["b", "c"]);
    expect(Object.keys(transcript()?.tools ?? {}).sort()).toEqual(["b", "c"]);
    expect(phase()).toBe("tools");
  });

  it("creates the transcript of a session it has not seen", () => {
    ingest("assistant.done", { session_id: "new", turn_id: "t1", content: "hello" });
    expect(messages("new")).toEqual([{ role: "assistant", content: "hello" }]);
  });
});

describe("assistant.message", () => {
  it("appends a final answer once per turn and ends the turn", () => {
    useSessionStore.getState().pushUserMessage(S, "hi");
    ingest("assistant.message", { session_id: S, turn_id: "t1", content: "Hello" });
    ingest("assistant.message", { session_id: S, turn_id: "t1", content: "Hello twice" });
    expect(messages()).toEqual([
      { role: "user", content: "hi" },
      { role: "assistant", content: "Hello" },
    ]);
    expect(phase()).toBeUndefined();
    expect(streaming()).toBe(false);
  });

  it("drops the session's unflushed text", () => {
    delta("lost");
    ingest("assistant.message", { session_id: S, turn_id: "t2", content: "kept" });
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(messages()).toEqual([{ role: "assistant", content: "kept" }]);
  });
});

describe("tool calls", () => {
  it("puts text streamed before a tool call above it as its own message", () => {
    delta("Let me look");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    delta(" around.");
    ingest("tool.call", { session_id: S, turn_id: "t1", tool_call_id: "c1", name: "read" });
    expect(messages()).toEqual([{ role: "assistant", content: "Let me look around." }]);
    expect(phase()).toBe("tools");
    expect(transcript()?.liveByTurn).toEqual({});

    // Text after the call starts a new message below it.
    delta("Found it.");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(messages()).toEqual([
      { role: "assistant", content: "Let me look around." },
      { role: "assistant", content: "Found it.", pending: true },
    ]);
  });

  it("removes a blank pending message and makes unflushed text a final one", () => {
    delta("   ");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    ingest("tool.call", { session_id: S, turn_id: "t1", tool_call_id: "c1" });
    expect(messages()).toEqual([]);

    delta("unflushed", "t2");
    ingest("tool.call", { session_id: S, turn_id: "t2", tool_call_id: "c2" });
    expect(messages()).toEqual([{ role: "assistant", content: "unflushed" }]);
  });

  it("updates a known call field by field and keeps its order", () => {
    ingest("tool.call", {
      session_id: S,
      turn_id: "t1",
      tool_call_id: "c1",
      name: "write",
      args: { path: "a.txt" },
      affected_paths: ["a.txt"],
    });
    ingest("tool.call", {
      session_id: S,
      turn_id: "t1",
      tool_call_id: "c1",
      status: "running",
      affected_paths: null,
    });
    expect(transcript()?.toolOrder).toEqual(["c1"]);
    expect(transcript()?.tools.c1).toMatchObject({
      name: "write",
      args: { path: "a.txt" },
      status: "running",
      affectedPaths: ["a.txt"],
    });
  });

  it("creates an entry named tool for a result of an unknown call", () => {
    ingest("tool.result", { session_id: S, turn_id: "t1", tool_call_id: "x", result: "out" });
    expect(transcript()?.tools.x).toMatchObject({
      toolCallId: "x",
      name: "tool",
      status: "success",
      result: "out",
    });
    expect(transcript()?.toolOrder).toEqual(["x"]);
    // The model works on its next step.
    expect(phase()).toBe("thinking");
    expect(streaming()).toBe(true);
  });

  it("measures a result's duration from its call when the host sends none", () => {
    ingest(
      "tool.call",
      { session_id: S, turn_id: "t1", tool_call_id: "c1", name: "bash" },
      { timestamp: "2026-01-01T00:00:00.000Z" },
    );
    ingest(
      "tool.result",
      { session_id: S, tool_call_id: "c1", exit_code: 0 },
      { timestamp: "2026-01-01T00:00:01.250Z" },
    );
    expect(transcript()?.tools.c1).toMatchObject({ durationMs: 1250, exitCode: 0 });
  });

  it.each([
    { accepted: true, wantPhase: undefined, wantStreaming: false },
    { accepted: false, wantPhase: "thinking", wantStreaming: true },
  ])(
    "a successful render_ui result (accepted: $accepted) ends the working state",
    ({ accepted, wantPhase, wantStreaming }) => {
      render.accept = accepted;
      useSessionStore.getState().setActiveSession(S);
      ingest("tool.call", {
        session_id: S,
        turn_id: "t1",
        tool_call_id: "ui",
        name: "render_ui",
        status: "running",
      });
      expect(useInspectorStore.getState().getView(S)).toEqual({
        kind: "tool",
        sessionId: S,
        toolCallId: "ui",
      });
      ingest("tool.result", { session_id: S, tool_call_id: "ui", status: "success", result: "{}" });
      expect(phase()).toBe(wantPhase);
      expect(streaming()).toBe(wantStreaming);
    },
  );

  it("a rendered interface keeps a turn's otherwise blank answer", () => {
    render.accept = true;
    ingest("tool.call", { session_id: S, turn_id: "t1", tool_call_id: "ui", name: "render_ui" });
    ingest("tool.result", { session_id: S, tool_call_id: "ui", status: "success", result: "{}" });
    ingest("assistant.done", { session_id: S, turn_id: "t1", content: "" });
    expect(messages()).toEqual([{ role: "assistant", content: "" }]);
  });
});

describe("user.message", () => {
  it.each([
    {
      name: "by client id: the local bubble takes the event's id, text and turn",
      event: { client_message_id: "client-local", content: "hello (stored)" },
      id: "ev-user" as string | undefined,
      want: [{ id: "ev-user", content: "hello (stored)", turnId: "t1", failed: false }],
    },
    {
      name: "by client id without an event id: the bubble keeps its own id",
      event: { client_message_id: "client-local" },
      id: undefined,
      want: [{ id: "client-local", content: "hello", turnId: "t1", failed: false }],
    },
    {
      name: "an unknown client id is appended",
      event: { client_message_id: "elsewhere", content: "from the phone" },
      id: "ev-2",
      want: [
        { id: "client-local", content: "hello", failed: true },
        { id: "ev-2", content: "from the phone", clientMessageId: "elsewhere" },
      ],
    },
  ])("$name", ({ event, id, want }) => {
    useSessionStore.getState().pushUserMessage(S, "hello", "client-local");
    useSessionStore.getState().failUserMessage(S, "client-local", "offline");
    useSessionStore.setState((s) => ({
      transcripts: {
        ...s.transcripts,
        [S]: { ...s.transcripts[S]!, messages: s.transcripts[S]!.messages.slice(0, 1) },
      },
    }));
    ingest("user.message", { session_id: S, turn_id: "t1", ...event }, { id });
    const msgs = transcript()?.messages ?? [];
    expect(msgs).toHaveLength(want.length);
    want.forEach((w, i) => expect(msgs[i]).toMatchObject(w));
    expect(phase()).toBe("thinking");
  });

  it("adds nothing for an event id already shown", () => {
    ingest("user.message", { session_id: S, turn_id: "t1", content: "echo" }, { id: "u1" });
    ingest("user.message", { session_id: S, turn_id: "t1", content: "echo" }, { id: "u1" });
    expect(messages()).toEqual([{ role: "user", content: "echo" }]);
  });
});

describe("error", () => {
  it("fails the user message, shows the error with its diagnostic and ends the turn", () => {
    useSessionStore.getState().pushUserMessage(S, "do it", "c1");
    delta("partial");
    ingest("error", {
      session_id: S,
      turn_id: "t1",
      client_message_id: "c1",
      message: "provider unavailable",
      code: "provider_error",
      severity: "error",
    });
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    const msgs = transcript()?.messages ?? [];
    expect(msgs.map((m) => [m.role, m.content, Boolean(m.failed)])).toEqual([
      ["user", "do it", true],
      ["system", "Error: provider unavailable", false],
    ]);
    expect(msgs[1]?.diagnostic).toEqual({
      code: "provider_error",
      severity: "error",
      message: "provider unavailable",
    });
    expect(phase()).toBeUndefined();
    expect(streaming()).toBe(false);
  });

  it("keeps no diagnostic without code, source, detail, cause or context", () => {
    ingest("error", { session_id: S, message: "boom", severity: "error", context: {} });
    expect(transcript()?.messages[0]?.diagnostic).toBeUndefined();
  });
});

describe("bad input changes nothing", () => {
  it.each([
    ["assistant.delta", { turn_id: "t1", delta: "x" }],
    ["assistant.delta", { session_id: S, delta: "" }],
    ["assistant.done", { turn_id: "t1", content: "x" }],
    ["assistant.message", { content: "x" }],
    ["user.message", { content: "x" }],
    ["error", { message: "x" }],
    ["tool.call", { session_id: S, name: "bash" }],
    ["tool.result", { tool_call_id: "c1" }],
    ["mode.changed", { mode: "plan" }],
    ["assistant.done", null],
    ["assistant.done", [S]],
    ["assistant.done", { session_id: 42, content: "x" }],
    ["no.such.type", { session_id: S }],
  ])("%s %j", (type, payload) => {
    const before = useSessionStore.getState();
    ingest(type, payload);
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(useSessionStore.getState()).toBe(before);
  });

  it("reads null lists as absent", () => {
    ingest("tool.call", { session_id: S, tool_call_id: "c", affected_paths: null, args: null });
    ingest("tool.result", { session_id: S, tool_call_id: "c", affected_paths: null });
    expect(transcript()?.tools.c).toMatchObject({ name: "tool", status: "success" });
    expect(transcript()?.tools.c?.affectedPaths).toBeUndefined();
  });
});

describe("session actions", () => {
  it("stopSessionTurn finalises pending text and drops the unflushed rest", () => {
    delta("half");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    delta(" never shown");
    useSessionStore.getState().stopSessionTurn(S);
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    expect(messages()).toEqual([{ role: "assistant", content: "half" }]);
    expect(phase()).toBeUndefined();
  });

  it("removeSession activates the first remaining session and forgets everything of it", () => {
    const st = useSessionStore.getState();
    st.setSessions([
      { id: "a", title: "A", workspace: "/a", lastActivity: "" },
      { id: "b", title: "B", workspace: "/b", lastActivity: "" },
    ]);
    st.addSession({ id: "b", title: "B", workspace: "/b", lastActivity: "" });
    useInspectorStore.getState().selectGitDiff("b", "x.go");
    delta("late", "t1", "b");
    useSessionStore.getState().removeSession("b");
    vi.advanceTimersByTime(DELTA_FLUSH_MS);
    const after = useSessionStore.getState();
    expect(after.activeSessionID).toBe("a");
    expect(after.transcripts.b).toBeUndefined();
    expect(after.streamingSessions.b).toBeUndefined();
    expect(useInspectorStore.getState().getGitDiffPath("b")).toBeNull();
  });
});

describe("prompts left over when their turn ends", () => {
  const team = { team_id: "team_1", agent_id: "reviewer" };
  function fill() {
    const pq = usePermissionQueue.getState();
    pq.enqueue({ request_id: "p1", session_id: S, turn_id: "t1", tool_name: "bash" });
    pq.enqueue({ request_id: "p2", session_id: S, turn_id: "t2", tool_name: "bash" });
    pq.enqueue({ request_id: "p3", session_id: S, turn_id: "t1", team_context: team });
    pq.enqueue({ request_id: "p4", session_id: "other", turn_id: "t1" });
    useQuestionQueue.getState().enqueue({ request_id: "q1", session_id: S, turn_id: "t1" });
    useQuestionQueue.getState().enqueue({ request_id: "q2", session_id: S, turn_id: "t1", team_context: team });
  }
  const ids = () => [
    usePermissionQueue.getState().queue.map((r) => r.request_id),
    useQuestionQueue.getState().queue.map((r) => r.request_id),
  ];

  it.each([
    ["assistant.done", () => ingest("assistant.done", { session_id: S, turn_id: "t1", content: "x" })],
    ["assistant.message", () => ingest("assistant.message", { session_id: S, turn_id: "t1", content: "x" })],
    ["error", () => ingest("error", { session_id: S, turn_id: "t1", message: "x" })],
  ])("%s leaves only other turns, other sessions and team requests", (_name, end) => {
    fill();
    end();
    expect(ids()).toEqual([
      ["p2", "p3", "p4"],
      ["q2"],
    ]);
  });

  it("stopSessionTurn drops every request of the session but the team's", () => {
    fill();
    useSessionStore.getState().stopSessionTurn(S);
    expect(ids()).toEqual([["p3", "p4"], ["q2"]]);
  });

  it("removeSession drops every request of the session", () => {
    fill();
    useSessionStore.getState().removeSession(S);
    expect(ids()).toEqual([["p4"], []]);
  });

  it("a tool call or delta does not end a turn", () => {
    fill();
    ingest("tool.call", { session_id: S, turn_id: "t1", tool_call_id: "c" });
    delta("x");
    expect(ids()).toEqual([
      ["p1", "p2", "p3", "p4"],
      ["q1", "q2"],
    ]);
  });
});
