// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConfigView } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { Onboarding } from "./Onboarding";

let bridge: FakeBridge;
let stored: unknown;

function setup(view: unknown, props: { startupError?: string | null } = {}) {
  stored = view;
  bridge = installFakeBridge({
    GetConfig: () => stored,
    SaveConfig: (v: unknown) => {
      stored = v;
    },
    ValidateProvider: (m: { api_key: string }) => {
      if (!m.api_key) throw new Error("model API key is required");
    },
    PickDirectory: () => "/home/me/projects",
  });
  const onComplete = vi.fn();
  const onClose = vi.fn();
  render(<Onboarding open onComplete={onComplete} onClose={onClose} startupError={props.startupError ?? null} />);
  return { onComplete, onClose, user: userEvent.setup() };
}

const selected = () =>
  (screen.getAllByRole("radio") as HTMLInputElement[]).filter((r) => r.checked).map((r) => r.value);
const rows = () => (screen.getAllByRole("radio") as HTMLInputElement[]).map((r) => r.value);
const savedView = () => bridge.callsOf("SaveConfig")[0]?.[0] as ConfigView;

async function toStep3(user: ReturnType<typeof userEvent.setup>, key = "sk-test") {
  await user.click(screen.getByRole("button", { name: "Continue" }));
  if (key) await user.type(screen.getByLabelText("API key"), key);
  await user.click(screen.getByRole("button", { name: "Test and continue" }));
  await screen.findByText("Confirm preferences");
}

beforeEach(() => resetStores());
afterEach(() => cleanup());

