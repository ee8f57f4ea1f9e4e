import { create } from "zustand";

export const LAYOUT_STORAGE_KEY = "orvello-desktop-layout";
export const LEFT_SIDEBAR_WIDTH = 272;
export const INSPECTOR_RAIL_WIDTH = 52;
const MIN_WIDTH = 280;
const MAX_WIDTH = 720;
const DEFAULT_WIDTH = 360;

export interface Layout {
  leftCollapsed: boolean;
  rightCollapsed: boolean;
  rightExpanded: boolean;
  rightWidth: number;
}

interface LayoutState extends Layout {
  toggleLeft: () => void;
  toggleRight: () => void;
  setRightCollapsed: (collapsed: boolean) => void;
  setRightExpanded: (expanded: boolean) => void;
  openRightPanel: () => void;
  collapseRightPanel: () => void;
  setRightWidth: (px: number) => void;
}

const DEFAULTS: Layout = {
  leftCollapsed: false,
  rightCollapsed: false,
  rightExpanded: false,
  rightWidth: DEFAULT_WIDTH,
};

function clampWidth(px: unknown): number {
  if (typeof px !== "number" || !Number.isFinite(px)) return DEFAULT_WIDTH;
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, px));
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The stored layout; defaults for a missing or unreadable entry.
export function readLayout(): Layout {
  try {
    const text = storage()?.getItem(LAYOUT_STORAGE_KEY);
    if (text == null) return { ...DEFAULTS };
    const v: unknown = JSON.parse(text);
    if (typeof v !== "object" || v === null || Array.isArray(v)) return { ...DEFAULTS };
    const r = v as Record<string, unknown>;
    return {
      leftCollapsed: Boolean(r.leftCollapsed),
      rightCollapsed: Boolean(r.rightCollapsed),
      rightExpanded: r.rightExpanded === true,
      rightWidth: clampWidth(r.rightWidth),
    };
  } catch {
    return { ...DEFAULTS };
  }
}

function writeLayout(l: Layout): void {
  try {
    storage()?.setItem(
      LAYOUT_STORAGE_KEY,
      JSON.stringify({
        leftCollapsed: l.leftCollapsed,
        rightCollapsed: l.rightCollapsed,
        rightExpanded: l.rightExpanded,
        rightWidth: l.rightWidth,
      }),
    );
  } catch {
    // A layout that cannot be stored is simply not remembered.
  }
}

// The inspector's width: nothing while collapsed or not expanded.
export function effectiveInspectorWidth(l: Layout): number {
  return l.rightCollapsed || !l.rightExpanded ? 0 : l.rightWidth;
}

export const useLayoutStore = create<LayoutState>()((set, get) => {
  const change = (patch: Partial<Layout>) => {
    set(patch);
    writeLayout(get());
  };
  return {
    ...readLayout(),
    toggleLeft: () => change({ leftCollapsed: !get().leftCollapsed }),
    toggleRight: () => {
      const collapsed = !get().rightCollapsed;
      change(collapsed ? { rightCollapsed: true, rightExpanded: false } : { rightCollapsed: false });
    },
    setRightCollapsed: (collapsed) =>
      change(collapsed ? { rightCollapsed: true, rightExpanded: false } : { rightCollapsed: false }),
    setRightExpanded: (expanded) => change({ rightExpanded: expanded, rightCollapsed: false }),
    openRightPanel: () => change({ rightExpanded: true, rightCollapsed: false }),
    collapseRightPanel: () => change({ rightExpanded: false }),
    setRightWidth: (px) => change({ rightWidth: clampWidth(px) }),
  };
});
