// A bridge for tests: bound methods answered by handlers over in-memory state, calls recorded,
// and host events emitted on demand.

import type { MethodName } from "../api/types";
import { setTransport } from "../bridge";
import { HostError, type Listener, type Transport } from "../bridge/transport";

type Handler = (...args: never[]) => unknown;
export type Handlers = Partial<Record<MethodName, Handler>>;

export interface RecordedCall {
  method: string;
  args: unknown[];
}

export class FakeBridge implements Transport {
  readonly kind = "window" as const;
  readonly calls: RecordedCall[] = [];
  private readonly listeners = new Map<string, Set<Listener>>();

  constructor(public handlers: Handlers = {}) {}

  call(method: string, args: readonly unknown[]): Promise<unknown> {
    const copy = JSON.parse(JSON.stringify(args)) as unknown[];
    this.calls.push({ method, args: copy });
    const h = this.handlers[method as MethodName] as ((...a: unknown[]) => unknown) | undefined;
    if (!h) return Promise.reject(new HostError(`unknown method: ${method}`));
    try {
      return Promise.resolve(h(...copy)).catch((err: unknown) => {
        throw new HostError(err instanceof Error ? err.message : String(err));
      });
    } catch (err) {
      return Promise.reject(new HostError(err instanceof Error ? err.message : String(err)));
    }
  }

  subscribe(name: string, listener: Listener): () => void {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(listener);
    return () => set.delete(listener);
  }

  emit(name: string, value: unknown): void {
    for (const l of [...(this.listeners.get(name) ?? [])]) l(value);
  }

  subscribers(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  callsOf(method: MethodName): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }
}

export function installFakeBridge(handlers: Handlers = {}): FakeBridge {
  const bridge = new FakeBridge(handlers);
  setTransport(bridge);
  return bridge;
}
