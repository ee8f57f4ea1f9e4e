// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HistoryMessage, SessionSummary, StartupStatusView } from "../api/types";
import { useSessionStore } from "../stores/session";
import { installFakeBridge, type FakeBridge, type Handlers } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { App } from "./App";

const summary = (id: string, title = ""): SessionSummary => ({
  id,
  title,
  workspace: `/w/${id}`,
  last_activity: "2026-01-01T00:00:00Z",
  message_count: 0,
});
const history = (id: string): HistoryMessage[] => [
  { id: `${id}-m1`, session_id: id, turn_id: "t1", role: "user", content: `hello from ${id}`, created_at: "2026-01-01T00:00:00Z" },
];
const config = (needs_onboarding: boolean) => ({ needs_onboarding }) as never;

let bridge: FakeBridge;

// A host that is not ready for `failures` session-list calls, reporting `phases` meanwhile.
function host(opts: { failures?: number; phases?: StartupStatusView[]; sessions?: SessionSummary[]; extra?: Handlers }) {
  let listed = 0;
  let status = 0;
  const phases = opts.phases ?? [{ phase: "registering", ready: false }];
  bridge = installFakeBridge({
    GetConfig: () => config(false),
    ListSessions: () => {
      listed++;
      if (listed <= (opts.failures ?? 0)) throw new Error("desktop is not ready");
      return opts.sessions ?? [];
    },
    StartupStatus: () => phases[Math.min(status++, phases.length - 1)],
    LoadSession: (id: string) => history(id),
    ...opts.extra,
  } as Handlers);
}

const step = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetStores();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("shows the phases, then the chat with the first session active and its history", async () => {
    host({
      failures: 2,
      phases: [
        { phase: "kernel_wait", ready: false },
        { phase: "registering", ready: false },
      ],
      sessions: [summary("a"), summary("b", "Second")],
    });
    const { container } = render(<App />);
    await step(0);
    expect(screen.getByText("Starting kernel…")).toBeTruthy();
    await step(100);
    expect(screen.getByText("Loading sessions…")).toBeTruthy();
    await step(100);
    expect(container.querySelector(".chat-slot")).not.toBeNull();
    expect(container.querySelector(".loading")).toBeNull();
    const st = useSessionStore.getState();
    expect(st.activeSessionID).toBe("a");
    expect(st.sessions.map((s) => s.title)).toEqual(["Untitled", "Second"]);
    expect(st.transcripts.a?.messages.map((m) => m.content)).toEqual(["hello from a"]);
    expect(st.transcripts.b).toEqual({ messages: [], liveByTurn: {}, tools: {}, toolOrder: [] });
    expect(bridge.callsOf("LoadSession")).toEqual([["a"]]);
  });

  it("an empty list is ready with no active session and loads no history", async () => {
    host({});
    const { container } = render(<App />);
    await step(0);
    expect(container.querySelector(".chat-slot")).not.toBeNull();
    expect(useSessionStore.getState().activeSessionID).toBeNull();
    expect(bridge.callsOf("LoadSession")).toEqual([]);
  });

  it("a failed start-up replaces the chat area with its error", async () => {
    host({ failures: 1000, phases: [{ phase: "failed", ready: false, error: "timeout waiting for kernel runCtx" }] });
    render(<App />);
    await step(0);
    expect(screen.getByText("timeout waiting for kernel runCtx")).toBeTruthy();
    await step(1000);
    expect(bridge.callsOf("ListSessions")).toHaveLength(1);
  });

  it("a configuration that cannot be loaded raises its toast and start-up goes on", async () => {
    host({ extra: { GetConfig: () => { throw new Error("parse config /c.yaml: bad"); } } });
    const { container } = render(<App />);
    await step(0);
    expect(screen.getByText("Failed to load configuration")).toBeTruthy();
    expect(screen.getByText("parse config /c.yaml: bad")).toBeTruthy();
    expect(container.querySelector(".chat-slot")).not.toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a configuration that needs onboarding opens it", async () => {
    host({ extra: { GetConfig: () => config(true) } });
    render(<App />);
    await step(0);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByText("Choose a model")).toBeTruthy();
  });

  it("unmounting stops the wait and the event subscriptions", async () => {
    host({ failures: 1000 });
    const { unmount } = render(<App />);
    await step(250);
    const calls = bridge.callsOf("ListSessions").length;
    expect(bridge.subscribers("orvello:event")).toBe(1);
    unmount();
    await step(1000);
    expect(bridge.callsOf("ListSessions")).toHaveLength(calls);
    expect(bridge.subscribers("orvello:event")).toBe(0);
    expect(bridge.subscribers("orvello:session-title")).toBe(0);
  });
});

