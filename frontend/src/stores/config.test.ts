import { beforeEach, describe, expect, it } from "vitest";
import type { ConfigView } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { resetStores } from "../test/reset";
import { useConfigStore } from "./config";

// A host holding one stored view; SaveConfig replaces it, GetConfig answers it.
let stored: unknown;
let bridge: FakeBridge;

const hostView = (extra: object = {}) => ({
  needs_onboarding: false,
  model: { provider: "openai", model: "gpt-4o", models: ["gpt-4o", "gpt-4o-mini"], api_key: "***" },
  providers: {
    active_id: "openai",
    items: [
      { id: "openai", enabled: true, api_key_set: true, models: [{ id: "gpt-4o", enabled: true }, { id: "gpt-4o-mini" }] },
      { id: "deepseek", enabled: false, models: [{ id: "deepseek-chat", enabled: true, max_tokens: 8000 }] },
    ],
  },
  ...extra,
});

beforeEach(() => {
  resetStores();
  stored = hostView();
  bridge = installFakeBridge({
    GetConfig: () => stored,
    SaveConfig: (v: unknown) => {
      stored = v;
    },
    ValidateProvider: (m: { api_key: string }) => {
      if (m.api_key !== "sk-good") throw new Error("provider validation failed: 401 unauthorized");
    },
  });
});

describe("ConfigStore", () => {
  it("load normalises what the host sends", async () => {
    const v = await useConfigStore.getState().load();
    expect(v.providers.items?.map((p) => p.id)).toEqual(["openai", "deepseek", "anthropic", "google"]);
    expect(useConfigStore.getState()).toMatchObject({ config: v, loading: false, error: null });
  });

  it("a failed load keeps the error and passes it on", async () => {
    bridge.handlers.GetConfig = () => {
      throw new Error("read config /x: denied");
    };
    await expect(useConfigStore.getState().load()).rejects.toThrow("read config /x: denied");
    expect(useConfigStore.getState()).toMatchObject({ loading: false, error: "read config /x: denied" });
  });

  it("save sends the view and reloads", async () => {
    const v = await useConfigStore.getState().load();
    const saved = await useConfigStore.getState().save({ ...v, desktop_stream: false });
    expect(bridge.callsOf("SaveConfig")).toHaveLength(1);
    expect(bridge.callsOf("GetConfig")).toHaveLength(2);
    expect(saved.desktop_stream).toBe(false);
  });

  it.each([
    ["sk-good", null],
    ["", "provider validation failed: 401 unauthorized"],
  ])("validate with key %j answers %j", async (key, want) => {
    const v = await useConfigStore.getState().load();
    await expect(useConfigStore.getState().validate({ ...v.model, api_key: key })).resolves.toBe(want);
  });

  it("set active model saves the reconciled model, and nothing for the current or a blank one", async () => {
    await useConfigStore.getState().load();
    await useConfigStore.getState().setActiveModel("gpt-4o");
    await useConfigStore.getState().setActiveModel("  ");
    expect(bridge.callsOf("SaveConfig")).toEqual([]);
    await useConfigStore.getState().setActiveModel("o3");
    const [sent] = bridge.callsOf("SaveConfig")[0] as [ConfigView];
    expect(sent.model).toMatchObject({ model: "o3", models: ["o3", "gpt-4o", "gpt-4o-mini"] });
  });

  it("set active provider and model enables that provider with only that model", async () => {
    await useConfigStore.getState().load();
    await useConfigStore.getState().setActiveProviderAndModel("nope", "x");
    await useConfigStore.getState().setActiveProviderAndModel("openai", "gpt-4o");
    expect(bridge.callsOf("SaveConfig")).toEqual([]);

    await useConfigStore.getState().setActiveProviderAndModel("DeepSeek", "deepseek-reasoner");
    const [sent] = bridge.callsOf("SaveConfig")[0] as [ConfigView];
    expect(sent.providers.active_id).toBe("deepseek");
    const ds = sent.providers.items?.find((p) => p.id === "deepseek");
    expect(ds?.enabled).toBe(true);
    expect(ds?.models?.map((m) => [m.id, m.enabled])).toEqual([
      ["deepseek-chat", false],
      ["deepseek-reasoner", true],
    ]);
    expect(sent.model).toMatchObject({
      provider: "openai",
      model: "deepseek-reasoner",
      api_base: "https://api.deepseek.com",
      api_key: "",
    });
  });

  it("edits start from the stored settings, so a stale copy never reverts what was saved elsewhere", async () => {
    await useConfigStore.getState().load();
    stored = hostView({ tools: { workspace_root: "/saved/elsewhere", permission_policy: "yolo" } });
    await useConfigStore.getState().setActiveModel("o3");
    await useConfigStore.getState().setActiveProviderAndModel("deepseek", "deepseek-chat");
    const sent = bridge.callsOf("SaveConfig").map(([v]) => (v as ConfigView).tools);
    expect(sent).toHaveLength(2);
    for (const tools of sent) expect(tools).toMatchObject({ workspace_root: "/saved/elsewhere", permission_policy: "yolo" });

    const before = bridge.callsOf("SaveConfig").length;
    const after = await useConfigStore.getState().update((v) => (v.tools.workspace_root === "/saved/elsewhere" ? null : v));
    expect(bridge.callsOf("SaveConfig")).toHaveLength(before);
    expect(after.tools.workspace_root).toBe("/saved/elsewhere");
  });

  it("a failing save is passed on", async () => {
    await useConfigStore.getState().load();
    bridge.handlers.SaveConfig = () => {
      throw new Error("custom theme CSS cannot use @import");
    };
    await expect(useConfigStore.getState().setActiveModel("o3")).rejects.toThrow("custom theme CSS cannot use @import");
    expect(useConfigStore.getState().error).toBe("custom theme CSS cannot use @import");
  });
});
