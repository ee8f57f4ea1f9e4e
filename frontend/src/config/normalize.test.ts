import { describe, expect, it } from "vitest";
import type { ConfigView } from "../api/types";
import {
  isManagedRelay,
  normalizeConfigView,
  normalizeProviderId,
  reconcileModels,
} from "./normalize";

// testdata/config-view/: views as the host sends them and as the page normalises them; the
// host's settings tests read the same pairs.
const inputs = import.meta.glob("../../../testdata/config-view/*.in.json", { eager: true, import: "default" });
const outputs = import.meta.glob("../../../testdata/config-view/*.out.json", { eager: true, import: "default" });
const cases = Object.keys(inputs).map((p) => [p.replace(/^.*\/|\.in\.json$/g, ""), p] as const);

describe("normalised configuration view", () => {
  it("has fixtures", () => expect(cases.length).toBeGreaterThanOrEqual(4));

  it.each(cases)("%s", (_name, path) => {
    const want = outputs[path.replace(/\.in\.json$/, ".out.json")];
    expect(want).toBeDefined();
    expect(normalizeConfigView(inputs[path])).toEqual(want);
  });

  it.each(cases)("%s is a fixed point", (_name, path) => {
    const once = normalizeConfigView(inputs[path]);
    expect(normalizeConfigView(JSON.parse(JSON.stringify(once)))).toEqual(once);
  });

  it.each([null, undefined, 3, "x", [], { model: null, providers: [], tools: "x", memory: 4 }])(
    "never throws on %j",
    (raw) => {
      const v = normalizeConfigView(raw);
      expect(v.providers.items?.map((p) => p.id)).toEqual(["openai", "deepseek", "anthropic", "google"]);
      expect(v.memory).not.toBeNull();
    },
  );
});

describe("catalogue rules", () => {
  const view = (items: unknown[], extra: object = {}) =>
    normalizeConfigView({ model: { provider: "openai" }, providers: { active_id: "", items }, ...extra });
  const ids = (v: ConfigView) => v.providers.items?.map((p) => p.id);

  it("keeps the presets, disabled unless the user enabled them", () => {
    const v = view([{ id: "openai", enabled: true }, { id: "google", enabled: false }]);
    expect(ids(v)).toEqual(["openai", "google", "deepseek", "anthropic"]);
    expect(v.providers.items?.map((p) => p.enabled)).toEqual([true, false, false, false]);
  });

  it("an empty catalogue with an anthropic section keeps a given base", () => {
    const v = normalizeConfigView({
      model: { provider: "anthropic", api_base: "https://proxy.example.com/v1/" },
      providers: { items: [] },
    });
    expect(v.providers.active_id).toBe("anthropic");
    expect(v.providers.items?.[0]).toMatchObject({ id: "anthropic", enabled: true, api_base: "https://proxy.example.com/v1/" });
  });

  it("an active item without models leaves the section's model, list and windows", () => {
    const section = { provider: "openai", model: "b", models: ["a", "b"], context_windows: { a: 8000 } };
    const bare = view([{ id: "local", enabled: true, api_base: "https://llm.example.com/v1" }], { model: section });
    expect(bare.providers.active_id).toBe("local");
    expect(bare.model).toMatchObject({ model: "b", models: ["a", "b"], context_windows: { a: 8000 } });
    const own = view([{ id: "local", enabled: true, models: [{ id: "c", enabled: true }] }], { model: section });
    expect(own.model).toMatchObject({ model: "c", models: ["c"], context_windows: {} });
  });

  it("an item with two enabled models keeps the first", () => {
    const v = view([
      { id: "x", enabled: true, models: [{ id: "a" }, { id: "b", enabled: true }, { id: "c", enabled: true }] },
    ]);
    expect(v.providers.items?.[0]?.models?.map((m) => m.enabled)).toEqual([false, true, false]);
    expect(v.model.model).toBe("b");
    expect(v.model.models).toEqual(["a", "b", "c"]);
  });

  it.each([
    ["x", undefined],
    ["", true],
    ["confirm_writes", false],
    ["CONFIRM", false],
  ])("permission policy %j (confirm_writes %j) becomes confirm_writes", (policy, cw) => {
    const v = normalizeConfigView({ tools: { permission_policy: policy, confirm_writes: cw } });
    expect(v.tools).toMatchObject({ permission_policy: "confirm_writes", confirm_writes: true });
  });

  it("the active id falls back to the model section's provider, then the first enabled item", () => {
    const items = [
      { id: "a", enabled: false },
      { id: "b", enabled: true },
      { id: "deepseek", enabled: true },
    ];
    expect(normalizeConfigView({ model: { provider: "deepseek" }, providers: { active_id: "a", items } }).providers.active_id).toBe("deepseek");
    expect(normalizeConfigView({ model: { provider: "zzz" }, providers: { active_id: "a", items } }).providers.active_id).toBe("b");
    expect(normalizeConfigView({ providers: { items: [{ id: "a" }] } }).providers.active_id).toBe("a");
  });
});

describe("helpers", () => {
  it.each([
    ["My Provider", "my-provider"],
    ["my_provider", "my-provider"],
    ["  Open  AI__v2 ", "open-ai-v2"],
    ["a/b:c", "a-b-c"],
    ["--x--", "x"],
    ["api.example.com", "api.example.com"],
    ["—", ""],
  ])("id %j → %j", (raw, id) => expect(normalizeProviderId(raw)).toBe(id));

  it.each([
    ["m", ["a", " b ", "", "a"], "m", ["m", "a", "b"]],
    ["", ["a", "b"], "a", ["a", "b"]],
    [" b ", ["a", "b"], "b", ["a", "b"]],
    ["m", [], "m", ["m"]],
    ["", null, "", []],
  ] as const)("reconcile %j %j", (model, list, wantModel, wantList) => {
    expect(reconcileModels(model, list)).toEqual({ model: wantModel, models: wantList });
  });

  it.each([
    ["https://relay.orvello.example/v1", true],
    ["HTTPS://API.Relay.Orvello.Example/v1", true],
    ["https://relay.orvello.example./v1", true],
    ["https://relay.orvello.example.evil.net/v1", false],
    ["https://evil.net/relay.orvello.example", false],
    ["https://notrelay.orvello.example/v1", false],
    ["relay.orvello.example", false],
    ["", false],
  ])("managed relay %j → %j", (base, managed) => {
    expect(isManagedRelay(base, "relay.orvello.example")).toBe(managed);
  });

  it("an empty marker matches nothing", () => {
    expect(isManagedRelay("https://anything.example", "")).toBe(false);
  });
});
