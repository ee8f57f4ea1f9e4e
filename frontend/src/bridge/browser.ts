// Browser mode: calls are POSTs to /api/call/<Name>; events come from the text/event-stream at
// /api/events, read with fetch (the token travels in a header) and resumed after the last seq
// seen when the stream breaks.

import {
  EventHub,
  HostError,
  callOutcome,
  type HostEvent,
  type Listener,
  type Transport,
} from "./transport";

export const TOKEN_HEADER = "X-Orvello-Token";
export const TOKEN_STORAGE_KEY = "orvello-token";

export interface BrowserOptions {
  token: string;
  fetch: typeof fetch;
  // Wait before reconnecting a broken stream; doubles up to the maximum while it keeps failing.
  reconnectDelayMs?: number;
  maxReconnectDelayMs?: number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
}

export function browserTransport(opts: BrowserOptions): Transport {
  const hub = new EventHub();
  const doFetch = opts.fetch;
  const schedule = opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
  const baseDelay = opts.reconnectDelayMs ?? 500;
  const maxDelay = opts.maxReconnectDelayMs ?? 5000;
  let streaming = false;

  async function readStream(): Promise<boolean> {
    const res = await doFetch(`/api/events?after=${hub.lastSeq}`, {
      headers: { [TOKEN_HEADER]: opts.token, Accept: "text/event-stream" },
      cache: "no-store",
    });
    if (!res.ok || !res.body) return false;
    const parser = new EventStreamParser((ev) => hub.deliver(ev));
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let got = false;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      got = true;
      parser.push(decoder.decode(value, { stream: true }));
    }
    parser.push(decoder.decode());
    return got;
  }

  function streamLoop(delay: number): void {
    readStream().then(
      (gotData) => {
        const next = gotData ? baseDelay : Math.min(delay * 2, maxDelay);
        schedule(() => streamLoop(next), gotData ? baseDelay : delay);
      },
      () => schedule(() => streamLoop(Math.min(delay * 2, maxDelay)), delay),
    );
  }

  return {
    kind: "browser",
    async call(method, args) {
      let res: Response;
      try {
        res = await doFetch(`/api/call/${encodeURIComponent(method)}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", [TOKEN_HEADER]: opts.token },
          body: JSON.stringify(args),
        });
      } catch (err) {
        throw new HostError(err instanceof Error ? err.message : String(err));
      }
      if (!res.ok) {
        const text = (await res.text().catch(() => "")).trim();
        throw new HostError(text || `${method}: HTTP ${res.status}`);
      }
      let outcome: unknown;
      try {
        outcome = await res.json();
      } catch {
        throw new HostError(`${method}: malformed reply from the host`);
      }
      return callOutcome(outcome);
    },
    subscribe(name: string, listener: Listener) {
      const off = hub.add(name, listener);
      if (!streaming) {
        streaming = true;
        streamLoop(baseDelay);
      }
      return off;
    },
  };
}

// Splits a text/event-stream into events: "id:", "event:" and "data:" fields up to an empty
// line; lines starting with ":" are keep-alives.
export class EventStreamParser {
  private buf = "";
  private id: number | null = null;
  private name = "";
  private data: string[] = [];

  constructor(private readonly onEvent: (ev: HostEvent) => void) {}

  push(chunk: string): void {
    this.buf += chunk;
    for (;;) {
      const nl = this.buf.search(/\r\n|\n|\r/);
      if (nl < 0) return;
      const line = this.buf.slice(0, nl);
      const sep = this.buf.startsWith("\r\n", nl) ? 2 : 1;
      this.buf = this.buf.slice(nl + sep);
      this.line(line);
    }
  }

  private line(line: string): void {
    if (line === "") {
      this.dispatch();
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "id") {
      const n = Number(value);
      this.id = Number.isSafeInteger(n) ? n : null;
    } else if (field === "event") {
      this.name = value;
    } else if (field === "data") {
      this.data.push(value);
    }
  }

  private dispatch(): void {
    const id = this.id;
    const name = this.name;
    const data = this.data.join("\n");
    const hadData = this.data.length > 0;
    this.id = null;
    this.name = "";
    this.data = [];
    if (id === null || name === "" || !hadData) return;
    let value: unknown;
    try {
      value = JSON.parse(data);
    } catch {
      return;
    }
    this.onEvent({ seq: id, name, value });
  }
}
