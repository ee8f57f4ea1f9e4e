import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionLoadView } from "../api/types";
import { hostEvent } from "../test/events";
import { resetStores } from "../test/reset";
import { DELTA_FLUSH_MS, useSessionStore } from "./session";

// The stored-history views of testdata/history/: the page's own cases below, and whatever
// else the folder holds (each must hydrate into a consistent transcript).
const views = import.meta.glob<SessionLoadView>("../../../testdata/history/*.json", {
  eager: true,
  import: "default",
});
const byName = Object.fromEntries(
  Object.entries(views).map(([path, v]) => [path.replace(/^.*\/|\.json$/g, ""), v]),
);

function hydrated(name: string) {
  const view = byName[name];
  if (!view) throw new Error(`no fixture ${name}`);
  useSessionStore.getState().hydrate("s", view.messages ?? []);
  return useSessionStore.getState().transcripts.s!;
}

beforeEach(() => resetStores());

describe("hydrate", () => {
  it("tool_turn: messages without tool rows or blank answers, tools with their results", () => {
    const t = hydrated("tool_turn");
    expect(t.messages.map((m) => [m.id, m.role, m.content, m.turnId])).toEqual([
      ["m1", "user", "Add a README", "t1"],
      ["m3", "assistant", "Done: README.md is in place.", "t1"],
      ["m5", "assistant", "", "t3"],
      ["m6", "system", "History compacted", "t3"],
    ]);
    expect(t.messages[1]?.usage).toEqual({
      prompt_tokens: 120,
      completion_tokens: 9,
      total_tokens: 129,
    });
    expect(t.toolOrder).toEqual(["call_1", "call_2"]);
    expect(t.tools.call_1).toEqual({
      toolCallId: "call_1",
      turnId: "t1",
      name: "write",
      args: { path: "README.md", content: "# Demo\n" },
      status: "success",
      result: "wrote README.md",
      permissionClass: "write_workspace",
      affectedPaths: ["README.md"],
      durationMs: 12,
      createdAt: "2026-03-01T10:00:01.5Z",
    });
    expect(t.tools.call_2).toMatchObject({
      name: "bash",
      status: "error",
      result: "ls: permission denied",
      truncated: true,
      exitCode: 2,
      // No stored duration: from the call's message to the result's.
      durationMs: 2500,
    });
    expect(t.liveByTurn).toEqual({});
  });

  it("result_before_call: the call found later names the entry and keeps its status", () => {
    const t = hydrated("result_before_call");
    expect(t.toolOrder).toEqual(["call_9"]);
    expect(t.tools.call_9).toMatchObject({
      name: "apply_patch",
      args: "{not json",
      status: "success",
      result: "ok",
      turnId: "t1",
      createdAt: "2026-03-02T08:00:00Z",
    });
    expect(t.messages.map((m) => m.id)).toEqual(["m1"]);
  });

  it("empty: an empty history gives an empty transcript", () => {
    useSessionStore.getState().pushUserMessage("s", "local");
    expect(hydrated("empty")).toEqual({ messages: [], liveByTurn: {}, tools: {}, toolOrder: [] });
  });

  it("ends the turn and drops unflushed text", () => {
    vi.useFakeTimers();
    try {
      useSessionStore.getState().ingest(
        hostEvent("assistant.delta", { session_id: "s", turn_id: "t9", delta: "stale" }),
      );
      hydrated("empty");
      vi.advanceTimersByTime(DELTA_FLUSH_MS);
      const st = useSessionStore.getState();
      expect(st.transcripts.s?.messages).toEqual([]);
      expect(st.turnPhases.s).toBeUndefined();
      expect(st.streamingSessions.s).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each(Object.keys(byName))("%s hydrates into a consistent transcript", (name) => {
    const view = byName[name]!;
    const t = hydrated(name);
    expect(Object.keys(t.tools).sort()).toEqual([...t.toolOrder].sort());
    expect(new Set(t.toolOrder).size).toBe(t.toolOrder.length);
    expect(t.messages.every((m) => ["user", "assistant", "system"].includes(m.role))).toBe(true);
    const rows = (view.messages ?? []).filter((m) => m.role !== "tool");
    expect(t.messages.length).toBeLessThanOrEqual(rows.length);
  });
});
