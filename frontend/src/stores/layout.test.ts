// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "orvello-desktop-layout";

async function freshStore() {
  vi.resetModules();
  return (await import("./layout")).useLayoutStore;
}

beforeEach(() => localStorage.clear());

describe("LayoutStore", () => {
  it.each([
    ["missing entry", null, { leftCollapsed: false, rightCollapsed: false, rightExpanded: false, rightWidth: 360 }],
    ["bad JSON", "{not json", { leftCollapsed: false, rightCollapsed: false, rightExpanded: false, rightWidth: 360 }],
    ["a list", "[1,2]", { leftCollapsed: false, rightCollapsed: false, rightExpanded: false, rightWidth: 360 }],
    [
      "width over the maximum, text flags",
      JSON.stringify({ leftCollapsed: "yes", rightCollapsed: 0, rightExpanded: "true", rightWidth: 1000 }),
      { leftCollapsed: true, rightCollapsed: false, rightExpanded: false, rightWidth: 720 },
    ],
    [
      "width under the minimum",
      JSON.stringify({ rightExpanded: true, rightWidth: 100 }),
      { leftCollapsed: false, rightCollapsed: false, rightExpanded: true, rightWidth: 280 },
    ],
    ["width not a number", JSON.stringify({ rightWidth: "500" }), { rightWidth: 360 }],
  ])("reads %s", async (_name, stored, want) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    const store = await freshStore();
    expect(store.getState()).toMatchObject(want);
  });

  it("writes all four keys after every change", async () => {
    const store = await freshStore();
    store.getState().openRightPanel();
    store.getState().setRightWidth(9999);
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({
      leftCollapsed: false,
      rightCollapsed: false,
      rightExpanded: true,
      rightWidth: 720,
    });
    store.getState().toggleRight();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toMatchObject({
      rightCollapsed: true,
      rightExpanded: false,
    });
  });

  it("works on when storage throws", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const store = await freshStore();
    expect(store.getState().rightWidth).toBe(360);
    expect(() => store.getState().toggleLeft()).not.toThrow();
    expect(store.getState().leftCollapsed).toBe(true);
  });
});
