import { describe, expect, it } from "vitest";
import type { ProviderModelView, ProvidersView, ProviderView } from "../api/types";
import {
  addModel,
  addProvider,
  enableOneModel,
  mergeFetchedModels,
  providerDescription,
  providerLabel,
  removeModel,
  removeProvider,
  renameProvider,
  tokenCountLabel,
  updateProvider,
} from "./catalogue";

const item = (id: string, extra: Partial<ProviderView> = {}): ProviderView => ({
  id,
  name: "",
  kind: "openai_compatible",
  managed: false,
  enabled: true,
  api_base: "",
  api_key: "",
  api_key_set: false,
  models: [],
  ...extra,
});
const cat = (active: string, ...items: ProviderView[]): ProvidersView => ({ active_id: active, items });
const model = (id: string, enabled = false, extra: Partial<ProviderModelView> = {}): ProviderModelView => ({
  id,
  enabled,
  context_window: 0,
  max_tokens: 0,
  supports_tools: false,
  supports_reasoning: false,
  ...extra,
});
const ids = (c: ProvidersView | null) => c?.items?.map((p) => p.id);
const on = (ms: ProviderModelView[]) => ms.map((m) => `${m.id}${m.enabled ? "*" : ""}`);

describe("provider operations", () => {
  it("adds custom providers with free ids", () => {
    const first = addProvider(cat("a", item("a")));
    expect(first.id).toBe("custom-provider");
    expect(first.catalogue.items?.[1]).toMatchObject({ name: "Custom Provider", kind: "openai_compatible", enabled: true });
    const second = addProvider(first.catalogue);
    expect(second.id).toBe("custom-provider-2");
    // Two such items and the next number taken: raised until free.
    const third = addProvider(cat("a", item("custom-provider"), item("custom-provider-3")));
    expect(third.id).toBe("custom-provider-4");
  });

  it("refuses to remove the last provider and moves the active one", () => {
    expect(removeProvider(cat("a", item("a")), "a")).toBeNull();
    const c = removeProvider(cat("b", item("a"), item("b"), item("c")), "b");
    expect(ids(c)).toEqual(["a", "c"]);
    expect(c?.active_id).toBe("a");
  });

  it("disabling the active provider activates the first other enabled one", () => {
    const c = cat("b", item("a", { enabled: false }), item("b"), item("c"));
    expect(updateProvider(c, "b", { enabled: false }).active_id).toBe("c");
    expect(updateProvider(cat("a", item("a"), item("b", { enabled: false })), "a", { enabled: false }).active_id).toBe("a");
    expect(updateProvider(c, "c", { api_base: "https://x" }).items?.[2]?.api_base).toBe("https://x");
  });

  it("a rename keeps the active id and asks for the key again", () => {
    const c = renameProvider(cat("old", item("old", { api_key_set: true }), item("x", { api_key_set: true })), "old", "New One");
    expect(ids(c)).toEqual(["new-one", "x"]);
    expect(c.active_id).toBe("new-one");
    expect(c.items?.[0]?.api_key_set).toBe(false);
    expect(c.items?.[1]?.api_key_set).toBe(true);
    // A key typed into the item travels with it.
    const typed = renameProvider(cat("x", item("old", { api_key: "sk-1", api_key_set: true })), "old", "n");
    expect(typed.items?.[0]?.api_key_set).toBe(true);
  });
});

describe("model operations", () => {
  it("enables exactly one model", () => {
    expect(on(enableOneModel([model("a", true), model("b")], "b"))).toEqual(["a", "b*"]);
  });

  it.each([
    [[], "m", ["m*"], true],
    [[model("a", true)], "  b ", ["a*", "b"], true],
    [[model("a", true), model("b")], "b", ["a", "b*"], false],
    [[model("a", true)], "  ", ["a*"], false],
  ] as const)("add to %j: %j", (models, entry, want, added) => {
    const r = addModel([...models], entry);
    expect(on(r.models)).toEqual(want);
    expect(r.added).toBe(added);
  });

  it("removing the enabled model enables the first", () => {
    expect(on(removeModel([model("a"), model("b", true), model("c")], "b"))).toEqual(["a*", "c"]);
    expect(removeModel([model("a", true)], "a")).toEqual([]);
  });

  it("merges fetched models in the fetched order, keeping what is known", () => {
    const mine = [model("b", true, { context_window: 8000, supports_tools: false }), model("gone")];
    const merged = mergeFetchedModels(mine, [
      { id: " a ", context_window: 4000 },
      { id: "b", context_window: 1 },
      { id: "" },
      { id: "a" },
    ]);
    expect(merged).toEqual([
      model("a", false, { context_window: 4000, supports_tools: true }),
      model("b", true, { context_window: 8000, supports_tools: false }),
    ]);
    expect(on(mergeFetchedModels([model("gone", true)], [{ id: "x" }, { id: "y" }]))).toEqual(["x*", "y"]);
    expect(mergeFetchedModels(mine, [])).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    [item("r", { managed: true, api_base: "https://x" }), "Orvello manages this endpoint and keeps credentials out of the local editor."],
    [item("c", { api_base: "https://llm.example.com" }), "https://llm.example.com"],
    [item("anthropic", { kind: "anthropic" }), "Configure an Anthropic API endpoint, API key, and default model."],
    [item("c"), "Configure an OpenAI-compatible endpoint, API key, and default model."],
  ])("description of %j", (p, want) => expect(providerDescription(p)).toBe(want));

  it.each([
    [undefined, "Auto tokens"],
    [0, "Auto tokens"],
    [999, "999 tokens"],
    [1000, "1K tokens"],
    [128000, "128K tokens"],
    [1_500_000, "2M tokens"],
  ])("token label %j", (n, want) => expect(tokenCountLabel(n, "tokens")).toBe(want));

  it.each([
    [{ id: "openrouter", name: "  " }, "OpenRouter"],
    [{ id: "x", name: " Mine " }, "Mine"],
    [{ id: "", name: "" }, "Custom Provider"],
  ])("label %j", (p, want) => expect(providerLabel(p)).toBe(want));
});
