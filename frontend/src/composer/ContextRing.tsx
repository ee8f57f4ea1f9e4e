import { RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { ContextWindowStatusView } from "../api/types";
import { api } from "../bridge";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The share of the window still free, in whole percent within 0..100.
export function remainingPercent(view: Pick<ContextWindowStatusView, "remaining_percent">): number {
  const n = Math.round((Number(view.remaining_percent) || 0) * 100);
  return Math.min(100, Math.max(0, n));
}

const count = (n: number | undefined) =>
  (Number(n) || 0).toLocaleString(undefined, { maximumFractionDigits: 0 });

function colourOf(state: string): string {
  if (state === "critical") return "var(--color-danger)";
  if (state === "warning") return "var(--color-warning)";
  return "var(--color-teal)";
}

const RADIUS = 8;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

// `refreshKey` changes whenever the status may have moved (session, model, sending, streaming).
export function ContextRing({ sessionId, model, refreshKey }: { sessionId: string | null; model: string; refreshKey: string }) {
  const [status, setStatus] = useState<ContextWindowStatusView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const [focus, setFocus] = useState("");
  const [compacting, setCompacting] = useState(false);
  const generation = useRef(0);

  const refresh = useCallback(() => {
    if (!sessionId) return;
    const mine = ++generation.current;
    setLoading(true);
    api.GetContextWindowStatus(sessionId).then(
      (view) => {
        if (mine !== generation.current) return;
        setStatus(view);
        setError(null);
        setLoading(false);
      },
      (err: unknown) => {
        if (mine !== generation.current) return;
        setError(errorText(err));
        setLoading(false);
      },
    );
  }, [sessionId]);

  useEffect(() => {
    refresh();
  }, [refresh, model, refreshKey]);

  const compact = async () => {
    if (!sessionId || compacting) return;
    setCompacting(true);
    try {
      const result = await api.CompactSession(sessionId, focus);
      generation.current++;
      setStatus(result.after);
      setError(null);
      setFocus("");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setCompacting(false);
    }
  };

  const pct = status ? remainingPercent(status) : 0;
  const state = status?.state || "normal";
  const title = status
    ? `Context: ${pct}% remaining${status.estimated ? " (estimated)" : ""}`
    : "Context status";

  return (
    <div className="context-ring">
      <button
        type="button"
        className="context-gauge"
        title={title}
        aria-label={title}
        aria-expanded={open}
        data-loading={(!status && loading) || undefined}
        onClick={() => setOpen(!open)}
      >
        <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden="true">
          <circle cx="10" cy="10" r={RADIUS} fill="none" stroke="var(--color-rule-strong)" strokeWidth="2.5" />
          <circle
            cx="10"
            cy="10"
            r={RADIUS}
            fill="none"
            stroke={colourOf(state)}
            strokeWidth="2.5"
            strokeDasharray={`${(CIRCUMFERENCE * pct) / 100} ${CIRCUMFERENCE}`}
            transform="rotate(-90 10 10)"
          />
          {pct > 28 ? <line className="context-tick" x1="10" y1="0.5" x2="10" y2="3" /> : null}
          {pct > 58 ? <line className="context-tick" x1="19.5" y1="10" x2="17" y2="10" /> : null}
        </svg>
      </button>
      {open ? (
        <div className="context-popover">
          <div className="context-popover-head">
            <span className="context-popover-title">Context window</span>
            <span className="context-model">{status?.model || model || "No model"}</span>
            <button type="button" className="icon-button" aria-label="Refresh context status" title="Refresh context status" onClick={refresh}>
              <RefreshCw size={12} aria-hidden="true" />
            </button>
          </div>
          {status ? (
            <dl className="context-rows">
              <dt>Remaining</dt>
              <dd>
                {count(status.remaining_tokens)} ({pct}%)
              </dd>
              <dt>Used</dt>
              <dd>{count(status.used_tokens)}</dd>
              <dt>Usable</dt>
              <dd>{count(status.usable_input_tokens)}</dd>
              <dt>Threshold</dt>
              <dd>{count(status.threshold_tokens)}</dd>
              <dt>Window</dt>
              <dd>{count(status.context_window)}</dd>
              <dt>Auto</dt>
              <dd>{status.auto_compact_enabled ? "On" : "Off"}</dd>
              {status.estimated ? <dd className="context-estimated">Estimated token count</dd> : null}
            </dl>
          ) : (
            <div className="context-empty">{loading ? "Loading…" : "No context status yet"}</div>
          )}
          {error ? <div className="context-error">{error}</div> : null}
          <div className="context-compact">
            <input
              placeholder="Compact focus (optional)"
              aria-label="Compact focus (optional)"
              value={focus}
              onChange={(e) => setFocus(e.target.value)}
            />
            <button type="button" disabled={!sessionId || compacting} onClick={() => void compact()}>
              Compact now
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
