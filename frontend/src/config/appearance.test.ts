// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { CUSTOM_THEME_STYLE_ID, applyAppearance, checkCustomCSS } from "./appearance";

const IMPORT = "Custom theme CSS cannot use @import.";
const REMOTE = "Custom theme CSS cannot load remote url() resources.";

describe("custom CSS check", () => {
  it.each([
    [":root { --color-paper: #fff; }", null],
    ["@IMPORT 'x.css';", IMPORT],
    ["body { background: url(https://x.example/a.png) }", REMOTE],
    ["body { background: url('https://x.example/a.png') }", REMOTE],
    ['body { background: URL("HTTP://x.example/a.png") }', REMOTE],
    ["body { background: url(data:image/png;base64,AAAA) }", null],
    ["body { background: url(/assets/a.png) }", null],
    ["body { background: url( https://x.example/a.png) }", null],
  ])("%j", (css, want) => expect(checkCustomCSS(css)).toBe(want));
});

describe("applying the appearance", () => {
  beforeEach(() => {
    document.documentElement.removeAttribute("data-theme");
    document.getElementById(CUSTOM_THEME_STYLE_ID)?.remove();
  });
  const style = () => document.getElementById(CUSTOM_THEME_STYLE_ID);

  it.each([
    [{ theme: "dark", custom_css: "a{}" }, "dark", ""],
    [{ theme: "custom", custom_css: ":root{--color-ink:#000}" }, "custom", ":root{--color-ink:#000}"],
    [{ theme: "custom", custom_css: "b{background:url('https://x/y.png')}" }, "custom", ""],
    [{ theme: "claude_light", custom_css: "a{}" }, null, ""],
    [{ theme: "neon" }, null, ""],
    [null, null, ""],
  ])("%j", (appearance, attr, css) => {
    document.documentElement.setAttribute("data-theme", "dark");
    applyAppearance(appearance);
    applyAppearance(appearance);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attr);
    expect(document.head.querySelectorAll(`#${CUSTOM_THEME_STYLE_ID}`)).toHaveLength(1);
    expect(style()?.textContent).toBe(css);
  });
});