describe("onboarding", () => {
  it("an empty configuration starts with gpt-4o selected", async () => {
    setup({});
    await screen.findByText("Choose a model");
    expect(screen.getByText("1 / 3")).toBeTruthy();
    expect(rows()).toEqual(["gpt-4o"]);
    expect(selected()).toEqual(["gpt-4o"]);
  });

  it("removing the selected model selects the first remaining one", async () => {
    const { user } = setup({
      model: { provider: "openai", model: "b", models: ["a", "b", "c"] },
      providers: {
        active_id: "openai",
        items: [{ id: "openai", enabled: true, models: [{ id: "a" }, { id: "b", enabled: true }, { id: "c" }] }],
      },
    });
    await screen.findByText("Choose a model");
    expect(selected()).toEqual(["b"]);
    await user.click(screen.getByRole("button", { name: "Delete b" }));
    expect(rows()).toEqual(["a", "c"]);
    expect(selected()).toEqual(["a"]);
    await user.click(screen.getByRole("button", { name: "Delete a" }));
    await user.click(screen.getByRole("button", { name: "Delete c" }));
    expect(screen.getByText("No models yet. Add at least one below.")).toBeTruthy();
    await user.type(screen.getByLabelText("Add model"), "  gpt-4o-mini {Enter}");
    expect(selected()).toEqual(["gpt-4o-mini"]);
  });

  it("an empty key still asks the host, shows its answer and stays", async () => {
    const { user } = setup({});
    await screen.findByText("Choose a model");
    await user.click(screen.getByRole("button", { name: "Continue" }));
    await user.click(screen.getByRole("button", { name: "Test and continue" }));
    expect(await screen.findByText("model API key is required")).toBeTruthy();
    expect(bridge.callsOf("ValidateProvider")).toHaveLength(1);
    expect(screen.getByText("Add API key")).toBeTruthy();
    // Back keeps what was entered.
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(selected()).toEqual(["gpt-4o"]);
  });

  it("Finish saves the step-1 choice as the active provider with the number rules applied", async () => {
    const { user, onComplete } = setup({
      needs_onboarding: true,
      model: { provider: "deepseek", model: "deepseek-chat", models: ["deepseek-chat"], api_key: "***" },
      providers: {
        active_id: "deepseek",
        items: [
          { id: "deepseek", enabled: true, api_key_set: true, models: [{ id: "deepseek-chat", enabled: true, max_tokens: 8000 }] },
          { id: "openai", enabled: false, models: [{ id: "gpt-4o", enabled: true, context_window: 128000 }] },
        ],
      },
      tools: { permission_policy: "yolo" },
    });
    await screen.findByText("Choose a model");
    const provider = screen.getByLabelText("Provider");
    await user.clear(provider);
    await user.type(provider, "openai");
    await user.clear(screen.getByLabelText("API base URL (optional)"));
    await user.type(screen.getByLabelText("Add model"), "gpt-4o-mini");
    await user.click(screen.getByRole("button", { name: "Add" }));
    await user.click(screen.getByRole("radio", { name: "gpt-4o-mini" }));
    await user.click(screen.getByRole("button", { name: "Delete deepseek-chat" }));
    fireEvent.change(screen.getByLabelText("Max output tokens"), { target: { value: "0" } });
    fireEvent.change(screen.getByLabelText("Threshold percent"), { target: { value: "150" } });
    fireEvent.change(screen.getByLabelText("Active model context window"), { target: { value: "64000" } });
    await toStep3(user);
    await user.click(screen.getByRole("button", { name: "Browse…" }));
    await waitFor(() => expect((screen.getByLabelText("Default workspace") as HTMLInputElement).value).toBe("/home/me/projects"));
    await user.click(screen.getByRole("radio", { name: /Ask Mode/ }));
    await user.click(screen.getByLabelText("Stream assistant replies"));
    await user.click(screen.getByRole("button", { name: "Finish" }));
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1));

    const v = savedView();
    expect(v.needs_onboarding).toBe(false);
    expect(v.providers.active_id).toBe("openai");
    const openai = v.providers.items?.find((p) => p.id === "openai");
    expect(openai).toMatchObject({ enabled: true, api_key: "sk-test", api_key_set: true });
    expect(openai?.models?.map((m) => [m.id, m.enabled])).toEqual([["gpt-4o-mini", true]]);
    expect(v.model).toMatchObject({
      provider: "openai",
      model: "gpt-4o-mini",
      models: ["gpt-4o-mini"],
      api_key: "sk-test",
      api_base: "https://api.openai.com/v1",
      max_tokens: 4096,
      auto_compact_threshold: 1,
      context_windows: { "gpt-4o-mini": 64000 },
    });
    expect(v.tools).toMatchObject({ workspace_root: "/home/me/projects", permission_policy: "confirm_writes", confirm_writes: true });
    expect(v.desktop_stream).toBe(false);
  });

  it("a failed save shows the host's text and stays on the last step", async () => {
    const { user, onComplete } = setup({});
    await screen.findByText("Choose a model");
    bridge.handlers.SaveConfig = () => {
      throw new Error("desktop is not ready");
    };
    await toStep3(user);
    await user.click(screen.getByRole("button", { name: "Finish" }));
    expect(await screen.findByText("desktop is not ready")).toBeTruthy();
    expect(screen.getByText("Confirm preferences")).toBeTruthy();
    expect(onComplete).not.toHaveBeenCalled();
  });

  it("Escape, outside clicks and the close mark keep it open", async () => {
    const { user, onClose } = setup({});
    await screen.findByText("Choose a model");
    await user.keyboard("{Escape}");
    fireEvent.pointerDown(document.body);
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("after a failed start-up it shows the error and can be closed", async () => {
    const { user, onClose } = setup({}, { startupError: "desktop startup: build stack: bad yaml" });
    expect(await screen.findByText("desktop startup: build stack: bad yaml")).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("stays hidden when the configuration cannot be loaded", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    stored = null;
    bridge = installFakeBridge({ GetConfig: () => { throw new Error("boom"); } });
    render(<Onboarding open onComplete={() => {}} onClose={() => {}} />);
    await waitFor(() => expect(bridge.callsOf("GetConfig")).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
