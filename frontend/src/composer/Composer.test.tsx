// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandMetaView, ConfigView, LocalFileAttachment } from "../api/types";
import { useConfigStore } from "../stores/config";
import { useInspectorStore } from "../stores/inspector";
import { useSessionStore } from "../stores/session";
import { useToastStore } from "../stores/toast";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { Composer, type ComposerProps } from "./Composer";

const COMMANDS: CommandMetaView[] = [
  { name: "help", aliases: ["h"], args: "", desc: "Show commands" },
  { name: "clear", aliases: null, args: "", desc: "Clear the context" },
  { name: "brainstorm", aliases: null, args: "<request>", desc: "Explore ideas" },
  { name: "report", aliases: null, args: "<request>", desc: "Write a report" },
];

let bridge: FakeBridge;
let stored: Record<string, unknown>;

const hostConfig = () => ({
  needs_onboarding: false,
  model: { provider: "openai", model: "gpt-4o", models: ["gpt-4o", "gpt-4o-mini"], api_key: "***" },
  providers: {
    active_id: "openai",
    items: [
      { id: "openai", name: "OpenAI", enabled: true, models: [{ id: "gpt-4o", enabled: true }, { id: "gpt-4o-mini" }] },
      { id: "deepseek", enabled: true, models: [{ id: "deepseek-chat", enabled: true }] },
      { id: "google", enabled: false, models: [{ id: "gemini-2.5-pro", enabled: true }] },
    ],
  },
  tools: { workspace_root: "/home/me/default", permission_policy: "confirm_writes", confirm_writes: true },
});

const attachment = (name: string, extra: Partial<LocalFileAttachment> = {}): LocalFileAttachment => ({
  name,
  path: `/tmp/${name}`,
  size: 2048,
  mime_type: "text/plain",
  content: "",
  encoding: "",
  confirmed: false,
  supported: true,
  ...extra,
});

function setup(props: Partial<ComposerProps> = {}) {
  const onSubmit = vi.fn((_t: string, _a: LocalFileAttachment[]) => Promise.resolve());
  const onStop = vi.fn(() => Promise.resolve());
  const all: ComposerProps = {
    sessionId: "s1",
    workspaceLabel: "proj",
    prefill: "",
    onPrefillApplied: () => {},
    onSubmit,
    onStop,
    isStreaming: false,
    disabled: false,
    variant: "docked",
    ...props,
  };
  const utils = render(<Composer {...all} />);
  const box = screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
  return { ...utils, box, onSubmit, onStop, rerender: (p: Partial<ComposerProps>) => utils.rerender(<Composer {...all} {...p} />) };
}

beforeEach(() => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
  stored = hostConfig();
  bridge = installFakeBridge({
    GetConfig: () => stored,
    SaveConfig: (v: Record<string, unknown>) => {
      stored = v;
    },
    ListSlashCommands: () => COMMANDS,
    GetContextWindowStatus: () => ({ remaining_percent: 1.3, estimated: true, state: "normal", model: "gpt-4o" }),
    SelectLocalFileAttachment: () => [],
    PickDirectory: () => "",
    SetSessionWorkspace: () => {},
  });
  useSessionStore.getState().addSession({ id: "s1", title: "", workspace: "/old/proj", lastActivity: "" });
});

afterEach(() => cleanup());

const configLoaded = () => waitFor(() => expect(useConfigStore.getState().config).not.toBeNull());

