// What the chat view does with the composer's submissions, the plan cards and the stop button:
// the bound calls, and the local transcript entries that stand for them until the host's
// events arrive.

import type { LocalFileAttachment } from "../api/types";
import { api } from "../bridge";
import { useSessionStore } from "../stores/session";
import { errorToast } from "../stores/toast";
import { formatBytes } from "./text";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const sessions = () => useSessionStore.getState();

const PLAN_COMMAND = /^\/plan(?:\s|$)/i;

// The text shown in the transcript for a message with attachments.
export function displayText(text: string, attachments: readonly LocalFileAttachment[]): string {
  if (attachments.length === 0) return text;
  const names = attachments.map((a) => a.name).join(", ");
  const total = attachments.reduce((sum, a) => sum + (a.size || 0), 0);
  return `${text}\n\nAttachments: ${attachments.length} file(s), ${names} (total ${formatBytes(total)})`;
}

// Leaves plan mode before anything is sent; fails when the host stays in plan mode.
export async function leavePlanMode(sessionId: string): Promise<void> {
  if (sessions().sessionModes[sessionId] !== "plan") return;
  const answered = await api.TogglePlanMode(sessionId);
  const mode = answered === "plan" ? "plan" : "code";
  sessions().setSessionMode(sessionId, mode);
  if (mode !== "code") throw new Error("Could not leave Plan mode.");
}

function failSend(sessionId: string, clientId: string, err: unknown): void {
  console.error("SendUserMessage failed", err);
  sessions().failUserMessage(sessionId, clientId, errorText(err));
  errorToast("Failed to send message", err);
}

export async function runSlashCommand(sessionId: string, text: string): Promise<void> {
  if (PLAN_COMMAND.test(text)) {
    sessions().pushSystemMessage(sessionId, "Plan mode is disabled in the desktop app for now.");
    return;
  }
  try {
    const result = await api.RunSlashCommand(sessionId, text);
    const submitted = result?.submitted_message ?? "";
    const output = result?.output ?? "";
    if (submitted.trim()) sessions().pushUserMessage(sessionId, submitted);
    if (output.trim()) sessions().pushSystemMessage(sessionId, output.trim());
    if (result?.close_session) sessions().deactivateSession(sessionId);
  } catch (err) {
    console.error("RunSlashCommand failed", err);
    sessions().pushSystemMessage(sessionId, errorText(err));
  }
}

// The composer's submission: a slash command, or a message with or without attachments.
export async function submitMessage(
  sessionId: string | null,
  text: string,
  attachments: readonly LocalFileAttachment[],
): Promise<void> {
  if (!sessionId) return;
  if (attachments.length === 0 && text.startsWith("/")) {
    await runSlashCommand(sessionId, text);
    return;
  }
  const clientId = sessions().pushUserMessage(sessionId, displayText(text, attachments));
  try {
    await leavePlanMode(sessionId);
    if (attachments.length > 0) {
      await api.SendUserMessageWithAttachments(sessionId, text, clientId, [...attachments]);
    } else {
      await api.SendUserMessage(sessionId, text, clientId);
    }
  } catch (err) {
    failSend(sessionId, clientId, err);
  }
}

export async function approvePlan(sessionId: string, plan: string): Promise<void> {
  try {
    await leavePlanMode(sessionId);
  } catch (err) {
    console.error("TogglePlanMode failed", err);
    sessions().pushSystemMessage(sessionId, errorText(err));
    return;
  }
  const clientId = sessions().pushUserMessage(sessionId, "Approved the plan. Start implementing.");
  const text = `Implement the approved plan.\n\n<approved_plan>\n${plan}\n</approved_plan>`;
  try {
    await api.SendUserMessage(sessionId, text, clientId);
  } catch (err) {
    console.error("SendUserMessage failed", err);
    sessions().failUserMessage(sessionId, clientId, errorText(err));
  }
}

// A message from an interface: the short text is shown, the full text is sent.
export async function sendInterfacePrompt(
  sessionId: string,
  display: string,
  full: string,
): Promise<void> {
  const clientId = sessions().pushUserMessage(sessionId, display);
  try {
    await api.SendUserMessage(sessionId, full, clientId);
  } catch (err) {
    console.error("SendUserMessage failed", err);
    sessions().failUserMessage(sessionId, clientId, errorText(err));
  }
}

export async function stopTurn(sessionId: string): Promise<void> {
  try {
    await api.CancelCurrentTurn(sessionId);
    sessions().stopSessionTurn(sessionId);
  } catch (err) {
    console.error("CancelCurrentTurn failed", err);
    sessions().pushSystemMessage(sessionId, errorText(err));
  }
}
