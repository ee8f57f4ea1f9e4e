import { ArrowDown, ArrowUp, Info, LoaderCircle } from "lucide-react";
import { useState } from "react";
import type { QuestionPayload } from "../api/types";
import { hasCommandKey, useKey } from "../app/keys";
import { useQuestionQueue, type Queued } from "../stores/queues";
import { hasTeamContext, memberLine } from "./member";

function Question({
  request,
  workspaceLabel,
  variant,
}: {
  request: Queued<QuestionPayload>;
  workspaceLabel: string;
  variant: "docked" | "hero";
}) {
  const options = (request.options ?? []).filter((o) => o && typeof o === "object");
  const firstRecommended = options.findIndex((o) => o.recommended === true);
  const [highlight, setHighlight] = useState(firstRecommended >= 0 ? firstRecommended : 0);
  const [freeText, setFreeText] = useState("");
  const resolving = useQuestionQueue((s) => s.resolving);
  const queue = useQuestionQueue.getState;

  const submit = () => {
    const option = options[highlight] ?? options[0];
    if (!option) return;
    queue().resolve({
      selected_option_id: option.id ?? "",
      selected_label: option.label ?? "",
      free_text: freeText.trim(),
      skipped: false,
    });
  };
  const dismiss = () => queue().resolve({ skipped: true, free_text: freeText.trim() });

  useKey("prompt", (e, ctx) => {
    if (resolving || ctx.modalOpen) return false;
    if (e.key === "Escape") {
      dismiss();
      return true;
    }
    if (e.key === "Enter" && !e.shiftKey && (!ctx.inTextField || hasCommandKey(e))) {
      submit();
      return true;
    }
    if (ctx.inTextField || hasCommandKey(e) || e.altKey) return false;
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      const step = e.key === "ArrowUp" ? -1 : 1;
      setHighlight((h) => Math.min(Math.max(h + step, 0), Math.max(options.length - 1, 0)));
      return true;
    }
    if (/^[1-9]$/.test(e.key)) {
      const n = Number(e.key) - 1;
      if (n >= options.length) return false;
      setHighlight(n);
      return true;
    }
    return false;
  });

  const tc = request.team_context;
  return (
    <div className="question-prompt" data-variant={variant} role="region" aria-label="Question">
      <div className="question-text">{request.question}</div>
      {hasTeamContext(tc) ? <div className="member-line">{memberLine(tc, false)}</div> : null}
      <div className="question-options" role="listbox" aria-label="Options">
        {options.map((o, i) => (
          <div
            key={o.id ?? i}
            role="option"
            aria-selected={i === highlight}
            className="question-option"
            onClick={() => setHighlight(i)}
          >
            <span className="question-option-number">{i + 1}.</span>
            <span className="question-option-text">
              <span className="question-option-label">
                {o.label}
                {o.recommended ? " (Recommended)" : ""}
              </span>
              {o.description ? (
                <span className="question-option-description">
                  <Info size={12} aria-hidden="true" />
                  {o.description}
                </span>
              ) : null}
            </span>
          </div>
        ))}
      </div>
      {request.allow_free_text === true ? (
        <textarea
          className="question-free-text"
          rows={2}
          placeholder="Add any other thoughts…"
          value={freeText}
          onChange={(e) => setFreeText(e.target.value)}
        />
      ) : null}
      <div className="question-foot">
        <span className="question-hint">
          Choose <ArrowUp size={12} aria-hidden="true" />
          <ArrowDown size={12} aria-hidden="true" />
        </span>
        <span className="question-workspace">{workspaceLabel}</span>
        <button type="button" disabled={resolving} onClick={dismiss}>
          Dismiss <kbd>ESC</kbd>
        </button>
        <button type="button" className="primary" disabled={resolving} onClick={submit}>
          Submit {resolving ? <LoaderCircle size={12} className="spin" aria-hidden="true" /> : <kbd>↵</kbd>}
        </button>
      </div>
    </div>
  );
}

// The first waiting question, in place of the composer, when it is this session's (or no
// session's).
export function QuestionPrompt({ workspaceLabel, variant }: { workspaceLabel: string; variant: "docked" | "hero" }) {
  const head = useQuestionQueue((s) => s.queue[0]);
  return head ? <Question key={head.request_id} request={head} workspaceLabel={workspaceLabel} variant={variant} /> : null;
}