describe("text entry and sending", () => {
  it("Enter sends the trimmed text, Shift+Enter breaks the line", async () => {
    const user = userEvent.setup();
    const { box, onSubmit } = setup();
    await user.type(box, "  hello{Shift>}{Enter}{/Shift}there ");
    expect(box.value).toBe("  hello\nthere ");
    await user.keyboard("{Enter}");
    expect(onSubmit).toHaveBeenCalledWith("hello\nthere", []);
    expect(box.value).toBe("");
  });

  it.each([
    ["isComposing", { isComposing: true }],
    ["key code 229", { keyCode: 229 }],
  ])("Enter during an input method composition (%s) never sends", (_name, init) => {
    const { box, onSubmit } = setup();
    fireEvent.change(box, { target: { value: "你好" } });
    fireEvent.keyDown(box, { key: "Enter", ...init });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(box.value).toBe("你好");
  });

  it("a busy session takes no message; the button stops it instead", async () => {
    const user = userEvent.setup();
    const { box, onSubmit, onStop } = setup({ isStreaming: true });
    await user.type(box, "more{Enter}");
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByText("Current response is still running")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Stop generation" }));
    expect(onStop).toHaveBeenCalledTimes(1);
  });

  it("attachments alone send the fixed text, confirmed", async () => {
    const user = userEvent.setup();
    bridge.handlers.SelectLocalFileAttachment = () => [attachment("a.txt"), attachment("a.txt"), attachment("b.md", { path: "" })];
    const { onSubmit } = setup();
    await user.click(screen.getByRole("button", { name: "Add attachment" }));
    expect(screen.getByText("2.0KB")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(onSubmit).toHaveBeenCalledWith("See the attached files.", [{ ...attachment("a.txt"), confirmed: true }]);
  });

  it("an unsupported attachment is named under the box and nothing is sent", async () => {
    const user = userEvent.setup();
    bridge.handlers.SelectLocalFileAttachment = () => [
      attachment("a.bin", { supported: false, support_error: "binary file" }),
      attachment("b.exe", { supported: false }),
    ];
    const { onSubmit } = setup();
    await user.click(screen.getByRole("button", { name: "Add attachment" }));
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("a.bin: binary file\nb.exe: unsupported attachment type");
    await user.click(screen.getByRole("button", { name: "Remove attachment a.bin" }));
    expect(screen.queryByText("a.bin")).toBeNull();
  });

  it("a failing picker shows its error", async () => {
    const user = userEvent.setup();
    bridge.handlers.SelectLocalFileAttachment = () => {
      throw new Error("desktop is not ready");
    };
    setup();
    await user.click(screen.getByRole("button", { name: "Add attachment" }));
    expect(screen.getByRole("alert").textContent).toBe("desktop is not ready");
  });

  it("a prefill replaces the text and takes the focus", () => {
    const applied = vi.fn();
    const { box, rerender } = setup();
    fireEvent.change(box, { target: { value: "old" } });
    rerender({ prefill: "new text", onPrefillApplied: applied });
    expect(box.value).toBe("new text");
    expect(applied).toHaveBeenCalled();
    expect(document.activeElement).toBe(box);
  });
});

describe("pasting files", () => {
  const paste = (box: HTMLElement, files: File[]) =>
    fireEvent.paste(box, {
      clipboardData: {
        files,
        items: files.map((f) => ({ kind: "file", getAsFile: () => f })),
      },
    });
  const image = () => new File([new Uint8Array([137, 80, 78, 71])], "image.png", { type: "image/png" });

  it("one image offered twice by a paste is added once; pasting it again adds it again", async () => {
    const { box } = setup();
    vi.spyOn(Date.prototype, "getTime").mockReturnValueOnce(1000).mockReturnValue(2000);
    paste(box, [image()]);
    await screen.findByText("image.png");
    paste(box, [image()]);
    await waitFor(() => expect(screen.getAllByText("image.png")).toHaveLength(2));
  });

  it("a file over 10 MiB is refused", async () => {
    const { box } = setup();
    const big = new File(["x"], "big.png", { type: "image/png" });
    Object.defineProperty(big, "size", { value: 10 * 1024 * 1024 + 1 });
    paste(box, [big]);
    expect(await screen.findByText("Clipboard attachment exceeds 10.0MB limit")).toBeTruthy();
    expect(screen.queryByText("big.png")).toBeNull();
  });
});

describe("command menus", () => {
  it("opens on a lone slash word, filters, inserts, and stays closed on the inserted text", async () => {
    const user = userEvent.setup();
    const { box } = setup();
    await user.type(box, "/");
    expect(screen.getByText("Type / for commands or skills")).toBeTruthy();
    expect(await screen.findByText("/brainstorm <request>")).toBeTruthy();
    expect(screen.queryByText("/clear")).toBeNull();
    await user.type(box, "r");
    expect(screen.getByText("Filter /r")).toBeTruthy();
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "/brainstorm <request>Explore ideas",
      "/report <request>Write a report",
    ]);
    await user.type(box, "{Backspace}H");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["/helpShow commands"]);
    await user.keyboard("{Enter}");
    expect(box.value).toBe("/help");
    expect(screen.queryByText(/Filter/)).toBeNull();
    await user.type(box, " now");
    expect(screen.queryByText(/Filter/)).toBeNull();
    expect(bridge.callsOf("ListSlashCommands")).toHaveLength(1);
  });

  it("arrows and Tab pick a skill with a blank after it; Escape closes", async () => {
    const user = userEvent.setup();
    const { box, onSubmit } = setup();
    await user.type(box, "/");
    await screen.findByText("/report <request>");
    await user.keyboard("{ArrowDown}{ArrowDown}{ArrowDown}{ArrowUp}{Tab}");
    expect(box.value).toBe("/brainstorm ");
    await user.clear(box);
    await user.type(box, "/x");
    await user.keyboard("{Escape}");
    expect(screen.queryByText("Filter /x")).toBeNull();
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("never opens on a slash word followed by more text, or with an attachment", async () => {
    const user = userEvent.setup();
    bridge.handlers.SelectLocalFileAttachment = () => [attachment("a.txt")];
    const { box } = setup();
    fireEvent.change(box, { target: { value: "/help me please" } });
    expect(screen.queryByText(/Filter/)).toBeNull();
    await user.click(screen.getByRole("button", { name: "Add attachment" }));
    fireEvent.change(box, { target: { value: "/he" } });
    expect(screen.queryByText(/Filter/)).toBeNull();
  });

  it("a list that failed to load stays empty and loads again at the next opening", async () => {
    const user = userEvent.setup();
    bridge.handlers.ListSlashCommands = () => {
      throw new Error("desktop is not ready");
    };
    const { box } = setup();
    await user.type(box, "/");
    expect(await screen.findByText("No matching commands")).toBeTruthy();
    bridge.handlers.ListSlashCommands = () => COMMANDS;
    await user.clear(box);
    await user.type(box, "/");
    expect(await screen.findByText("/help")).toBeTruthy();
    expect(bridge.callsOf("ListSlashCommands")).toHaveLength(2);
  });

  it("the skill menu lists skills only, filters, and closes on a press outside", async () => {
    const user = userEvent.setup();
    const { box } = setup();
    await user.click(screen.getByRole("button", { name: "Available skills" }));
    expect(await screen.findByText("/brainstorm <request>")).toBeTruthy();
    expect(screen.queryByText("/help")).toBeNull();
    await user.type(screen.getByRole("textbox", { name: "Filter skills" }), "zzz");
    expect(screen.getByText("No matching skills")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByText("Available skills", { selector: ".command-menu-head" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Available skills" }));
    await user.click(await screen.findByText("/report <request>"));
    expect(box.value).toBe("/report ");
  });
});

describe("settings from the toolbar", () => {
  it("choosing the current model calls nothing; another provider's model saves over the stored settings", async () => {
    const user = userEvent.setup();
    setup();
    await configLoaded();
    const trigger = screen.getByRole("button", { name: "Model: OpenAI · gpt-4o" });
    await user.click(trigger);
    expect(screen.queryByRole("group", { name: "Google Gemini" })).toBeNull();
    const before = bridge.calls.length;
    await user.click(screen.getByRole("option", { name: "gpt-4o" }));
    expect(bridge.calls.slice(before).filter((c) => c.method !== "GetContextWindowStatus")).toEqual([]);

    stored = { ...hostConfig(), tools: { ...hostConfig().tools, workspace_root: "/set/elsewhere" } };
    await user.click(trigger);
    await user.type(screen.getByRole("textbox", { name: "Search models..." }), "deep");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["deepseek-chat"]);
    await user.click(screen.getByRole("option", { name: "deepseek-chat" }));
    await waitFor(() => expect(bridge.callsOf("SaveConfig")).toHaveLength(1));
    const [saved] = bridge.callsOf("SaveConfig")[0] as [ConfigView];
    expect(saved.providers.active_id).toBe("deepseek");
    expect(saved.tools.workspace_root).toBe("/set/elsewhere");
  });

  it("a failed model switch raises its toast", async () => {
    const user = userEvent.setup();
    bridge.handlers.SaveConfig = () => {
      throw new Error("write config: read-only file system");
    };
    setup();
    await configLoaded();
    await user.click(screen.getByRole("button", { name: /^Model:/ }));
    await user.click(screen.getByRole("option", { name: "gpt-4o-mini" }));
    await waitFor(() =>
      expect(useToastStore.getState().toasts).toMatchObject([
        { title: "Failed to switch model", message: "write config: read-only file system" },
      ]),
    );
  });

  it("a new permission mode is saved with its confirm flag; a failure raises its toast", async () => {
    const user = userEvent.setup();
    setup();
    await configLoaded();
    await user.click(screen.getByRole("button", { name: "Permissions: Ask Mode" }));
    await user.click(screen.getByRole("menuitemradio", { name: "Full Access" }));
    await waitFor(() => expect(bridge.callsOf("SaveConfig")).toHaveLength(1));
    const [saved] = bridge.callsOf("SaveConfig")[0] as [ConfigView];
    expect(saved.tools).toMatchObject({ permission_policy: "yolo", confirm_writes: false });

    bridge.handlers.SaveConfig = () => {
      throw new Error("denied");
    };
    await user.click(await screen.findByRole("button", { name: "Permissions: Full Access" }));
    await user.click(screen.getByRole("menuitemradio", { name: "Ask Mode" }));
    await waitFor(() => expect(useToastStore.getState().toasts).toMatchObject([{ title: "Failed to save settings", message: "denied" }]));
  });

  it("a chosen folder becomes the session's workspace and the default for new sessions", async () => {
    const user = userEvent.setup();
    useInspectorStore.getState().selectGitDiff("s1", "a.txt");
    setup();
    await configLoaded();
    const button = screen.getByRole("button", { name: "Workspace: proj" });
    await user.click(button);
    expect(bridge.callsOf("SetSessionWorkspace")).toEqual([]);

    bridge.handlers.PickDirectory = () => "/home/me/next";
    await user.click(button);
    await waitFor(() => expect(bridge.callsOf("SaveConfig")).toHaveLength(1));
    expect(bridge.callsOf("SetSessionWorkspace")).toEqual([["s1", "/home/me/next"]]);
    expect(useSessionStore.getState().sessions[0]?.workspace).toBe("/home/me/next");
    expect(useInspectorStore.getState().getGitDiffPath("s1")).toBeNull();
    expect((bridge.callsOf("SaveConfig")[0] as [ConfigView])[0].tools.workspace_root).toBe("/home/me/next");
  });
});

describe("context gauge", () => {
  it("shows the remaining share clamped to 100 %, and compacts with a focus", async () => {
    const user = userEvent.setup();
    bridge.handlers.CompactSession = () => ({
      output: "",
      before: {},
      after: { remaining_percent: 0.42, used_tokens: 58_000, remaining_tokens: 42_000, state: "warning" },
    });
    setup();
    const gauge = await screen.findByRole("button", { name: "Context: 100% remaining (estimated)" });
    await user.click(gauge);
    expect(screen.getByText("Estimated token count")).toBeTruthy();
    await user.type(screen.getByRole("textbox", { name: "Compact focus (optional)" }), "the parser");
    await user.click(screen.getByRole("button", { name: "Compact now" }));
    expect(bridge.callsOf("CompactSession")).toEqual([["s1", "the parser"]]);
    expect(await screen.findByRole("button", { name: "Context: 42% remaining" })).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Compact focus (optional)" }) as HTMLInputElement).value).toBe("");
  });

  it("a failing status is shown in the popover", async () => {
    const user = userEvent.setup();
    bridge.handlers.GetContextWindowStatus = () => {
      throw new Error("no agent for session");
    };
    setup();
    await user.click(screen.getByRole("button", { name: "Context status" }));
    expect(await screen.findByText("no agent for session")).toBeTruthy();
    expect(screen.getByText("No context status yet")).toBeTruthy();
  });

  it("asks again when a turn starts or ends, or the model changes", async () => {
    const { rerender } = setup();
    await configLoaded();
    await screen.findByRole("button", { name: /^Context: 100%/ });
    const asked = () => bridge.callsOf("GetContextWindowStatus").length;
    const before = asked();
    act(() => rerender({ isStreaming: true }));
    await waitFor(() => expect(asked()).toBe(before + 1));
    act(() => rerender({ isStreaming: false }));
    await waitFor(() => expect(asked()).toBe(before + 2));
    await act(() => useConfigStore.getState().setActiveProviderAndModel("openai", "gpt-4o-mini"));
    await waitFor(() => expect(asked()).toBe(before + 3));
  });
});
