// What the transcript shows, in order: messages, and the tool calls of a turn gathered into
// groups that a message between them splits.

import { parseRenderPayload, type RenderPayload } from "../stores/renderPayload";
import type { ToolEntry, Transcript, TranscriptMessage, TurnPhase } from "../stores/session";

export type RenderItem =
  | { kind: "message"; message: TranscriptMessage }
  | { kind: "tools"; turnId: string; toolIds: string[] };

export type PayloadParser = (result: string) => RenderPayload | null;

const timeOf = (iso: string | undefined) => {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(t) ? t : 0;
};

export function buildRenderItems(t: Transcript): RenderItem[] {
  type Keyed = { time: number; order: number; item: RenderItem | { kind: "tool"; tool: ToolEntry } };
  const keyed: Keyed[] = t.messages.map((message, i) => ({
    time: timeOf(message.createdAt),
    order: i,
    item: { kind: "message", message },
  }));
  t.toolOrder.forEach((id, i) => {
    const tool = t.tools[id];
    if (tool) {
      keyed.push({
        time: timeOf(tool.createdAt),
        order: t.messages.length + i,
        item: { kind: "tool", tool },
      });
    }
  });
  keyed.sort((a, b) => a.time - b.time || a.order - b.order);

  const out: RenderItem[] = [];
  for (const { item } of keyed) {
    if (item.kind !== "tool") {
      out.push(item);
      continue;
    }
    const last = out[out.length - 1];
    if (last?.kind === "tools" && last.turnId === item.tool.turnId) {
      last.toolIds.push(item.tool.toolCallId);
    } else {
      out.push({ kind: "tools", turnId: item.tool.turnId, toolIds: [item.tool.toolCallId] });
    }
  }
  return out;
}

function successfulPayload(tool: ToolEntry, parse: PayloadParser): RenderPayload | null {
  if (tool.name !== "render_ui" || tool.status !== "success") return null;
  return parse(tool.result ?? "");
}

// Calls that repeat an interface an earlier successful call already shows: the first call of
// an interface id stays and shows the merged state.
export function hiddenInterfaceCalls(
  t: Transcript,
  parse: PayloadParser = parseRenderPayload,
): Set<string> {
  const seen = new Set<string>();
  const hidden = new Set<string>();
  for (const id of t.toolOrder) {
    const tool = t.tools[id];
    const uiId = tool ? successfulPayload(tool, parse)?.uiId : undefined;
    if (!uiId) continue;
    if (seen.has(uiId)) hidden.add(id);
    else seen.add(uiId);
  }
  return hidden;
}

export type GroupPart =
  | { kind: "run"; tools: ToolEntry[] }
  | { kind: "interface"; tool: ToolEntry; payload: RenderPayload | null };

// A group's calls as shown: interfaces inline (one being built, or one that rendered), the
// other calls in runs between them.
export function splitToolGroup(
  toolIds: readonly string[],
  t: Transcript,
  hidden: ReadonlySet<string>,
  parse: PayloadParser = parseRenderPayload,
): GroupPart[] {
  const parts: GroupPart[] = [];
  for (const id of toolIds) {
    const tool = t.tools[id];
    if (!tool || hidden.has(id)) continue;
    if (tool.name === "render_ui") {
      if (tool.status === "pending" || tool.status === "running") {
        parts.push({ kind: "interface", tool, payload: null });
        continue;
      }
      const payload = successfulPayload(tool, parse);
      if (payload) {
        parts.push({ kind: "interface", tool, payload });
        continue;
      }
    }
    const last = parts[parts.length - 1];
    if (last?.kind === "run") last.tools.push(tool);
    else parts.push({ kind: "run", tools: [tool] });
  }
  return parts;
}

export const isPendingBlank = (m: TranscriptMessage) =>
  m.role === "assistant" && m.pending === true && m.content.trim() === "";

// The model is at work without anything on screen to show for it yet.
export function sessionThinking(phase: TurnPhase | undefined, t: Transcript): boolean {
  if (phase !== "thinking" && phase !== "streaming") return false;
  const busy = Object.values(t.tools).some((e) => e.status === "pending" || e.status === "running");
  const visible = t.messages.some(
    (m) => m.role === "assistant" && m.pending === true && m.content.trim() !== "",
  );
  return !busy && !visible;
}
