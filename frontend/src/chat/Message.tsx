import { Check, ChevronDown, ChevronRight, Copy, File, Image } from "lucide-react";
import { useState } from "react";
import { Markdown } from "../components/Markdown";
import { useCopy } from "../components/useCopy";
import type { TranscriptMessage } from "../stores/session";
import { extensionLabel, extensionOf, isImageName, parsePlan, parseTrailer } from "./text";

export interface PlanHandlers {
  onKeepDiscussing: () => void;
  onApprove: (plan: string) => void;
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const { copied, copy } = useCopy();
  return (
    <button type="button" className="copy-button" aria-label={label} onClick={() => copy(text)}>
      {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

function AttachmentChip({ name }: { name: string }) {
  if (isImageName(name)) {
    return (
      <span className="attachment-tile" title={name}>
        <Image size={16} aria-hidden="true" />
        <span className="attachment-ext">{extensionOf(name).toUpperCase()}</span>
      </span>
    );
  }
  return (
    <span className="attachment-chip">
      <File size={14} aria-hidden="true" />
      <span className="attachment-name">{name}</span>
      <span className="attachment-kind">File · {extensionLabel(name)}</span>
    </span>
  );
}

function UserMessage({ message }: { message: TranscriptMessage }) {
  const trailer = parseTrailer(message.content);
  const body = trailer ? trailer.body : message.content;
  return (
    <div className="user-message" data-anchor="">
      {trailer ? (
        <div className="attachment-chips">
          {trailer.names.map((name, i) => (
            <AttachmentChip key={`${i}-${name}`} name={name} />
          ))}
        </div>
      ) : null}
      {body.trim() ? <div className="user-bubble">{body}</div> : null}
      {message.failed ? <div className="failed-note">Failed to send</div> : null}
      <div className="message-actions">
        <CopyButton text={message.content} label="Copy message" />
      </div>
    </div>
  );
}

function SystemMessage({ message }: { message: TranscriptMessage }) {
  const [open, setOpen] = useState(false);
  const d = message.diagnostic;
  const json = d ? JSON.stringify(d, null, 2) : "";
  return (
    <div className="system-notice">
      <div className="system-notice-line">
        <span className="system-notice-text">{message.content}</span>
        {d ? (
          <button type="button" className="link-button" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
            Details
          </button>
        ) : null}
      </div>
      {d && open ? (
        <div className="diagnostic-box">
          <div className="diagnostic-head">
            <span>
              {d.code || "diagnostic"}
              {d.source ? ` · ${d.source}` : ""}
            </span>
            <CopyButton text={json} label="Copy error details" />
          </div>
          <pre>{json}</pre>
        </div>
      ) : null}
    </div>
  );
}

function PlanCard({
  message,
  handlers,
}: {
  message: TranscriptMessage;
  handlers: PlanHandlers;
}) {
  const plan = parsePlan(message.content);
  if (!plan) return null;
  return (
    <>
      {plan.before ? <Markdown text={plan.before} /> : null}
      <div className="plan-card" data-complete={plan.complete || undefined}>
        <div className="plan-card-head">
          <div className="plan-card-title">Proposed Plan</div>
          <div className="plan-card-sub">
            {plan.complete ? "Approving exits Plan Mode and starts execution" : "Generating plan"}
          </div>
        </div>
        <Markdown text={plan.plan} />
        {plan.complete && !message.pending ? (
          <div className="plan-card-actions">
            <button type="button" onClick={handlers.onKeepDiscussing}>
              Keep discussing
            </button>
            <button type="button" className="primary" onClick={() => handlers.onApprove(plan.plan)}>
              Approve and start
            </button>
          </div>
        ) : null}
      </div>
      {plan.after ? <Markdown text={plan.after} /> : null}
    </>
  );
}

function AssistantMessage({ message, plan }: { message: TranscriptMessage; plan: PlanHandlers }) {
  const hasPlan = message.content.includes("<proposed_plan>");
  return (
    <div className="assistant-message" data-anchor="">
      {hasPlan ? <PlanCard message={message} handlers={plan} /> : <Markdown text={message.content || " "} />}
      {message.pending ? null : (
        <div className="message-actions">
          <CopyButton text={message.content} label="Copy message" />
        </div>
      )}
    </div>
  );
}

export function MessageView({ message, plan }: { message: TranscriptMessage; plan: PlanHandlers }) {
  return (
    <div className="message" data-message-id={message.id} data-role={message.role}>
      {message.role === "user" ? (
        <UserMessage message={message} />
      ) : message.role === "system" ? (
        <SystemMessage message={message} />
      ) : (
        <AssistantMessage message={message} plan={plan} />
      )}
    </div>
  );
}

// No reasoning text is shown: the indicator only says that the model is (or was) at work.
export function ThinkingIndicator({ active }: { active: boolean }) {
  return (
    <button
      type="button"
      className="thinking"
      data-active={active || undefined}
      aria-label={active ? "Thinking in progress" : "Thinking completed"}
    >
      <span className="thinking-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      <span aria-hidden="true">{active ? "thinking" : "thought"}</span>
    </button>
  );
}
