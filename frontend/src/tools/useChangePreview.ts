import { useEffect, useState } from "react";
import { buildChangePreview, type ChangePreview } from "./preview";

export interface PreviewState {
  loading: boolean;
  preview: ChangePreview | null;
}

// Builds the change preview of a call while `enabled`, again whenever the tool's name,
// arguments, session or status change. An answer that arrives after a change is dropped.
export function useChangePreview(
  name: string,
  args: unknown,
  sessionId: string,
  status: string,
  enabled: boolean,
): PreviewState {
  const [state, setState] = useState<PreviewState>({ loading: enabled, preview: null });
  useEffect(() => {
    if (!enabled) {
      setState({ loading: false, preview: null });
      return;
    }
    let live = true;
    setState((s) => ({ loading: true, preview: s.preview }));
    buildChangePreview(name, args, sessionId).then(
      (preview) => {
        if (live) setState({ loading: false, preview });
      },
      () => {
        if (live) setState({ loading: false, preview: null });
      },
    );
    return () => {
      live = false;
    };
  }, [name, args, sessionId, status, enabled]);
  return state;
}
