import { decodeAgentEvent } from "../api/events";
import type { AgentEvent } from "../api/types";

let n = 0;

// An agent event as the host delivers it; `id` and `timestamp` may be overridden or removed
// (pass undefined).
export function hostEvent(
  type: string,
  payload: unknown,
  extra: { id?: string | undefined; timestamp?: string | undefined } = {},
): AgentEvent {
  n += 1;
  const raw: Record<string, unknown> = {
    type,
    id: `ev${n}`,
    timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, n)).toISOString(),
    payload,
  };
  if ("id" in extra) raw.id = extra.id;
  if ("timestamp" in extra) raw.timestamp = extra.timestamp;
  const ev = decodeAgentEvent(raw);
  if (!ev) throw new Error("not an event");
  return ev;
}
