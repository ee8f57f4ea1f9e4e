// @vitest-environment jsdom
import * as Dialog from "@radix-ui/react-dialog";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PermissionPayload, QuestionPayload } from "../api/types";
import { ChatView } from "../chat/ChatView";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { useSessionStore } from "../stores/session";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";

let bridge: FakeBridge;

const permission = (id: string, extra: Partial<PermissionPayload> = {}): PermissionPayload => ({
  request_id: id,
  session_id: "s1",
  turn_id: "t1",
  tool_name: "bash",
  args: { command: "rm -rf build" },
  permission_class: "shell_write",
  allow_session: false,
  ...extra,
});
const question = (id: string, extra: Partial<QuestionPayload> = {}): QuestionPayload => ({
  request_id: id,
  session_id: "s1",
  question: "Which database?",
  options: [
    { id: "pg", label: "Postgres", description: "Runs as a service" },
    { id: "lite", label: "SQLite", recommended: true },
    { id: "none", label: "None" },
  ],
  allow_free_text: true,
  ...extra,
});

const ask = (p: PermissionPayload) => act(() => usePermissionQueue.getState().enqueue(p));
const askQuestion = (q: QuestionPayload) => act(() => useQuestionQueue.getState().enqueue(q));

function ModalOver() {
  return (
    <Dialog.Root open>
      <Dialog.Portal>
        <Dialog.Content aria-describedby={undefined}>
          <Dialog.Title>Settings</Dialog.Title>
          <button type="button">Inside</button>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

beforeEach(() => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge({
    GetConfig: () => ({ needs_onboarding: false }),
    GetContextWindowStatus: () => ({ remaining_percent: 1 }),
    ConfirmPermission: () => {},
    RespondQuestion: () => {},
    ReadWorkspaceFile: (_sid: string, path: string) => {
      if (path === "README.md") return "# Old title\n";
      throw new Error("not found");
    },
  });
  const store = useSessionStore.getState();
  store.addSession({ id: "s2", title: "Other work", workspace: "/w/other", lastActivity: "" });
  store.addSession({ id: "s1", title: "Mine", workspace: "/w/proj", lastActivity: "" });
  store.pushUserMessage("s1", "go");
});

afterEach(() => cleanup());

const view = () => render(<ChatView prefill="" onPrefillApplied={() => {}} />);
const confirmed = () => bridge.callsOf("ConfirmPermission");

describe("permission prompt", () => {
  it("lists the request, cuts long arguments, and shows the team member", async () => {
    view();
    await ask(
      permission("p1", {
        summary: "Delete the build folder",
        affected_paths: ["build/", "dist/"],
        args: { command: "x".repeat(3000) },
        team_context: { agent_id: "a1", agent_name: "Builder", agent_role: "coder", phase: "build", task_id: "task_1" },
      }),
    );
    expect(screen.getByText("Waiting for your approval")).toBeTruthy();
    expect(screen.getByText("shell_write")).toBeTruthy();
    expect(screen.getByText("Agent Team · Builder/coder · build · task_1")).toBeTruthy();
    expect(screen.getByText("Delete the build folder")).toBeTruthy();
    expect(screen.getByText("dist/")).toBeTruthy();
    const args = screen.getByText(/^\{"command":"x+/).textContent ?? "";
    expect(args).toHaveLength(2000);
    expect(args.endsWith("…")).toBe(true);
  });

  it("unreadable arguments are shown as they came", async () => {
    view();
    await ask(permission("p1", { args: "not json at all" }));
    expect(screen.getByText("not json at all")).toBeTruthy();
  });

  it("a write whose file exists previews the change instead of the arguments", async () => {
    view();
    await ask(permission("p1", { tool_name: "write", args: { path: "README.md", content: "# New title\n" } }));
    expect(await screen.findByText("# New title")).toBeTruthy();
    expect(screen.getByText("# Old title")).toBeTruthy();
    expect(screen.queryByText("Arguments")).toBeNull();
    expect(bridge.callsOf("ReadWorkspaceFile")).toEqual([["s1", "README.md"]]);
  });

  it("two requests are answered in turn; the second shows once the first succeeded", async () => {
    const user = userEvent.setup();
    let release = () => {};
    bridge.handlers.ConfirmPermission = () => new Promise<void>((r) => (release = r));
    view();
    await ask(permission("p1", { tool_name: "first_tool" }));
    await ask(permission("p2", { tool_name: "second_tool" }));
    await user.click(screen.getByRole("button", { name: /^Approve/ }));
    expect(screen.getByRole("button", { name: /^Approve/ }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByText("first_tool")).toBeTruthy();
    await act(async () => release());
    expect(await screen.findByText("second_tool")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: /^Deny/ }));
    await act(async () => release());
    expect(confirmed()).toEqual([
      ["p1", true, "once"],
      ["p2", false, "once"],
    ]);
    await waitFor(() => expect(screen.queryByText("Waiting for your approval")).toBeNull());
  });

  it("without session approval there is no such button and the key A does nothing", async () => {
    const user = userEvent.setup();
    view();
    await ask(permission("p1"));
    expect(screen.queryByRole("button", { name: /Allow all this session/ })).toBeNull();
    await user.keyboard("a");
    expect(confirmed()).toEqual([]);
  });

  it("A allows for the session, but not while typing in the composer", async () => {
    const user = userEvent.setup();
    view();
    await ask(permission("p1", { tool_name: "read", permission_class: "read_outside", allow_session: true }));
    const box = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    await user.type(box, "a");
    expect(box.value).toBe("a");
    expect(confirmed()).toEqual([]);
    box.blur();
    await user.keyboard("A");
    expect(confirmed()).toEqual([["p1", true, "session"]]);
  });

  it("Ctrl+Enter approves only outside text fields and dialogs; Escape denies only outside dialogs", async () => {
    const user = userEvent.setup();
    const { rerender } = view();
    await ask(permission("p1"));
    await user.click(screen.getByRole("textbox", { name: "Message" }));
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(confirmed()).toEqual([]);

    rerender(
      <>
        <ChatView prefill="" onPrefillApplied={() => {}} />
        <input aria-label="Notes" />
      </>,
    );
    await user.click(screen.getByRole("textbox", { name: "Notes" }));
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(confirmed()).toEqual([]);

    rerender(
      <>
        <ChatView prefill="" onPrefillApplied={() => {}} />
        <ModalOver />
      </>,
    );
    await user.keyboard("{Meta>}{Enter}{/Meta}");
    await user.keyboard("{Escape}");
    fireEvent.keyDown(document.body, { key: "Enter", ctrlKey: true });
    expect(confirmed()).toEqual([]);

    rerender(<ChatView prefill="" onPrefillApplied={() => {}} />);
    fireEvent.keyDown(document.body, { key: "Enter", metaKey: true });
    expect(confirmed()).toEqual([["p1", true, "once"]]);
  });

  it("a key already handled on the page, or composing text, answers nothing", async () => {
    view();
    await ask(permission("p1"));
    const handled = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    handled.preventDefault();
    document.body.dispatchEvent(handled);
    fireEvent.keyDown(document.body, { key: "Escape", isComposing: true });
    expect(confirmed()).toEqual([]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(confirmed()).toEqual([["p1", false, "once"]]);
  });

  it("a failed answer shows the error; Retry sends the same answer, Dismiss clears it", async () => {
    const user = userEvent.setup();
    bridge.handlers.ConfirmPermission = () => {
      throw new Error("reply already given");
    };
    view();
    await ask(permission("p1", { allow_session: true, permission_class: "read_outside" }));
    await user.click(screen.getByRole("button", { name: /Allow all this session/ }));
    expect(await screen.findByText("Approval failed: reply already given")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(confirmed()).toHaveLength(2));
    expect(confirmed()[1]).toEqual(["p1", true, "session"]);
    await user.click(await screen.findByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(/Approval failed/)).toBeNull();
    expect(screen.getByText("Waiting for your approval")).toBeTruthy();
  });

  it("a request of another session is shown with that session's title", async () => {
    view();
    await ask(permission("p1", { session_id: "s2" }));
    expect(screen.getByText("Other work")).toBeTruthy();
  });
});

describe("question prompt", () => {
  it("takes the composer's place with numbered options starting at the recommended one", async () => {
    const user = userEvent.setup();
    view();
    await askQuestion(question("q1", { team_context: { agent_name: "Planner", phase: "plan", task_id: "task_9" } }));
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
    expect(screen.getByText("Agent Team · Planner · plan")).toBeTruthy();
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["1.PostgresRuns as a service", "2.SQLite (Recommended)", "3.None"]);
    expect(options[1]?.getAttribute("aria-selected")).toBe("true");
    await user.keyboard("{ArrowDown}{ArrowDown}{ArrowUp}1");
    expect(screen.getAllByRole("option")[0]?.getAttribute("aria-selected")).toBe("true");
    await user.type(screen.getByPlaceholderText("Add any other thoughts…"), " with backups {Enter}");
    expect(bridge.callsOf("RespondQuestion")).toEqual([]);
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(bridge.callsOf("RespondQuestion")).toEqual([
      ["q1", { selected_option_id: "pg", selected_label: "Postgres", free_text: "with backups", skipped: false }],
    ]);
    expect(await screen.findByRole("textbox", { name: "Message" })).toBeTruthy();
  });

  it("Dismiss sends the free text with skipped", async () => {
    const user = userEvent.setup();
    view();
    await askQuestion(question("q1"));
    await user.type(screen.getByPlaceholderText("Add any other thoughts…"), "  not now ");
    await user.click(screen.getByRole("button", { name: /^Dismiss/ }));
    expect(bridge.callsOf("RespondQuestion")).toEqual([["q1", { skipped: true, free_text: "not now" }]]);
  });

  it("a failed answer shows nothing and the question stays", async () => {
    bridge.handlers.RespondQuestion = () => {
      throw new Error("desktop is not ready");
    };
    view();
    await askQuestion(question("q1", { allow_free_text: false }));
    fireEvent.keyDown(document.body, { key: "Enter" });
    await waitFor(() => expect(bridge.callsOf("RespondQuestion")).toHaveLength(1));
    expect(bridge.callsOf("RespondQuestion")[0]?.[1]).toMatchObject({ selected_option_id: "lite" });
    expect(screen.getByText("Which database?")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Escape denies the permission and dismisses the question together", async () => {
    view();
    await ask(permission("p1"));
    await askQuestion(question("q1"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(confirmed()).toEqual([["p1", false, "once"]]);
    expect(bridge.callsOf("RespondQuestion")).toEqual([["q1", { skipped: true, free_text: "" }]]);
  });
});
