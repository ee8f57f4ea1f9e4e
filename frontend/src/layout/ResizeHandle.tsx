import { useEffect, useRef, type PointerEvent } from "react";
import { useLayoutStore } from "../stores/layout";

// The panel's width while dragging: the width at the start plus how far the pointer moved
// left (the store clamps it).
export function dragWidth(startWidth: number, startX: number, x: number): number {
  return startWidth + (startX - x);
}

// The 8 px handle on the panel's left edge; the width is stored on every move.
export function ResizeHandle() {
  const drag = useRef<{ width: number; x: number } | null>(null);
  const end = () => {
    drag.current = null;
    document.body.classList.remove("resizing-columns");
  };
  useEffect(() => end, []);
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    drag.current = { width: useLayoutStore.getState().rightWidth, x: e.clientX };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    document.body.classList.add("resizing-columns");
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    useLayoutStore.getState().setRightWidth(dragWidth(d.width, d.x, e.clientX));
  };
  return (
    <div
      className="resize-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize sidebar"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
    />
  );
}
