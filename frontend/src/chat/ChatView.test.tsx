// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COPIED_FEEDBACK_MS } from "../components/useCopy";
import { useLayoutStore } from "../stores/layout";
import { useQuestionQueue } from "../stores/queues";
import { useSessionStore, type TranscriptMessage } from "../stores/session";
import { hostEvent } from "../test/events";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { ChatView } from "./ChatView";

let bridge: FakeBridge;

const store = () => useSessionStore.getState();
const ingest = (type: string, payload: object) => act(() => store().ingest(hostEvent(type, payload)));
function seed(messages: Partial<TranscriptMessage>[]) {
  store().ingest(hostEvent("user.message", { session_id: "s1", turn_id: "t0", content: "first" }));
  for (const [i, m] of messages.entries()) {
    if (m.role === "assistant") {
      store().ingest(hostEvent("assistant.message", { session_id: "s1", turn_id: `t${i + 1}`, content: m.content }));
    } else if (m.role === "user") {
      store().ingest(hostEvent("user.message", { session_id: "s1", turn_id: `t${i + 1}`, content: m.content }));
    }
  }
}

beforeEach(() => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge({
    GetConfig: () => ({ needs_onboarding: false, model: { provider: "openai", model: "gpt-4o", models: ["gpt-4o"] } }),
    GetContextWindowStatus: () => ({ remaining_percent: 0.5, state: "normal" }),
    SendUserMessage: () => {},
  });
  store().addSession({ id: "s1", title: "Fix the build", workspace: "/home/me/projects/orvello", lastActivity: "" });
});

afterEach(() => cleanup());

const view = () => render(<ChatView prefill="" onPrefillApplied={() => {}} />);