describe("after start-up", () => {
  async function started(extra: Handlers = {}) {
    host({ sessions: [summary("a"), summary("b")], extra });
    render(<App />);
    await step(0);
  }
  const ctrl = (key: string, more: KeyboardEventInit = {}) =>
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, ...more }));
    });

  it("Ctrl+N creates a session in the default workspace and makes it active", async () => {
    await started({ DefaultWorkspace: () => "/home/me/code", CreateSession: (w: string) => summary("c", w) });
    await ctrl("n");
    await step(0);
    expect(bridge.callsOf("CreateSession")).toEqual([["/home/me/code"]]);
    expect(useSessionStore.getState().activeSessionID).toBe("c");
    expect(bridge.callsOf("LoadSession")).toEqual([["a"], ["c"]]);
    await ctrl("n", { shiftKey: true });
    await step(0);
    expect(bridge.callsOf("CreateSession")).toHaveLength(1);
  });

  it("Ctrl+K opens the command menu in the active session's composer", async () => {
    await started({ ListSlashCommands: () => [{ name: "help", aliases: null, args: "", desc: "Show commands" }] });
    await ctrl("k");
    await step(0);
    expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe("/");
    expect(screen.getByText("Type / for commands or skills")).toBeTruthy();
  });

  it("a failed creation raises its toast", async () => {
    await started({ DefaultWorkspace: () => "/w", CreateSession: () => { throw new Error("workspace is required"); } });
    await ctrl("n");
    await step(0);
    expect(screen.getByText("Failed to create session")).toBeTruthy();
    expect(screen.getByText("workspace is required")).toBeTruthy();
  });

  it("switching to a session with an empty transcript loads its history", async () => {
    await started();
    act(() => useSessionStore.getState().setActiveSession("b"));
    await step(0);
    expect(bridge.callsOf("LoadSession")).toEqual([["a"], ["b"]]);
    act(() => useSessionStore.getState().setActiveSession("a"));
    await step(0);
    expect(bridge.callsOf("LoadSession")).toHaveLength(2);
  });

  it("a failed history load raises its toast and keeps the transcript", async () => {
    await started({ LoadSession: (id: string) => { if (id === "b") throw new Error("session not found"); return history(id); } });
    act(() => useSessionStore.getState().setActiveSession("b"));
    await step(0);
    expect(screen.getByText("Failed to load session")).toBeTruthy();
    expect(useSessionStore.getState().transcripts.b?.messages).toEqual([]);
  });

  it("events reach the transcript; a gap reloads the active session's history", async () => {
    await started();
    act(() => {
      bridge.emit("orvello:event", {
        type: "assistant.message",
        id: "e1",
        payload: { session_id: "a", turn_id: "t2", content: "Sure." },
      });
    });
    expect(useSessionStore.getState().transcripts.a?.messages.map((m) => m.content)).toEqual([
      "hello from a",
      "Sure.",
    ]);
    act(() => bridge.emit("gap", { from: 1, to: 5 }));
    await step(0);
    expect(bridge.callsOf("LoadSession")).toEqual([["a"], ["a"]]);
    expect(useSessionStore.getState().transcripts.a?.messages.map((m) => m.content)).toEqual(["hello from a"]);
  });
});
