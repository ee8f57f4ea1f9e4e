import type { TeamContextPayload } from "../api/types";

export function hasTeamContext(tc: TeamContextPayload | null | undefined): tc is TeamContextPayload {
  return !!tc && Object.values(tc).some((v) => typeof v === "string" && v !== "");
}

// "Agent Team · Reviewer/reviewer · review · task_1a2b3c4d"; the task only where asked for.
export function memberLine(tc: TeamContextPayload, withTask: boolean): string {
  let line = `Agent Team · ${tc.agent_name || tc.agent_id || "team agent"}`;
  if (tc.agent_role) line += `/${tc.agent_role}`;
  if (tc.phase) line += ` · ${tc.phase}`;
  if (withTask && tc.task_id) line += ` · ${tc.task_id}`;
  return line;
}
