import { LayoutDashboard } from "lucide-react";
import type { RenderPayload } from "../stores/renderPayload";
import { useInspectorStore } from "../stores/inspector";
import type { ToolEntry } from "../stores/session";

// Sends an interface's message: the short text is shown, the full text goes to the agent.
export type InterfacePromptSender = (display: string, full: string) => void;

// An interface inline in the transcript: while the model forms it, the building placeholder;
// once rendered, its card (the views themselves come with the generative-UI renderers).
export function InterfaceView({
  tool,
  sessionId,
  payload,
  selected,
}: {
  tool: ToolEntry;
  sessionId: string;
  payload: RenderPayload | null;
  selected: boolean;
  onPrompt: InterfacePromptSender;
}) {
  const selectTool = useInspectorStore((s) => s.selectTool);
  if (!payload) {
    return (
      <div className="interface-building" data-tool-call-id={tool.toolCallId}>
        <div className="interface-building-title">Building interface</div>
        <div className="interface-building-line">
          The model is filling a native UI contract; it renders with the Orvello theme when ready.
        </div>
        <div className="interface-progress" aria-hidden="true">
          <span />
        </div>
      </div>
    );
  }
  return (
    <div className="interface-card" data-selected={selected || undefined} data-tool-call-id={tool.toolCallId}>
      <button type="button" className="interface-head" onClick={() => selectTool(sessionId, tool.toolCallId)}>
        <LayoutDashboard size={14} aria-hidden="true" />
        <span className="interface-kind">{payload.version === 4 ? "interface group" : "interface"}</span>
        <span className="interface-title">{payload.title}</span>
      </button>
    </div>
  );
}
