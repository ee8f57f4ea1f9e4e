import { ArrowDown, ArrowUp, ChevronRight, PanelLeftOpen, PanelRightClose, PanelRightOpen } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { LocalFileAttachment } from "../api/types";
import { Composer } from "../composer/Composer";
import { InterfaceView } from "../genui/InterfaceView";
import { PermissionPrompt } from "../prompts/PermissionPrompt";
import { QuestionPrompt } from "../prompts/QuestionPrompt";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import { useQuestionQueue } from "../stores/queues";
import { emptyTranscript, useSessionStore, type Transcript } from "../stores/session";
import { ToolGroup } from "../tools/ToolLine";
import { approvePlan, sendInterfacePrompt, stopTurn, submitMessage } from "./actions";
import {
  buildRenderItems,
  hiddenInterfaceCalls,
  isPendingBlank,
  sessionThinking,
  splitToolGroup,
} from "./items";
import { MessageView, ThinkingIndicator, type PlanHandlers } from "./Message";
import { workspaceLabel } from "./text";
import { useTranscriptScroll } from "./useTranscriptScroll";

const EMPTY = emptyTranscript();

const SUGGESTIONS = [
  {
    title: "Explain this codebase",
    line: "Map structure and key modules",
    prompt: "Help me understand this codebase: list key modules and how they relate.",
  },
  {
    title: "Add a test",
    line: "Cover a recent change with a test",
    prompt: "Review recent changes and add a test where it matters most.",
  },
  {
    title: "Refactor something",
    line: "Find a cleaner version",
    prompt: "Find a good refactor target in this workspace and propose a tighter version.",
  },
] as const;

function Header({ label, title }: { label: string | null; title: string }) {
  const leftCollapsed = useLayoutStore((s) => s.leftCollapsed);
  const rightCollapsed = useLayoutStore((s) => s.rightCollapsed);
  const rightExpanded = useLayoutStore((s) => s.rightExpanded);
  const layout = useLayoutStore.getState;
  return (
    <header className="chat-header" data-drag-region="" data-inset={leftCollapsed || undefined}>
      <div className="chat-header-left">
        {leftCollapsed ? (
          <button type="button" className="icon-button" aria-label="Expand sidebar" title="Expand sidebar" onClick={() => layout().toggleLeft()}>
            <PanelLeftOpen size={16} aria-hidden="true" />
          </button>
        ) : null}
        {label === null ? (
          <span className="chat-header-title">{title}</span>
        ) : (
          <>
            <span className="chat-header-workspace">{label}</span>
            <ChevronRight size={14} aria-hidden="true" />
            <span className="chat-header-title">{title}</span>
          </>
        )}
      </div>
      <div className="chat-header-right">
        {rightCollapsed ? (
          <button type="button" className="icon-button" aria-label="Show workspace" title="Show workspace" onClick={() => layout().toggleRight()}>
            <PanelRightOpen size={16} aria-hidden="true" />
          </button>
        ) : rightExpanded ? (
          <button type="button" className="icon-button" aria-label="Collapse to icon rail" title="Collapse to icon rail" onClick={() => layout().collapseRightPanel()}>
            <PanelRightClose size={16} aria-hidden="true" />
          </button>
        ) : (
          <>
            <button type="button" className="icon-button" aria-label="Expand inspector" title="Expand inspector" onClick={() => layout().openRightPanel()}>
              <PanelRightOpen size={16} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" aria-label="Hide workspace" title="Hide workspace" onClick={() => layout().toggleRight()}>
              <PanelRightClose size={16} aria-hidden="true" />
            </button>
          </>
        )}
      </div>
    </header>
  );
}

