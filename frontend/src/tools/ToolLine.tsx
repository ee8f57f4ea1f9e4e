import { ChevronDown, ChevronRight, Clock } from "lucide-react";
import { useState, type KeyboardEvent } from "react";
import { LinkText } from "../components/LinkText";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import type { ToolEntry } from "../stores/session";
import {
  describeTool,
  formatDuration,
  groupSummary,
  hasChangePreview,
  inputText,
  isActive,
  outputText,
  statusTone,
  toolDisplayName,
  toolVerb,
} from "./describe";
import { DiffView } from "./DiffView";
import { useChangePreview } from "./useChangePreview";

function toggleKeys(e: KeyboardEvent, toggle: () => void): void {
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    toggle();
  }
}

function Section({ title, text, tone }: { title: string; text: string; tone?: "danger" }) {
  return (
    <div className="tool-section">
      <div className="tool-section-title">{title}</div>
      <pre className="tool-section-body" data-tone={tone}>
        <LinkText text={text} />
      </pre>
    </div>
  );
}

function LinePreview({ tool, sessionId }: { tool: ToolEntry; sessionId: string }) {
  const { loading, preview } = useChangePreview(tool.name, tool.args, sessionId, tool.status, true);
  const selectGitDiff = useInspectorStore((s) => s.selectGitDiff);
  const openRightPanel = useLayoutStore((s) => s.openRightPanel);
  if (!preview) {
    if (loading) {
      return (
        <div className="tool-section">
          <div className="tool-section-title">Diff</div>
          <div className="tool-loading">Loading…</div>
        </div>
      );
    }
    const input = inputText(tool);
    return input ? <Section title="Input" text={input} /> : null;
  }
  return (
    <div className="tool-section">
      <div className="tool-preview-head">
        <span className="tool-section-title">Diff</span>
        <span className="tool-preview-path">{preview.path}</span>
        <button
          type="button"
          className="link-button"
          title="Open this diff in the review pane"
          onClick={() => {
            selectGitDiff(sessionId, preview.path);
            openRightPanel();
          }}
        >
          Open in review
        </button>
      </div>
      <DiffView
        oldText={preview.oldContent}
        newText={preview.newContent}
        fileName={preview.path}
        layout="compact"
        hideTitles
      />
    </div>
  );
}

export function ToolLine({
  tool,
  sessionId,
  hideVerb = false,
}: {
  tool: ToolEntry;
  sessionId: string;
  hideVerb?: boolean;
}) {
  const [toggled, setToggled] = useState<boolean | null>(null);
  const previewable = hasChangePreview(tool);
  const input = previewable ? "" : inputText(tool);
  const output = outputText(tool.result);
  const openable =
    previewable || output !== "" || input !== "" || tool.diagnostic !== undefined;
  const open = openable && (toggled ?? tool.status === "error");
  const toggle = () => setToggled(!open);
  const duration = tool.durationMs !== undefined ? formatDuration(tool.durationMs) : "";

  return (
    <div className="tool-line" data-status={tool.status} data-tool={tool.name}>
      <div
        className="tool-row"
        role={openable ? "button" : undefined}
        tabIndex={openable ? 0 : undefined}
        aria-expanded={openable ? open : undefined}
        onClick={openable ? toggle : undefined}
        onKeyDown={openable ? (e) => toggleKeys(e, toggle) : undefined}
      >
        <span className="status-dot" data-tone={statusTone(tool.status)} aria-hidden="true" />
        {hideVerb ? null : <span className="tool-verb">{toolVerb(tool.name)}</span>}
        <span className="tool-description">{describeTool(tool)}</span>
        <span className="tool-name">
          {toolDisplayName(tool.name)}
          {duration ? ` · ${duration}` : ""}
        </span>
      </div>
      {open ? (
        <div className="tool-body">
          {previewable ? (
            <LinePreview tool={tool} sessionId={sessionId} />
          ) : input ? (
            <Section title={tool.name === "bash" ? "Command" : "Input"} text={input} />
          ) : null}
          {output ? (
            <Section
              title="Output"
              text={output}
              {...(tool.status === "error" ? { tone: "danger" as const } : {})}
            />
          ) : null}
          {tool.diagnostic ? (
            <Section title="Diagnostic" text={JSON.stringify(tool.diagnostic, null, 2)} />
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export function ToolGroup({ tools, sessionId }: { tools: ToolEntry[]; sessionId: string }) {
  const [toggled, setToggled] = useState<boolean | null>(null);
  const first = tools[0];
  if (tools.length === 1 && first) return <ToolLine tool={first} sessionId={sessionId} />;

  const failed = tools.some((t) => t.status === "error");
  const running = tools.some(isActive);
  const tone = failed ? "error" : running ? "running" : "success";
  const timed = tools.filter((t) => t.durationMs !== undefined && t.durationMs >= 0);
  const total = timed.reduce((sum, t) => sum + (t.durationMs ?? 0), 0);
  const open = toggled ?? (running || failed);
  const toggle = () => setToggled(!open);

  return (
    <div className="tool-group" data-open={open || undefined}>
      <div
        className="tool-group-head"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        onClick={toggle}
        onKeyDown={(e) => toggleKeys(e, toggle)}
      >
        <span className="status-dot" data-tone={tone} aria-hidden="true" />
        <span className="tool-group-summary">{groupSummary(tools)}</span>
        {running ? (
          <span className="tool-group-time">Running…</span>
        ) : timed.length > 0 ? (
          <span className="tool-group-time">
            <Clock size={12} aria-hidden="true" />
            {formatDuration(total)}
          </span>
        ) : null}
        {open ? (
          <ChevronDown size={14} aria-hidden="true" />
        ) : (
          <ChevronRight size={14} aria-hidden="true" />
        )}
      </div>
      {open ? (
        <div className="tool-group-body">
          {tools.map((t) => (
            <ToolLine key={t.toolCallId} tool={t} sessionId={sessionId} hideVerb />
          ))}
        </div>
      ) : null}
    </div>
  );
}
