import { ChevronDown, ChevronRight, ShieldQuestion } from "lucide-react";
import { useState } from "react";
import { hasCommandKey, useKey } from "../app/keys";
import { usePermissionQueue, type Queued } from "../stores/queues";
import { useSessionStore } from "../stores/session";
import type { PermissionPayload } from "../api/types";
import { hasTeamContext, memberLine } from "./member";
import { readArgsObject } from "../tools/args";
import { argsText, cut } from "../tools/describe";
import { DiffView } from "../tools/DiffView";
import { useChangePreview } from "../tools/useChangePreview";

// The arguments as compact JSON cut to 2000 characters, or their text when they are no object.
export function argumentsText(args: unknown): string {
  const obj = readArgsObject(args);
  return obj ? cut(JSON.stringify(obj), 2000) : argsText(args);
}

function RequestDetails({ request }: { request: Queued<PermissionPayload> }) {
  const action = request.summary || request.reason || request.permission_class || "";
  const paths = (request.affected_paths ?? []).filter((p) => typeof p === "string" && p !== "");
  const tc = request.team_context;
  return (
    <dl className="permission-details">
      {action ? (
        <>
          {hasTeamContext(tc) ? (
            <>
              <dt>Agent</dt>
              <dd>{memberLine(tc, true)}</dd>
            </>
          ) : null}
          <dt>Action</dt>
          <dd>{action}</dd>
        </>
      ) : null}
      {paths.length > 0 ? (
        <>
          <dt>Affected paths</dt>
          <dd>
            {paths.map((p) => (
              <div key={p}>{p}</div>
            ))}
          </dd>
        </>
      ) : null}
      <dt>Arguments</dt>
      <dd>
        <pre>{argumentsText(request.args)}</pre>
      </dd>
    </dl>
  );
}

function Prompt({ request }: { request: Queued<PermissionPayload> }) {
  const [open, setOpen] = useState(true);
  const resolving = usePermissionQueue((s) => s.resolving);
  const failed = usePermissionQueue((s) => (s.failedId === request.request_id ? s.failedError : null));
  const activeId = useSessionStore((s) => s.activeSessionID);
  const otherSession = useSessionStore((s) =>
    request.session_id && request.session_id !== s.activeSessionID
      ? (s.sessions.find((x) => x.id === request.session_id)?.title || "Untitled")
      : null,
  );
  const queue = usePermissionQueue.getState;
  const sessionId = request.session_id || activeId || "";
  const toolName = request.tool_name || "tool";
  const { loading, preview } = useChangePreview(toolName, request.args, sessionId, "", true);
  const allowSession = request.allow_session === true;

  // Approving from anywhere in the window is what the prompt is for, but never from a key that
  // was meant for something else: not under a dialog, not as the "send" of a text field.
  useKey("prompt", (e, ctx) => {
    if (ctx.modalOpen) return false;
    if (e.key === "Enter" && hasCommandKey(e)) {
      if (ctx.inTextField) return false;
      queue().resolve(true, "once");
      return true;
    }
    if (e.key === "Escape") {
      queue().resolve(false, "once");
      return true;
    }
    if ((e.key === "a" || e.key === "A") && !hasCommandKey(e) && !e.altKey) {
      if (!allowSession || ctx.inTextField) return false;
      queue().resolve(true, "session");
      return true;
    }
    return false;
  });

  return (
    <div className="permission-prompt" role="region" aria-label="Approval request">
      <div className="permission-head">
        <button type="button" className="icon-button" aria-label={open ? "Collapse" : "Expand"} onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        </button>
        <ShieldQuestion size={16} aria-hidden="true" />
        <span className="permission-title">Waiting for your approval</span>
        <span className="permission-tool">{toolName}</span>
        {request.permission_class ? <span className="badge">{request.permission_class}</span> : null}
        {preview ? <span className="permission-path">{preview.path}</span> : null}
        {otherSession !== null ? (
          <span className="permission-session" title="Session">
            {otherSession}
          </span>
        ) : null}
      </div>
      {open ? (
        <div className="permission-body">
          {preview ? (
            <DiffView oldText={preview.oldContent} newText={preview.newContent} fileName={preview.path} layout="compact" hideTitles />
          ) : loading ? (
            <div className="tool-loading">Loading…</div>
          ) : (
            <RequestDetails request={request} />
          )}
        </div>
      ) : null}
      {failed !== null ? (
        <div className="permission-failed" role="alert">
          <span>Approval failed: {failed}</span>
          <button type="button" onClick={() => queue().dismissFailed()}>
            Dismiss
          </button>
          <button type="button" onClick={() => queue().retry()}>
            Retry
          </button>
        </div>
      ) : null}
      <div className="permission-buttons">
        <button type="button" disabled={resolving} onClick={() => queue().resolve(false, "once")}>
          Deny <kbd>Esc</kbd>
        </button>
        {allowSession ? (
          <button type="button" disabled={resolving} onClick={() => queue().resolve(true, "session")}>
            Allow all this session <kbd>A</kbd>
          </button>
        ) : null}
        <button type="button" className="primary" disabled={resolving} onClick={() => queue().resolve(true, "once")}>
          Approve <kbd>⌘↵</kbd>
        </button>
      </div>
    </div>
  );
}

// The first waiting permission request, whichever session is active.
export function PermissionPrompt() {
  const head = usePermissionQueue((s) => s.queue[0]);
  return head ? <Prompt key={head.request_id} request={head} /> : null;
}