function TranscriptList({
  sessionId,
  transcript,
  phase,
  thinking,
  plan,
}: {
  sessionId: string;
  transcript: Transcript;
  phase: string | undefined;
  thinking: boolean;
  plan: PlanHandlers;
}) {
  const items = useMemo(() => buildRenderItems(transcript), [transcript]);
  const hidden = useMemo(() => hiddenInterfaceCalls(transcript), [transcript]);
  const view = useInspectorStore((s) => s.viewsBySession[sessionId]);
  const scroller = useRef<HTMLDivElement>(null);
  const pendingLength = transcript.messages.reduce(
    (n, m) => (m.role === "assistant" && m.pending ? n + m.content.length : n),
    0,
  );
  const signature = `${sessionId}:${transcript.messages.length}:${pendingLength}:${transcript.toolOrder.length}:${thinking}`;
  const { handlers, nav, previous, next } = useTranscriptScroll(scroller, signature);
  const active = phase === "thinking" || phase === "streaming";
  const onPrompt = useCallback(
    (display: string, full: string) => void sendInterfacePrompt(sessionId, display, full),
    [sessionId],
  );
  const showsPendingBlank = transcript.messages.some(isPendingBlank);

  return (
    <div className="transcript-wrap">
      <div className="transcript" ref={scroller} {...handlers}>
        {items.map((item) => {
          if (item.kind === "message") {
            const m = item.message;
            return isPendingBlank(m) ? (
              <ThinkingIndicator key={m.id} active={active} />
            ) : (
              <MessageView key={m.id} message={m} plan={plan} />
            );
          }
          const parts = splitToolGroup(item.toolIds, transcript, hidden);
          return parts.map((part) =>
            part.kind === "run" ? (
              <ToolGroup key={part.tools[0]!.toolCallId} tools={part.tools} sessionId={sessionId} />
            ) : (
              <InterfaceView
                key={part.tool.toolCallId}
                tool={part.tool}
                sessionId={sessionId}
                payload={part.payload}
                selected={view?.kind === "tool" && view.toolCallId === part.tool.toolCallId}
                onPrompt={onPrompt}
              />
            ),
          );
        })}
        {thinking && !showsPendingBlank ? <ThinkingIndicator active /> : null}
      </div>
      <div className="message-nav">
        <button type="button" className="icon-button" aria-label="Previous message" title="Previous message" disabled={!nav.previous} onClick={previous}>
          <ArrowUp size={14} aria-hidden="true" />
        </button>
        <button type="button" className="icon-button" aria-label="Next message" title="Next message" disabled={!nav.next} onClick={next}>
          <ArrowDown size={14} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

export interface ChatViewProps {
  // Text the shell wants in the composer ("/" for the command menu); cleared once taken.
  prefill: string;
  onPrefillApplied: () => void;
}

// The middle column: the active session's transcript, its prompts and the composer.
export function ChatView({ prefill, onPrefillApplied }: ChatViewProps) {
  const activeId = useSessionStore((s) => s.activeSessionID);
  const session = useSessionStore((s) => s.sessions.find((x) => x.id === s.activeSessionID));
  const transcript = useSessionStore((s) => (activeId ? s.transcripts[activeId] : undefined)) ?? EMPTY;
  const phase = useSessionStore((s) => (activeId ? s.turnPhases[activeId] : undefined));
  const streaming = useSessionStore((s) => (activeId ? activeId in s.streamingSessions : false));
  const question = useQuestionQueue((s) => s.queue[0]);
  const [composerPrefill, setComposerPrefill] = useState("");

  useEffect(() => {
    if (!prefill) return;
    setComposerPrefill(prefill);
    onPrefillApplied();
  }, [prefill, onPrefillApplied]);

  const label = workspaceLabel(session?.workspace);
  const thinking = sessionThinking(phase, transcript);
  const isStreaming = streaming || phase !== undefined;
  const plan = useMemo<PlanHandlers>(
    () => ({
      onKeepDiscussing: () => setComposerPrefill("I want to keep refining this plan: "),
      onApprove: (text) => {
        if (activeId) void approvePlan(activeId, text);
      },
    }),
    [activeId],
  );
  const onSubmit = useCallback(
    (text: string, attachments: LocalFileAttachment[]) => submitMessage(activeId, text, attachments),
    [activeId],
  );
  const onStop = useCallback(async () => {
    if (activeId) await stopTurn(activeId);
  }, [activeId]);
  const clearPrefill = useCallback(() => setComposerPrefill(""), []);

  if (!activeId) {
    return (
      <section className="chat-view">
        <Header label={null} title="Orvello" />
        <div className="chat-empty">
          <div className="chat-empty-heading">No sessions yet</div>
          <div className="chat-empty-line">Start with New chat, pick a workspace, and work with the agent.</div>
        </div>
      </section>
    );
  }

  const title = session?.title || "Untitled";
  const questionHere = question !== undefined && (!question.session_id || question.session_id === activeId);
  const composer = (variant: "docked" | "hero") => (
    <Composer
      sessionId={activeId}
      workspaceLabel={label}
      prefill={composerPrefill}
      onPrefillApplied={clearPrefill}
      onSubmit={onSubmit}
      onStop={onStop}
      isStreaming={isStreaming}
      disabled={false}
      variant={variant}
    />
  );
  const empty = transcript.messages.length === 0 && transcript.toolOrder.length === 0 && !thinking;

  if (empty) {
    return (
      <section className="chat-view">
        <Header label={label} title={title} />
        <div className="chat-hero">
          <h1 className="chat-hero-heading">Where shall we begin?</h1>
          <p className="chat-hero-line">An idea, a half-thought, a paste — Orvello takes it from there.</p>
          <PermissionPrompt />
          {questionHere ? <QuestionPrompt workspaceLabel={label} variant="hero" /> : composer("hero")}
          <div className="suggestions">
            {SUGGESTIONS.map((s) => (
              <button key={s.title} type="button" className="suggestion" onClick={() => setComposerPrefill(s.prompt)}>
                <span className="suggestion-title">{s.title}</span>
                <span className="suggestion-line">{s.line}</span>
              </button>
            ))}
          </div>
        </div>
      </section>
    );
  }

  return (
    <section className="chat-view">
      <Header label={label} title={title} />
      <TranscriptList sessionId={activeId} transcript={transcript} phase={phase} thinking={thinking} plan={plan} />
      <div className="chat-dock">
        <PermissionPrompt />
        {questionHere ? <QuestionPrompt workspaceLabel={label} variant="docked" /> : composer("docked")}
      </div>
    </section>
  );
}
