// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { useSessionStore } from "../stores/session";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { routeAgentEvent, routeSessionTitle } from "./routing";

let bridge: FakeBridge;
let focused = true;

beforeEach(() => {
  resetStores();
  bridge = installFakeBridge({ NotifyUser: () => null });
  focused = true;
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  const st = useSessionStore.getState();
  st.setSessions([
    { id: "a", title: "Fix the build", workspace: "/w", lastActivity: "" },
    { id: "b", title: "", workspace: "/w", lastActivity: "" },
  ]);
  st.setActiveSession("a");
});

const event = (type: string, payload: object) => routeAgentEvent({ type, id: `${type}-1`, payload });

describe("prompts", () => {
  it.each([
    [{ summary: "Run the tests", reason: "r", tool_name: "bash" }, "Run the tests"],
    [{ reason: "needs network", tool_name: "bash" }, "needs network"],
    [{ tool_name: "bash" }, "Wants to run bash"],
  ])("a permission request in the background notifies with %j", (fields, body) => {
    focused = false;
    event("permission.request", { request_id: "r1", session_id: "a", ...fields });
    expect(usePermissionQueue.getState().queue.map((r) => r.request_id)).toEqual(["r1"]);
    expect(bridge.callsOf("NotifyUser")).toEqual([["Fix the build", body]]);
  });

  it("a request while the window has the focus is only queued", () => {
    event("permission.request", { request_id: "r1", session_id: "a", tool_name: "bash" });
    event("question.request", { request_id: "q1", session_id: "b", question: "Which?" });
    expect(usePermissionQueue.getState().queue).toHaveLength(1);
    expect(useQuestionQueue.getState().queue).toHaveLength(1);
    expect(bridge.callsOf("NotifyUser")).toEqual([]);
  });

  it("an untitled or unknown session notifies as Orvello", () => {
    focused = false;
    event("question.request", { request_id: "q1", session_id: "b", question: "Which?" });
    event("question.request", { request_id: "q2", session_id: "zz", question: "And?" });
    expect(bridge.callsOf("NotifyUser")).toEqual([
      ["Orvello", "Which?"],
      ["Orvello", "And?"],
    ]);
  });
});

describe("diff follow-up", () => {
  const call = (session: string, id: string, name: string, args: unknown) =>
    event("tool.call", { session_id: session, turn_id: "t", tool_call_id: id, name, args });
  const result = (session: string, id: string, extra: object = {}) =>
    event("tool.result", { session_id: session, turn_id: "t", tool_call_id: id, status: "success", ...extra });
  const patch = "*** Begin Patch\n*** Update File: src/main.cc\n@@\n-a\n+b\n*** End Patch\n";

  it.each([
    ["write", { path: "README.md", content: "x" }, {}, "README.md"],
    ["edit", JSON.stringify({ path: "src/a.ts", old: "a", new: "b" }), {}, "src/a.ts"],
    ["apply_patch", { patch }, { affected_paths: ["", " lib/x.go "] }, "lib/x.go"],
    ["apply_patch", btoa(JSON.stringify({ patch })), {}, "src/main.cc"],
  ])("%s selects the changed file's diff and opens the inspector", (name, args, extra, path) => {
    call("a", "c1", name, args);
    result("a", "c1", extra);
    expect(useInspectorStore.getState().getGitDiffPath("a")).toBe(path);
    expect(useInspectorStore.getState().getView("a")).toMatchObject({ kind: "file", mode: "git-diff", relPath: path });
    expect(useLayoutStore.getState()).toMatchObject({ rightExpanded: true, rightCollapsed: false });
  });

  it("another session's change is only selected for that session", () => {
    call("b", "c1", "write", { path: "x.txt" });
    result("b", "c1");
    expect(useInspectorStore.getState().getGitDiffPath("b")).toBe("x.txt");
    expect(useLayoutStore.getState().rightExpanded).toBe(false);
  });

  it.each([
    ["a failed write", () => (call("a", "c1", "write", { path: "x" }), result("a", "c1", { status: "error" }))],
    ["a read", () => (call("a", "c1", "read", { path: "x" }), result("a", "c1"))],
    ["an unknown call", () => result("a", "c9")],
    ["unreadable arguments", () => (call("a", "c1", "write", "not json"), result("a", "c1"))],
  ])("%s selects nothing", (_name, run) => {
    run();
    expect(useInspectorStore.getState().getGitDiffPath("a")).toBeNull();
  });
});

describe("finish follow-up and titles", () => {
  it("notifies when a turn ends in the background", () => {
    focused = false;
    event("user.message", { session_id: "a", turn_id: "t", content: "hi" });
    event("assistant.done", { session_id: "a", turn_id: "t", content: "Done." });
    expect(bridge.callsOf("NotifyUser")).toEqual([["Fix the build", "Finished working"]]);
  });

  it("stays quiet while tools of the session still run", () => {
    focused = false;
    event("tool.call", { session_id: "a", turn_id: "t0", tool_call_id: "c", status: "running" });
    event("assistant.done", { session_id: "a", turn_id: "t1", content: "x" });
    expect(bridge.callsOf("NotifyUser")).toEqual([]);
  });

  it("a failing notification is ignored", async () => {
    focused = false;
    bridge.handlers.NotifyUser = () => {
      throw new Error("no notifications");
    };
    expect(() => event("assistant.done", { session_id: "a", turn_id: "t", content: "x" })).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });

  it.each([
    [{ session_id: "a", title: "Renamed" }, "Renamed"],
    [{ session_id: "a", title: "" }, "Fix the build"],
    [{ title: "No id" }, "Fix the build"],
    [null, "Fix the build"],
  ])("session title %j", (value, want) => {
    routeSessionTitle(value);
    expect(useSessionStore.getState().sessions[0]?.title).toBe(want);
  });

  it("values that are not events are ignored", () => {
    const before = useSessionStore.getState();
    for (const v of [null, "x", 1, [], { type: 3 }, { payload: {} }]) routeAgentEvent(v);
    expect(useSessionStore.getState()).toBe(before);
  });
});
