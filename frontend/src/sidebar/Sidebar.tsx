import { Download, MoreHorizontal, PanelLeftClose, Search, Settings, SquarePen, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../bridge";
import { hasCommandKey, useKey } from "../app/keys";
import { Button, Dialog } from "../components/ui";
import { useLayoutStore } from "../stores/layout";
import { usePermissionQueue, useQuestionQueue } from "../stores/queues";
import { useSessionStore, type SidebarSession } from "../stores/session";
import {
  deleteSequentially,
  groupSessions,
  relativeTime,
  sessionAtDigit,
  waitingBySession,
  type SessionGroup,
  type Waiting,
} from "./order";

export const MORE_MENU_CLOSE_MS = 140;

export interface SidebarProps {
  onNewSession: () => void;
  onSearch: () => void;
  onSettings?: () => void;
  onUpdate?: () => void;
}

type Pending =
  | { kind: "session"; session: SidebarSession }
  | { kind: "workspace"; group: SessionGroup };

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

export function Sidebar({ onNewSession, onSearch, onSettings, onUpdate }: SidebarProps) {
  const sessions = useSessionStore((s) => s.sessions);
  const activeId = useSessionStore((s) => s.activeSessionID);
  const streaming = useSessionStore((s) => s.streamingSessions);
  const questions = useQuestionQueue((s) => s.queue);
  const approvals = usePermissionQueue((s) => s.queue);
  const groups = useMemo(() => groupSessions(sessions), [sessions]);
  const waiting = useMemo(() => waitingBySession(questions, approvals), [questions, approvals]);
  const now = useNow();

  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useKey("app", (e) => {
    if (!hasCommandKey(e) || e.shiftKey || e.altKey) return false;
    if (!/^[1-9]$/.test(e.key)) return false;
    const id = sessionAtDigit(groups, Number(e.key));
    if (!id) return false;
    useSessionStore.getState().setActiveSession(id);
    return true;
  });

  const closeDialog = () => {
    if (busy) return;
    setPending(null);
    setError("");
  };

  const confirm = async () => {
    if (!pending || busy) return;
    const ids =
      pending.kind === "session" ? [pending.session.id] : pending.group.sessions.map((s) => s.id);
    setBusy(true);
    setError("");
    const outcome = await deleteSequentially(
      ids,
      (id) => api.DeleteSession(id),
      (id) => useSessionStore.getState().removeSession(id),
    );
    setBusy(false);
    if (outcome.error !== null) {
      setError(outcome.error);
      return;
    }
    setPending(null);
  };

  return (
    <div className="sidebar">
      <div className="sidebar-head" data-drag-region="">
        <button
          type="button"
          className="icon-button"
          aria-label="Collapse sidebar"
          title="Collapse sidebar"
          onClick={() => useLayoutStore.getState().toggleLeft()}
        >
          <PanelLeftClose size={16} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" aria-label="Search" title="Search" onClick={onSearch}>
          <Search size={16} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" aria-label="New chat" title="New chat" onClick={onNewSession}>
          <SquarePen size={16} aria-hidden="true" />
        </button>
      </div>
      <nav className="sidebar-body" aria-label="Sessions">
        {groups.length === 0 ? (
          <p className="sidebar-empty">No sessions yet. Use New chat in the header.</p>
        ) : (
          groups.map((g) => (
            <section key={g.key} className="sidebar-group">
              <div className="sidebar-group-head">
                <span className="sidebar-group-name" title={g.key}>
                  {g.name}
                </span>
                <button
                  type="button"
                  className="icon-button sidebar-group-remove"
                  title="Remove workspace from sidebar"
                  aria-label={`Remove workspace ${g.name}`}
                  disabled={busy}
                  onClick={() => setPending({ kind: "workspace", group: g })}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              </div>
              {g.sessions.map((s) => (
                <SessionRow
                  key={s.id}
                  session={s}
                  active={s.id === activeId}
                  streaming={s.id in streaming}
                  waiting={waiting[s.id]}
                  now={now}
                  deleteDisabled={busy}
                  onDelete={() => setPending({ kind: "session", session: s })}
                />
              ))}
            </section>
          ))
        )}
      </nav>
      <div className="sidebar-foot">
        <MoreMenu onSettings={onSettings} />
        <button type="button" className="sidebar-foot-button" onClick={onUpdate}>
          <Download size={14} aria-hidden="true" />
          Update
        </button>
      </div>
      <DeleteDialog
        pending={pending}
        busy={busy}
        error={error}
        onCancel={closeDialog}
        onConfirm={() => void confirm()}
      />
    </div>
  );
}

function SessionRow({
  session,
  active,
  streaming,
  waiting,
  now,
  deleteDisabled,
  onDelete,
}: {
  session: SidebarSession;
  active: boolean;
  streaming: boolean;
  waiting: Waiting | undefined;
  now: number;
  deleteDisabled: boolean;
  onDelete: () => void;
}) {
  const activate = () => useSessionStore.getState().setActiveSession(session.id);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      activate();
    }
  };
  const dot = waiting ? "waiting" : streaming ? "running" : "idle";
  const dotLabel = waiting ? "needs your input" : streaming ? "running" : undefined;
  return (
    <div
      role="button"
      tabIndex={0}
      className="session-row"
      data-active={active || undefined}
      data-session-id={session.id}
      title={session.title}
      onClick={activate}
      onKeyDown={onKeyDown}
    >
      <span
        className={`session-dot session-dot-${dot}`}
        {...(dotLabel ? { role: "img", "aria-label": dotLabel } : { "aria-hidden": true })}
      />
      <span className="session-title">{session.title}</span>
      {waiting ? (
        <span className="session-label session-label-waiting">{waiting}</span>
      ) : (
        <span className="session-label session-time">{relativeTime(session.lastActivity, now)}</span>
      )}
      <button
        type="button"
        className="icon-button session-delete"
        aria-label="Delete session"
        title="Delete session"
        disabled={deleteDisabled}
        onClick={(e) => {
          e.stopPropagation();
          onDelete();
        }}
      >
        <Trash2 size={12} aria-hidden="true" />
      </button>
    </div>
  );
}

