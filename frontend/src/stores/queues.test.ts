import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { usePermissionQueue, useQuestionQueue } from "./queues";

let bridge: FakeBridge;
let answers: Array<() => void | Promise<void>>;
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetStores();
  answers = [];
  const next = () => (answers.shift() ?? (() => {}))();
  bridge = installFakeBridge({ ConfirmPermission: next, RespondQuestion: next });
});

const ids = () => usePermissionQueue.getState().queue.map((r) => r.request_id);

describe("PermissionQueue", () => {
  it.each([
    { allow: true, scope: "session", sent: "session" },
    { allow: false, scope: "session", sent: "once" },
    { allow: undefined, scope: "session", sent: "once" },
    { allow: false, scope: "once", sent: "once" },
  ] as const)("allow_session $allow with scope $scope sends $sent", async ({ allow, scope, sent }) => {
    usePermissionQueue.getState().enqueue({ request_id: "r1", session_id: "s", allow_session: allow });
    usePermissionQueue.getState().resolve(true, scope);
    await flush();
    expect(bridge.callsOf("ConfirmPermission")).toEqual([["r1", true, sent]]);
    expect(ids()).toEqual([]);
  });

  it("keeps a rejected answer at the head with its error, and retries it", async () => {
    const q = usePermissionQueue.getState();
    q.enqueue({ request_id: "r1", session_id: "s" });
    q.enqueue({ request_id: "r2", session_id: "s" });
    answers.push(() => {
      throw new Error("permission reply channel full");
    });
    q.resolve(false, "once");
    expect(usePermissionQueue.getState().resolving).toBe(true);
    q.resolve(true, "once"); // ignored while the first answer is on its way
    await flush();
    expect(usePermissionQueue.getState()).toMatchObject({
      resolving: false,
      failedId: "r1",
      failedError: "permission reply channel full",
    });
    expect(ids()).toEqual(["r1", "r2"]);

    usePermissionQueue.getState().retry();
    await flush();
    expect(bridge.callsOf("ConfirmPermission")).toEqual([
      ["r1", false, "once"],
      ["r1", false, "once"],
    ]);
    expect(ids()).toEqual(["r2"]);
    expect(usePermissionQueue.getState().failedId).toBeNull();
  });

  it("drops the head when the host no longer holds it", async () => {
    usePermissionQueue.getState().enqueue({ request_id: "gone", session_id: "s" });
    usePermissionQueue.getState().enqueue({ request_id: "next", session_id: "s" });
    answers.push(() => {
      throw new Error('permission request "gone" not pending');
    });
    usePermissionQueue.getState().resolve(true, "once");
    await flush();
    expect(ids()).toEqual(["next"]);
    expect(usePermissionQueue.getState().failedError).toBeNull();
  });

  it("ignores a request without an id", () => {
    usePermissionQueue.getState().enqueue({ session_id: "s", tool_name: "bash" });
    expect(ids()).toEqual([]);
  });

  it("removes the answered request even when others left the queue meanwhile", async () => {
    let release!: () => void;
    answers.push(() => new Promise<void>((r) => (release = r)));
    const q = usePermissionQueue.getState();
    q.enqueue({ request_id: "a", session_id: "s1", turn_id: "t" });
    q.enqueue({ request_id: "b", session_id: "s2", turn_id: "t" });
    q.resolve(true, "once");
    usePermissionQueue.getState().dropSession("s1");
    release();
    await flush();
    expect(ids()).toEqual(["b"]);
  });
});

describe("QuestionQueue", () => {
  it("answers the head with the response", async () => {
    useQuestionQueue.getState().enqueue({ request_id: "q1", session_id: "s", question: "Which?" });
    useQuestionQueue.getState().resolve({ selected_option_id: "a", skipped: false });
    await flush();
    expect(bridge.callsOf("RespondQuestion")).toEqual([
      ["q1", { selected_option_id: "a", skipped: false }],
    ]);
    expect(useQuestionQueue.getState().queue).toEqual([]);
  });
});
