// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Handlers } from "../test/fakeBridge";
import { installFakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";

const KEY = "orvello-desktop-layout";

// The shell with a stored layout, loaded fresh so the layout store reads local storage.
async function renderShell(stored: object | null) {
  localStorage.clear();
  if (stored) localStorage.setItem(KEY, JSON.stringify(stored));
  vi.resetModules();
  const { installFakeBridge: install } = await import("../test/fakeBridge");
  install({
    GetConfig: () => ({ needs_onboarding: false }),
    ListSessions: () => [
      { id: "s1", title: "One", workspace: "/w/p", last_activity: "2026-01-01T00:00:00Z", message_count: 0 },
    ],
    StartupStatus: () => ({ phase: "ready", ready: true }),
    LoadSession: () => [],
  } as Handlers);
  const { App } = await import("../app/App");
  const { useLayoutStore } = await import("../stores/layout");
  const view = render(<App />);
  await screen.findByRole("button", { name: "New chat" });
  await vi.waitFor(() => expect(view.container.querySelector(".chat-slot")).not.toBeNull());
  const inspector = () => view.container.querySelector<HTMLElement>(".inspector-column")!;
  return { view, useLayoutStore, inspector };
}

beforeEach(() => {
  resetStores();
  installFakeBridge({});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => cleanup());

describe("layout", () => {
  it("clamps a stored width of 900 to 720 and a drag far to the right to 280, stored at once", async () => {
    const { inspector } = await renderShell({ rightExpanded: true, rightWidth: 900 });
    expect(inspector().style.width).toBe("720px");
    const handle = screen.getByRole("separator", { name: "Resize sidebar" });
    fireEvent.pointerDown(handle, { clientX: 600, pointerId: 1 });
    expect(document.body.classList.contains("resizing-columns")).toBe(true);
    fireEvent.pointerMove(handle, { clientX: 650, pointerId: 1 });
    expect(JSON.parse(localStorage.getItem(KEY)!).rightWidth).toBe(670);
    fireEvent.pointerMove(handle, { clientX: 5000, pointerId: 1 });
    fireEvent.pointerUp(handle, { clientX: 5000, pointerId: 1 });
    expect(inspector().style.width).toBe("280px");
    expect(JSON.parse(localStorage.getItem(KEY)!).rightWidth).toBe(280);
    expect(document.body.classList.contains("resizing-columns")).toBe(false);
  });

  it("hiding the workspace with the panel open, then showing it, gives the toolbar without the panel", async () => {
    const { inspector, useLayoutStore } = await renderShell({ rightExpanded: true });
    expect(screen.getByRole("toolbar", { name: "Workspace toolbar" })).toBeTruthy();
    expect(inspector().style.width).toBe("360px");
    act(() => useLayoutStore.getState().toggleRight());
    expect(screen.queryByRole("toolbar", { name: "Workspace toolbar" })).toBeNull();
    expect(inspector().style.width).toBe("0px");
    fireEvent.click(screen.getByRole("button", { name: "Show workspace" }));
    expect(screen.getByRole("toolbar", { name: "Workspace toolbar" })).toBeTruthy();
    expect(inspector().style.width).toBe("0px");
    expect(screen.queryByRole("separator", { name: "Resize sidebar" })).toBeNull();
  });

  it("a toolbar item opens the panel on its tab and marks itself active", async () => {
    const { useLayoutStore } = await renderShell(null);
    const diff = screen.getByRole("button", { name: "Diff" });
    expect(diff.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(diff);
    expect(useLayoutStore.getState().rightExpanded).toBe(true);
    expect(screen.getByRole("button", { name: "Diff" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "Files" }).getAttribute("aria-pressed")).toBe("false");
  });

  it("collapsing the sidebar hides it from pointer and assistive technology; the header expands it", async () => {
    const { view } = await renderShell(null);
    fireEvent.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    const column = view.container.querySelector<HTMLElement>(".sidebar-column")!;
    expect(column.style.width).toBe("0px");
    expect(column.getAttribute("aria-hidden")).toBe("true");
    expect(column.hasAttribute("inert")).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Expand sidebar" })));
    expect(column.style.width).toBe("272px");
    expect(column.hasAttribute("inert")).toBe(false);
  });
});
