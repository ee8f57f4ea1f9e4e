// Window mode: the page and the desktop shell exchange CustomEvents on `window`, each detail a
// JSON text.

import {
  EventHub,
  HostError,
  asHostEvent,
  callOutcome,
  type Listener,
  type Transport,
} from "./transport";

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export function windowTransport(win: Window): Transport {
  const hub = new EventHub();
  const pending = new Map<number, Pending>();
  let nextId = 1;
  let listening = false;

  win.addEventListener("orvello:reply", (e) => {
    const reply = parseDetail(e);
    if (typeof reply !== "object" || reply === null) return;
    const id = (reply as Record<string, unknown>).id;
    if (typeof id !== "number") return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    try {
      p.resolve(callOutcome(reply));
    } catch (err) {
      p.reject(err);
    }
  });

  function startListening(): void {
    if (listening) return;
    listening = true;
    win.addEventListener("orvello:emit", (e) => {
      const batch = parseDetail(e);
      if (!Array.isArray(batch)) return;
      for (const item of batch) {
        const ev = asHostEvent(item);
        if (ev) hub.deliver(ev);
      }
    });
    win.dispatchEvent(
      new CustomEvent("orvello:listen", { detail: JSON.stringify({ after: hub.lastSeq }) }),
    );
  }

  return {
    kind: "window",
    call(method, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          win.dispatchEvent(
            new CustomEvent("orvello:call", { detail: JSON.stringify({ id, method, args }) }),
          );
        } catch (err) {
          pending.delete(id);
          reject(new HostError(err instanceof Error ? err.message : String(err)));
        }
      });
    },
    subscribe(name: string, listener: Listener) {
      const off = hub.add(name, listener);
      startListening();
      return off;
    },
  };
}

function parseDetail(e: Event): unknown {
  const detail = (e as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return undefined;
  try {
    return JSON.parse(detail) as unknown;
  } catch {
    return undefined;
  }
}
