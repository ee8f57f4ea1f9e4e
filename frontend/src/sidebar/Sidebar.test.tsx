// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { useSessionStore, type SidebarSession } from "../stores/session";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { MORE_MENU_CLOSE_MS, Sidebar } from "./Sidebar";

const session = (id: string, title: string, lastActivity: string, workspace = "/w/proj"): SidebarSession => ({
  id,
  title,
  workspace,
  lastActivity,
});

let bridge: FakeBridge;

function setup(sessions: SidebarSession[], deleteSession: (id: string) => unknown = () => undefined) {
  bridge = installFakeBridge({ DeleteSession: deleteSession as never });
  const store = useSessionStore.getState();
  store.setSessions(sessions);
  for (const s of sessions) store.ensureSession(s.id);
  store.setActiveSession(sessions[0]?.id ?? null);
  const handlers = { onNewSession: vi.fn(), onSearch: vi.fn(), onSettings: vi.fn(), onUpdate: vi.fn() };
  render(<Sidebar {...handlers} />);
  return handlers;
}

const rowOf = (title: string) =>
  [...document.querySelectorAll<HTMLElement>(".session-row")].find((r) => r.title === title)!;

const rowTitles = () =>
  [...document.querySelectorAll(".session-row .session-title")].map((e) => e.textContent);

beforeEach(() => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Sidebar", () => {
  it("shows the empty text without sessions and runs the head buttons", () => {
    const h = setup([]);
    expect(screen.getByText("No sessions yet. Use New chat in the header.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    expect(h.onNewSession).toHaveBeenCalledTimes(1);
    expect(h.onSearch).toHaveBeenCalledTimes(1);
  });

  it("activates with Ctrl+digit in display order; Ctrl+3 with two sessions does nothing", () => {
    setup([
      session("old", "Older", "2026-01-01T00:00:00Z"),
      session("new", "Newer", "2026-01-02T00:00:00Z"),
    ]);
    expect(rowTitles()).toEqual(["Newer", "Older"]);
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(useSessionStore.getState().activeSessionID).toBe("old");
    const e = new KeyboardEvent("keydown", { key: "3", ctrlKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(e);
    });
    expect(e.defaultPrevented).toBe(false);
    expect(useSessionStore.getState().activeSessionID).toBe("old");
    fireEvent.keyDown(window, { key: "1", metaKey: true });
    expect(useSessionStore.getState().activeSessionID).toBe("new");
  });

  it("labels a session waiting on both prompts with approval", () => {
    setup([session("a", "A", "2026-01-01T00:00:00Z"), session("b", "B", "2026-01-01T00:00:00Z")]);
    act(() => {
      useQuestionQueue.getState().enqueue({ request_id: "q1", session_id: "a", question: "?" });
      usePermissionQueue.getState().enqueue({ request_id: "p1", session_id: "a", tool_name: "write" });
      useQuestionQueue.getState().enqueue({ request_id: "q2", session_id: "b", question: "?" });
    });
    const row = (title: string) => rowOf(title);
    expect(within(row("A")).getByText("approval")).toBeTruthy();
    expect(within(row("A")).queryByText("question")).toBeNull();
    expect(within(row("B")).getByText("question")).toBeTruthy();
    expect(within(row("A")).getByRole("img", { name: "needs your input" })).toBeTruthy();
  });

  it("deletes one session after confirmation", async () => {
    setup([session("a", "First", "2026-01-02T00:00:00Z"), session("b", "", "2026-01-01T00:00:00Z")]);
    fireEvent.click(within(rowOf("")).getByRole("button", { name: "Delete session" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText('Delete "this session"? Chat history cannot be recovered.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("DeleteSession")).toEqual([["b"]]);
    expect(useSessionStore.getState().sessions.map((s) => s.id)).toEqual(["a"]);
  });

  it("removes a workspace one session at a time and stops at the first failure", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    setup(
      [
        session("s1", "One", "2026-01-03T00:00:00Z"),
        session("s2", "Two", "2026-01-02T00:00:00Z"),
        session("s3", "Three", "2026-01-01T00:00:00Z"),
        session("x", "Other", "2026-01-01T00:00:00Z", "/w/other"),
      ],
      async (id: string) => {
        if (id === "s1") await gate;
        if (id === "s2") throw new Error("session s2 is busy");
      },
    );
    fireEvent.click(screen.getByRole("button", { name: "Remove workspace proj" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain(
      'Remove "proj" from the sidebar? This deletes 3 Orvello sessions under this workspace, but does not delete the project folder on disk.',
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    // While it runs: both buttons disabled, the dialog stays on Escape, other deletes are off.
    const busyButton = await within(dialog).findByRole("button", { name: "Deleting…" });
    expect((busyButton as HTMLButtonElement).disabled).toBe(true);
    expect((within(dialog).getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(
      (screen.getByRole("button", { name: "Remove workspace other", hidden: true }) as HTMLButtonElement).disabled,
    ).toBe(true);
    await act(async () => release());
    await within(dialog).findByRole("alert");
    expect(within(dialog).getByRole("alert").textContent).toBe("session s2 is busy");
    expect(bridge.callsOf("DeleteSession")).toEqual([["s1"], ["s2"]]);
    expect(useSessionStore.getState().sessions.map((s) => s.id)).toEqual(["s2", "s3", "x"]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // Opening again shows no stale error and counts the sessions left.
    fireEvent.click(screen.getByRole("button", { name: "Remove workspace proj" }));
    const again = await screen.findByRole("dialog");
    expect(within(again).queryByRole("alert")).toBeNull();
    expect(again.textContent).toContain("This deletes 2 Orvello sessions");
  });

  it("opens More on pointer and closes it 140 ms after the pointer leaves", () => {
    vi.useFakeTimers();
    const h = setup([]);
    const more = screen.getByRole("button", { name: "More" });
    fireEvent.pointerEnter(more.parentElement!);
    expect(screen.getByRole("menuitem", { name: "Settings" })).toBeTruthy();
    fireEvent.pointerLeave(more.parentElement!);
    act(() => vi.advanceTimersByTime(MORE_MENU_CLOSE_MS - 1));
    expect(screen.queryByRole("menu")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(more);
    fireEvent.click(screen.getByRole("menuitem", { name: "Settings" }));
    expect(h.onSettings).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
