// How the page reaches the host: a transport carries calls and named events.

export class HostError extends Error {
  override name = "HostError";
}

export type Listener = (value: unknown) => void;

export interface Transport {
  readonly kind: "window" | "browser" | "none";
  // Resolves with the call's decoded result; rejects with a HostError holding the host's text.
  call(method: string, args: readonly unknown[]): Promise<unknown>;
  // Starts the event flow on first use; answers the unsubscribe function.
  subscribe(name: string, listener: Listener): () => void;
}

// The event record both shells deliver.
export interface HostEvent {
  seq: number;
  name: string;
  value: unknown;
}

// Subscribers by event name, and the position in the host's event sequence.
export class EventHub {
  private readonly listeners = new Map<string, Set<Listener>>();
  lastSeq = 0;

  add(name: string, listener: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(listener);
    return () => {
      this.listeners.get(name)?.delete(listener);
    };
  }

  deliver(ev: HostEvent): void {
    if (ev.seq > this.lastSeq) this.lastSeq = ev.seq;
    for (const listener of [...(this.listeners.get(ev.name) ?? [])]) {
      try {
        listener(ev.value);
      } catch (err) {
        console.error(`event handler for ${ev.name} failed`, err);
      }
    }
  }
}

export function asHostEvent(v: unknown): HostEvent | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.seq !== "number" || typeof r.name !== "string") return null;
  return { seq: r.seq, name: r.name, value: r.value };
}

export function callOutcome(outcome: unknown): unknown {
  if (typeof outcome !== "object" || outcome === null) {
    throw new HostError("malformed reply from the host");
  }
  const r = outcome as Record<string, unknown>;
  if (r.ok === true) return r.result ?? null;
  throw new HostError(typeof r.error === "string" ? r.error : "call failed");
}

export const noneTransport: Transport = {
  kind: "none",
  call: (method) => Promise.reject(new HostError(`${method}: the desktop host is not available`)),
  subscribe: () => () => {},
};
