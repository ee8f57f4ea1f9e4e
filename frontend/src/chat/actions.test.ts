import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LocalFileAttachment } from "../api/types";
import { useSessionStore } from "../stores/session";
import { useToastStore } from "../stores/toast";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { approvePlan, displayText, stopTurn, submitMessage } from "./actions";

let bridge: FakeBridge;
let mode: string;

const file = (name: string, size: number): LocalFileAttachment => ({
  name,
  path: `/tmp/${name}`,
  size,
  mime_type: "text/plain",
  content: "x",
  encoding: "utf-8",
  confirmed: true,
  supported: true,
});
const transcript = () => useSessionStore.getState().transcripts.s1!;
const contents = () => transcript().messages.map((m) => [m.role, m.content, m.failed ?? false]);

beforeEach(() => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
  mode = "code";
  bridge = installFakeBridge({
    SendUserMessage: () => {},
    SendUserMessageWithAttachments: () => {},
    RunSlashCommand: (_sid: string, text: string) => ({ output: `ran ${text}\n`, close_session: false, submitted_message: "" }),
    TogglePlanMode: () => mode,
    CancelCurrentTurn: () => {},
  });
  useSessionStore.getState().addSession({ id: "s1", title: "", workspace: "/w", lastActivity: "" });
  useSessionStore.getState().addSession({ id: "s2", title: "", workspace: "/w", lastActivity: "" });
  useSessionStore.getState().setActiveSession("s1");
});

describe("sending", () => {
  it("a message is shown at once and sent with its client id", async () => {
    await submitMessage("s1", "hello", []);
    const [m] = transcript().messages;
    expect(bridge.callsOf("SendUserMessage")).toEqual([["s1", "hello", m?.clientMessageId]]);
    expect(useSessionStore.getState().turnPhases.s1).toBe("thinking");
  });

  it("attachments are listed in the shown text but not in the sent one", async () => {
    const files = [file("a.txt", 1000), file("b.png", 2048)];
    await submitMessage("s1", "look", files);
    expect(contents()).toEqual([["user", "look\n\nAttachments: 2 file(s), a.txt, b.png (total 3.0 KB)", false]]);
    const [[sid, text, , sent]] = bridge.callsOf("SendUserMessageWithAttachments") as [[string, string, string, LocalFileAttachment[]]];
    expect([sid, text, sent.map((a) => a.name)]).toEqual(["s1", "look", ["a.txt", "b.png"]]);
  });

  it.each([
    [10, "10 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
  ])("a total of %d bytes reads %s", (size, want) => {
    expect(displayText("x", [file("a", size)])).toContain(`(total ${want})`);
  });

  it("a rejected send marks the message failed and raises the toast", async () => {
    bridge.handlers.SendUserMessage = () => {
      throw new Error("desktop is not ready");
    };
    await submitMessage("s1", "hello", []);
    expect(contents()).toEqual([
      ["user", "hello", true],
      ["system", "Error: desktop is not ready", false],
    ]);
    expect(useToastStore.getState().toasts).toMatchObject([
      { variant: "error", title: "Failed to send message", message: "desktop is not ready" },
    ]);
    expect(useSessionStore.getState().turnPhases.s1).toBeUndefined();
  });

  it("nothing happens without a session", async () => {
    await submitMessage(null, "hello", []);
    expect(bridge.calls).toEqual([]);
  });
});

describe("plan mode", () => {
  it("a session in plan mode sends only after the host answered code", async () => {
    useSessionStore.getState().setSessionMode("s1", "plan");
    await submitMessage("s1", "go", []);
    expect(bridge.calls.map((c) => c.method)).toEqual(["TogglePlanMode", "SendUserMessage"]);
    expect(useSessionStore.getState().sessionModes.s1).toBe("code");
  });

  it("a session that stays in plan mode sends nothing and fails the message", async () => {
    useSessionStore.getState().setSessionMode("s1", "plan");
    mode = "plan";
    await submitMessage("s1", "go", []);
    expect(bridge.callsOf("SendUserMessage")).toEqual([]);
    expect(contents()).toEqual([
      ["user", "go", true],
      ["system", "Error: Could not leave Plan mode.", false],
    ]);
  });

  it("approving a plan leaves plan mode and sends the plan", async () => {
    useSessionStore.getState().setSessionMode("s1", "plan");
    await approvePlan("s1", "1. a\n2. b");
    expect(contents()).toEqual([["user", "Approved the plan. Start implementing.", false]]);
    expect(bridge.callsOf("SendUserMessage")[0]?.[1]).toBe(
      "Implement the approved plan.\n\n<approved_plan>\n1. a\n2. b\n</approved_plan>",
    );
  });

  it("an approval whose mode change fails shows the error as a notice", async () => {
    useSessionStore.getState().setSessionMode("s1", "plan");
    bridge.handlers.TogglePlanMode = () => {
      throw new Error('session "s1" not found');
    };
    await approvePlan("s1", "x");
    expect(contents()).toEqual([["system", 'session "s1" not found', false]]);
    expect(bridge.callsOf("SendUserMessage")).toEqual([]);
  });
});

describe("slash commands", () => {
  it.each(["/plan", "/PLAN foo", "/Plan\tnow"])("%j never reaches the host", async (text) => {
    await submitMessage("s1", text, []);
    expect(bridge.calls).toEqual([]);
    expect(contents()).toEqual([["system", "Plan mode is disabled in the desktop app for now.", false]]);
  });

  it("a command runs on the host and its output is a notice", async () => {
    await submitMessage("s1", "/planner x", []);
    expect(bridge.callsOf("RunSlashCommand")).toEqual([["s1", "/planner x"]]);
    expect(contents()).toEqual([["system", "ran /planner x", false]]);
  });

  it("a command with an attachment is an ordinary message", async () => {
    await submitMessage("s1", "/help", [file("a.txt", 1)]);
    expect(bridge.callsOf("RunSlashCommand")).toEqual([]);
    expect(bridge.callsOf("SendUserMessageWithAttachments")).toHaveLength(1);
  });

  it("a submitted message is shown as the user's, and close_session moves to another session", async () => {
    bridge.handlers.RunSlashCommand = () => ({ output: "", close_session: true, submitted_message: "Review the diff" });
    await submitMessage("s1", "/review", []);
    expect(contents()).toEqual([["user", "Review the diff", false]]);
    expect(useSessionStore.getState().activeSessionID).toBe("s2");
  });

  it("a failing command shows its error", async () => {
    bridge.handlers.RunSlashCommand = () => {
      throw new Error("unknown command /nope");
    };
    await submitMessage("s1", "/nope", []);
    expect(contents()).toEqual([["system", "unknown command /nope", false]]);
  });
});

describe("stopping", () => {
  it("cancels on the host, then ends the turn; an error is a notice", async () => {
    useSessionStore.getState().pushUserMessage("s1", "hi");
    await stopTurn("s1");
    expect(bridge.callsOf("CancelCurrentTurn")).toEqual([["s1"]]);
    expect(useSessionStore.getState().turnPhases.s1).toBeUndefined();

    bridge.handlers.CancelCurrentTurn = () => {
      throw new Error("desktop is not ready");
    };
    await stopTurn("s1");
    expect(contents().at(-1)).toEqual(["system", "desktop is not ready", false]);
  });
});
