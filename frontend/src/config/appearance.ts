// Applying the appearance settings to the page: the theme attribute on the root element and
// the user's custom CSS, which may not load anything from elsewhere.

import type { AppearanceView } from "../api/types";
import { normalizeTheme } from "./normalize";

export const CUSTOM_THEME_STYLE_ID = "orvello-custom-theme";

export const CUSTOM_THEME_TEMPLATE = `:root {
  --color-paper: #faf6ed;
  --color-paper-2: #f3eadc;
  --color-card: #fffaf0;
  --color-ink: #2f2a24;
  --color-ink-muted: #756b5d;
  --color-teal: #c15f3c;
}
`;

// The reason a custom style sheet is refused, or null when it may be applied.
export function checkCustomCSS(css: string): string | null {
  const lower = css.toLowerCase();
  if (lower.includes("@import")) return "Custom theme CSS cannot use @import.";
  if (/url\(['"]?https?:\/\//.test(lower)) {
    return "Custom theme CSS cannot load remote url() resources.";
  }
  return null;
}

export function applyAppearance(appearance: Partial<AppearanceView> | null | undefined, doc: Document = document): void {
  const theme = normalizeTheme(appearance?.theme);
  const root = doc.documentElement;
  if (theme === "claude_light") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);

  let style = doc.getElementById(CUSTOM_THEME_STYLE_ID);
  if (!style) {
    style = doc.createElement("style");
    style.id = CUSTOM_THEME_STYLE_ID;
    doc.head.appendChild(style);
  }
  const css = typeof appearance?.custom_css === "string" ? appearance.custom_css : "";
  style.textContent = theme === "custom" && checkCustomCSS(css) === null ? css : "";
}
