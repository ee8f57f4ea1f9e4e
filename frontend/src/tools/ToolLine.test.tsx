// @vitest-environment jsdom
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import type { ToolEntry } from "../stores/session";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { ToolGroup, ToolLine } from "./ToolLine";

const tool = (id: string, name: string, status: string, extra: Partial<ToolEntry> = {}): ToolEntry => ({
  toolCallId: id,
  turnId: "t1",
  name,
  status,
  ...extra,
});

let bridge: FakeBridge;

beforeEach(() => {
  resetStores();
  bridge = installFakeBridge({
    ReadWorkspaceFile: (_sid: string, path: string) => {
      if (path === "notes.md") return "alpha\nbeta\n";
      throw new Error("not found");
    },
  });
});

afterEach(() => cleanup());

describe("ToolGroup", () => {
  it("with a running and a failed call starts open, shows Running… and lines without verbs", () => {
    render(
      <ToolGroup
        sessionId="s1"
        tools={[
          tool("c1", "bash", "running", { args: { command: "make" } }),
          tool("c2", "read", "error", { args: { path: "a.txt" }, result: "open a.txt: denied", durationMs: 40 }),
        ]}
      />,
    );
    const head = screen.getByRole("button", { name: /Ran 1 command · Read 1 file/ });
    expect(head.getAttribute("aria-expanded")).toBe("true");
    expect(within(head).getByText("Running…")).toBeTruthy();
    expect(screen.queryByText("run")).toBeNull();
    expect(screen.getByText("make")).toBeTruthy();
    // The failed line starts open with its output in the danger tone.
    expect(screen.getByText("open a.txt: denied").closest("pre")?.getAttribute("data-tone")).toBe("danger");
  });

  it("closes by itself once every call succeeded, sums durations, and keeps the user's choice", async () => {
    const user = userEvent.setup();
    const running = [tool("c1", "grep", "running"), tool("c2", "ls", "pending")];
    const done = [
      tool("c1", "grep", "success", { durationMs: 1000 }),
      tool("c2", "ls", "success", { durationMs: 234 }),
    ];
    const { rerender } = render(<ToolGroup sessionId="s1" tools={running} />);
    const head = () => screen.getByRole("button", { name: /Explored the codebase/ });
    expect(head().getAttribute("aria-expanded")).toBe("true");
    rerender(<ToolGroup sessionId="s1" tools={done} />);
    expect(head().getAttribute("aria-expanded")).toBe("false");
    expect(head().textContent).toContain("1.2s");
    await user.click(head());
    rerender(<ToolGroup sessionId="s1" tools={running} />);
    rerender(<ToolGroup sessionId="s1" tools={done} />);
    expect(head().getAttribute("aria-expanded")).toBe("true");
  });
});

describe("ToolLine", () => {
  it("shows verb, description, display name and duration; opens with Enter", async () => {
    const user = userEvent.setup();
    render(
      <ToolLine
        sessionId="s1"
        tool={tool("c1", "mcp_github_list_issues", "success", {
          args: { repo: "x" },
          result: "see https://example.com/issues?q=1) for more",
          durationMs: 83_000,
        })}
      />,
    );
    const row = screen.getByRole("button");
    expect(row.textContent).toBe("mcpGITHUB · list issuesGITHUB · list issues · 83s");
    row.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByText("Input")).toBeTruthy();
    const link = screen.getByRole("link", { name: "https://example.com/issues?q=1" });
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await user.click(link);
    expect(open).toHaveBeenCalledWith("https://example.com/issues?q=1", "_blank", "noopener,noreferrer");
  });

  it("a call with nothing to show cannot be opened", () => {
    render(<ToolLine sessionId="s1" tool={tool("c1", "git_status", "pending", { args: "" })} />);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("a write opens onto its diff against the file on disk, and Open in review shows it there", async () => {
    const user = userEvent.setup();
    render(
      <ToolLine
        sessionId="s1"
        tool={tool("c1", "write", "success", { args: { path: "notes.md", content: "alpha\ngamma\n" } })}
      />,
    );
    let release = () => {};
    bridge.handlers.ReadWorkspaceFile = () => new Promise<string>((r) => (release = () => r("alpha\nbeta\n")));
    await user.click(screen.getByRole("button", { name: /Write notes.md/ }));
    expect(screen.getByText("Loading…")).toBeTruthy();
    release();
    await screen.findByText("gamma");
    expect(screen.getByText("beta")).toBeTruthy();
    expect(bridge.callsOf("ReadWorkspaceFile")).toEqual([["s1", "notes.md"]]);
    await user.click(screen.getByRole("button", { name: "Open in review" }));
    expect(useInspectorStore.getState().getGitDiffPath("s1")).toBe("notes.md");
    expect(useInspectorStore.getState().getContextTab("s1")).toBe("changes");
    expect(useLayoutStore.getState()).toMatchObject({ rightCollapsed: false, rightExpanded: true });
  });

  it("an edit whose file cannot be read previews against an empty file", async () => {
    const user = userEvent.setup();
    render(
      <ToolLine sessionId="s1" tool={tool("c1", "edit", "success", { args: { path: "gone.md", old: "a", new: "b" } })} />,
    );
    await user.click(screen.getByRole("button", { name: /Edit gone.md/ }));
    await screen.findByText("gone.md");
    expect(screen.queryByText("Input")).toBeNull();
  });

  it("a failed write shows its input and error instead of a preview", () => {
    render(
      <ToolLine
        sessionId="s1"
        tool={tool("c1", "write", "error", {
          args: { path: "a.txt", content: "xyz" },
          result: '{"ok":false,"error":{"code":"tool.invalid_args"}}',
          diagnostic: { code: "tool.invalid_args", source: "tools" },
        })}
      />,
    );
    expect(screen.getByText("path: a.txt content: 3 characters", { normalizer: (s) => s.replace(/\s+/g, " ") })).toBeTruthy();
    expect(screen.getByText("tool.invalid_args: tool failed")).toBeTruthy();
    expect(screen.getByText("Diagnostic")).toBeTruthy();
    expect(bridge.callsOf("ReadWorkspaceFile")).toEqual([]);
  });
});