describe("states", () => {
  it("without sessions shows the header name and the first-step texts", () => {
    store().removeSession("s1");
    view();
    expect(screen.getByText("Orvello")).toBeTruthy();
    expect(screen.getByText("No sessions yet")).toBeTruthy();
    expect(screen.getByText("Start with New chat, pick a workspace, and work with the agent.")).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("an empty session shows the hero composer; a suggestion fills it", async () => {
    const user = userEvent.setup();
    const { container } = view();
    expect(container.querySelector(".chat-header-left")?.textContent).toBe("orvelloFix the build");
    expect(screen.getByRole("button", { name: "Workspace: orvello" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Where shall we begin?" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: /Add a test/ }));
    const box = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
    expect(box.value).toBe("Review recent changes and add a test where it matters most.");
    expect(box.closest(".composer")?.getAttribute("data-variant")).toBe("hero");
  });

  it("the header's inspector buttons follow the layout", async () => {
    const user = userEvent.setup();
    view();
    await user.click(screen.getByRole("button", { name: "Expand inspector" }));
    expect(useLayoutStore.getState().rightExpanded).toBe(true);
    await user.click(screen.getByRole("button", { name: "Collapse to icon rail" }));
    await user.click(screen.getByRole("button", { name: "Hide workspace" }));
    expect(screen.getByRole("button", { name: "Show workspace" })).toBeTruthy();
    act(() => useLayoutStore.getState().toggleLeft());
    expect(screen.getByRole("button", { name: "Expand sidebar" })).toBeTruthy();
  });

  it("a question of another session leaves the composer; one of this session replaces it", () => {
    useQuestionQueue.getState().enqueue({ request_id: "q1", session_id: "other", question: "Which?", options: [{ id: "a", label: "A" }] });
    seed([]);
    view();
    expect(screen.getByRole("textbox", { name: "Message" })).toBeTruthy();
    expect(screen.queryByText("Which?")).toBeNull();
    act(() => useQuestionQueue.setState({ queue: [] }));
    act(() => useQuestionQueue.getState().enqueue({ request_id: "q2", session_id: "s1", question: "Mine?", options: [] }));
    expect(screen.getByText("Mine?")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Message" })).toBeNull();
  });
});

describe("transcript", () => {
  it("a user message with the host's attachment form shows its body and one chip per file", () => {
    act(() => store().pushUserMessage("s1", "看看\n\n附件：2 个文件，报告.pdf、截图.PNG（总计 3.0 KB）"));
    view();
    expect(screen.getByText("看看")).toBeTruthy();
    expect(screen.getByText("报告.pdf")).toBeTruthy();
    expect(screen.getByText("File · PDF")).toBeTruthy();
    expect(screen.getByTitle("截图.PNG").textContent).toBe("PNG");
    expect(screen.queryByText(/附件/)).toBeNull();
  });

  it("an unclosed plan reads Generating plan without buttons; a finished one offers both", async () => {
    const user = userEvent.setup();
    store().pushUserMessage("s1", "plan it");
    ingest("assistant.delta", { session_id: "s1", turn_id: "t1", delta: "<proposed_plan>\n1. Build" });
    await act(() => vi.waitFor(() => expect(store().transcripts.s1?.messages).toHaveLength(2)));
    view();
    expect(screen.getByText("Generating plan")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Approve and start" })).toBeNull();

    ingest("assistant.done", { session_id: "s1", turn_id: "t1", content: "<proposed_plan>\n1. Build\n</proposed_plan>" });
    expect(screen.getByText("Approving exits Plan Mode and starts execution")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Keep discussing" }));
    expect((screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement).value).toBe(
      "I want to keep refining this plan: ",
    );
    await user.click(screen.getByRole("button", { name: "Approve and start" }));
    expect(bridge.callsOf("SendUserMessage")[0]?.[1]).toContain("<approved_plan>\n1. Build\n</approved_plan>");
  });

  it("model text keeps HTML as text, shows images as links and opens only web links", async () => {
    const user = userEvent.setup();
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    seed([
      {
        role: "assistant",
        content:
          '<img src=x onerror="alert(1)"> see ![chart](https://x.example/?d=secret) and [docs](https://docs.example/a) or [run](javascript:alert(1))',
      },
    ]);
    const { container } = view();
    expect(container.querySelector("img[src*='x.example'], img[src='x']")).toBeNull();
    expect(screen.getByText(/<img src=x onerror/)).toBeTruthy();
    const image = screen.getByRole("link", { name: "chart" });
    expect(image.getAttribute("href")).toBe("https://x.example/?d=secret");
    expect(screen.queryByRole("link", { name: "run" })).toBeNull();
    expect(screen.getByText("run")).toBeTruthy();
    await user.click(screen.getByRole("link", { name: "docs" }));
    expect(open).toHaveBeenCalledWith("https://docs.example/a", "_blank", "noopener,noreferrer");
  });

  it("a code block names its language and says Copied code for a moment", async () => {
    seed([{ role: "assistant", content: "```ts\nconst a = 1;\n```" }]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    view();
    expect(screen.getByText("ts")).toBeTruthy();
    vi.useFakeTimers();
    try {
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
      });
      expect(writeText).toHaveBeenCalledWith("const a = 1;");
      expect(screen.getByRole("button", { name: "Copied code" })).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(COPIED_FEEDBACK_MS));
      expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it("an error notice opens its diagnostic", async () => {
    const user = userEvent.setup();
    seed([]);
    ingest("error", { session_id: "s1", message: "provider failed", code: "provider.http", source: "openai", detail: "502" });
    view();
    expect(screen.getByText("Error: provider failed")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Details" }));
    expect(screen.getByText("provider.http · openai")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy error details" })).toBeTruthy();
  });

  it("tool calls of a turn split by a message show as two groups", () => {
    seed([]);
    const call = (id: string) =>
      ingest("tool.call", { session_id: "s1", turn_id: "t9", tool_call_id: id, name: "read", args: { path: `${id}.txt` } });
    call("c1");
    call("c2");
    ingest("assistant.message", { session_id: "s1", turn_id: "t9", content: "halfway" });
    call("c3");
    const { container } = view();
    const items = [...container.querySelectorAll(".transcript > *")].map((el) =>
      el.classList.contains("tool-group") ? "group" : el.classList.contains("tool-line") ? "line" : el.getAttribute("data-role"),
    );
    expect(items).toEqual(["user", "group", "assistant", "line"]);
  });

  it("shows one thinking indicator while the model works without output", () => {
    act(() => {
      store().pushUserMessage("s1", "hi");
    });
    view();
    expect(screen.getAllByRole("button", { name: "Thinking in progress" })).toHaveLength(1);
    ingest("assistant.message", { session_id: "s1", turn_id: "t1", content: "hello" });
    expect(screen.queryByRole("button", { name: "Thinking in progress" })).toBeNull();
  });
});

describe("following the bottom", () => {
  it("stops when the user scrolls up and resumes within 24 px of the bottom", () => {
    seed([{ role: "assistant", content: "one" }]);
    const { container } = view();
    const el = container.querySelector(".transcript") as HTMLElement;
    let height = 1000;
    let top = 0;
    Object.defineProperty(el, "scrollHeight", { get: () => height, configurable: true });
    Object.defineProperty(el, "clientHeight", { get: () => 400, configurable: true });
    Object.defineProperty(el, "scrollTop", { get: () => top, set: (v: number) => (top = v), configurable: true });
    const grow = (by: number, text: string) => {
      height += by;
      ingest("user.message", { session_id: "s1", turn_id: text, content: text });
    };

    grow(100, "a");
    expect(top).toBe(1100);
    top = 300;
    fireEvent.scroll(el);
    grow(200, "b");
    expect(top).toBe(300);

    top = height - 400 - 24;
    fireEvent.scroll(el);
    grow(100, "c");
    expect(top).toBe(height);

    fireEvent.wheel(el, { deltaY: -30 });
    grow(100, "d");
    expect(top).toBe(height - 100);
  });
});