function MoreMenu({ onSettings }: { onSettings?: () => void }) {
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const cancelClose = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const show = () => {
    cancelClose();
    setOpen(true);
  };
  const closeSoon = () => {
    cancelClose();
    timer.current = setTimeout(() => setOpen(false), MORE_MENU_CLOSE_MS);
  };
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        cancelClose();
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  useEffect(() => cancelClose, []);
  return (
    <div
      ref={root}
      className="more-menu"
      onPointerEnter={show}
      onPointerLeave={closeSoon}
      onFocus={show}
      onBlur={(e) => {
        if (!root.current?.contains(e.relatedTarget as Node | null)) closeSoon();
      }}
    >
      <button
        type="button"
        className="sidebar-foot-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={show}
      >
        <MoreHorizontal size={14} aria-hidden="true" />
        More
      </button>
      {open ? (
        <div className="more-menu-list" role="menu">
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              cancelClose();
              setOpen(false);
              onSettings?.();
            }}
          >
            <Settings size={14} aria-hidden="true" />
            Settings
          </button>
        </div>
      ) : null}
    </div>
  );
}

function DeleteDialog({
  pending,
  busy,
  error,
  onCancel,
  onConfirm,
}: {
  pending: Pending | null;
  busy: boolean;
  error: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  let title = "";
  let text = "";
  let action = "";
  if (pending?.kind === "session") {
    title = "Delete session";
    const name = pending.session.title || "this session";
    text = `Delete "${name}"? Chat history cannot be recovered.`;
    action = "Delete";
  } else if (pending?.kind === "workspace") {
    const n = pending.group.sessions.length;
    title = "Remove workspace";
    text =
      `Remove "${pending.group.name}" from the sidebar? This deletes ${n} Orvello ` +
      `session${n === 1 ? "" : "s"} under this workspace, but does not delete the project ` +
      `folder on disk.`;
    action = "Remove";
  }
  return (
    <Dialog
      open={pending !== null}
      onOpenChange={(open) => {
        if (!open) onCancel();
      }}
      closable={!busy}
      title={title}
      description={text}
      footer={
        <>
          <Button variant="outline" disabled={busy} onClick={onCancel}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={onConfirm}>
            {busy ? "Deleting…" : action}
          </Button>
        </>
      }
    >
      {error ? (
        <p className="ui-dialog-error" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}
