import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

// Within this distance of the bottom the transcript follows new content.
export const FOLLOW_SLACK_PX = 24;
const NAV_SLACK_PX = 8;
const CURRENT_SLACK_PX = 12;

export interface ScrollHandlers {
  onScroll: () => void;
  onWheel: (e: { deltaY: number }) => void;
  onTouchStart: (e: { touches: ArrayLike<{ clientY: number }> }) => void;
  onTouchMove: (e: { touches: ArrayLike<{ clientY: number }> }) => void;
}

// Message anchors (not notices), with their tops in the scroll container's coordinates.
function anchorTops(el: HTMLElement): number[] {
  const base = el.getBoundingClientRect().top - el.scrollTop;
  const tops: number[] = [];
  for (const wrapper of el.querySelectorAll<HTMLElement>("[data-message-id]")) {
    if (wrapper.dataset.role === "system") continue;
    const anchor = wrapper.querySelector<HTMLElement>("[data-anchor]") ?? wrapper;
    tops.push(anchor.getBoundingClientRect().top - base);
  }
  return tops;
}

function scrollToTop(el: HTMLElement, top: number): void {
  if (typeof el.scrollTo === "function") el.scrollTo({ top, behavior: "smooth" });
  else el.scrollTop = top;
}

// Follows the bottom while the user has not scrolled away from it, and tells whether a
// previous or next message lies above or below the view. `signature` changes whenever new
// content should pull the view down.
export function useTranscriptScroll(ref: RefObject<HTMLElement | null>, signature: string) {
  const following = useRef(true);
  const touchY = useRef<number | null>(null);
  const [nav, setNav] = useState({ previous: false, next: false });

  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const tops = anchorTops(el);
    const y = el.scrollTop;
    const previous = tops.some((t) => t < y - NAV_SLACK_PX);
    const next = tops.some((t) => t > y + NAV_SLACK_PX);
    setNav((n) => (n.previous === previous && n.next === next ? n : { previous, next }));
  }, [ref]);

  const measureNextFrame = useCallback(() => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(measure);
    else measure();
  }, [measure]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [ref, signature]);

  useEffect(() => {
    measureNextFrame();
  }, [signature, measureNextFrame]);

  const handlers: ScrollHandlers = {
    onScroll: () => {
      const el = ref.current;
      if (!el) return;
      following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
      measureNextFrame();
    },
    onWheel: (e) => {
      if (e.deltaY < 0) following.current = false;
    },
    onTouchStart: (e) => {
      touchY.current = e.touches[0]?.clientY ?? null;
    },
    onTouchMove: (e) => {
      const y = e.touches[0]?.clientY;
      if (touchY.current !== null && y !== undefined && y - touchY.current > 2) {
        following.current = false;
      }
    },
  };

  const go = useCallback(
    (direction: -1 | 1) => {
      const el = ref.current;
      if (!el) return;
      const tops = anchorTops(el);
      if (tops.length === 0) return;
      const y = el.scrollTop;
      let current = 0;
      tops.forEach((t, i) => {
        if (t <= y + CURRENT_SLACK_PX) current = i;
      });
      const target = tops[current + direction];
      if (target !== undefined) scrollToTop(el, target);
    },
    [ref],
  );

  return { handlers, nav, previous: () => go(-1), next: () => go(1) };
}
