import { useCallback, useEffect, useRef, useState } from "react";
import { setClipboard } from "../bridge";

export const COPIED_FEEDBACK_MS = 1200;

// Copies through the shell's clipboard; `copied` reads true for a moment after a success. A
// failed copy changes nothing.
export function useCopy(): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = useCallback((text: string) => {
    setClipboard(text).then(
      () => {
        if (timer.current !== null) clearTimeout(timer.current);
        setCopied(true);
        timer.current = setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPIED_FEEDBACK_MS);
      },
      (err: unknown) => console.warn("copy failed", err),
    );
  }, []);
  return { copied, copy };
}
