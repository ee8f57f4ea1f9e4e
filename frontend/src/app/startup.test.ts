import { describe, expect, it } from "vitest";
import type { SessionSummary, StartupStatusView } from "../api/types";
import { NOT_READY_TEXT, STARTUP_ATTEMPTS, phaseText, waitForSessions, type StartupSteps } from "./startup";

type Status = StartupStatusView | Error;

// A host that fails ListSessions `failures` times (or forever), answering StartupStatus from a
// script (the last entry repeats). Sleeps are counted, not waited.
function run(opts: {
  failures?: number;
  statuses?: Status[];
  sessions?: SessionSummary[] | null;
  cancelAfterSleeps?: number;
}) {
  const seen = { phases: [] as string[], fatal: null as string | null, sessions: null as SessionSummary[] | null, sleeps: 0, listCalls: 0 };
  let cancelled = false;
  let i = 0;
  const statuses = opts.statuses ?? [{ phase: "building", ready: false }];
  const steps: StartupSteps = {
    listSessions: async () => {
      seen.listCalls++;
      if (opts.failures === undefined || seen.listCalls <= opts.failures) throw new Error("desktop is not ready");
      return opts.sessions === undefined ? [] : opts.sessions;
    },
    startupStatus: async () => {
      const s = statuses[Math.min(i++, statuses.length - 1)]!;
      if (s instanceof Error) throw s;
      return s;
    },
    sleep: async () => {
      seen.sleeps++;
      if (opts.cancelAfterSleeps !== undefined && seen.sleeps >= opts.cancelAfterSleeps) cancelled = true;
    },
    cancelled: () => cancelled,
    onPhase: (p) => seen.phases.push(phaseText(p)),
    onSessions: (list) => (seen.sessions = list),
    onFatal: (t) => (seen.fatal = t),
  };
  return waitForSessions(steps).then(() => seen);
}

const st = (phase: string, error?: string): StartupStatusView => ({ phase, ready: false, ...(error ? { error } : {}) });

describe("start-up wait", () => {
  it("follows the phases through failures until the list arrives", async () => {
    const list = [{ id: "a", title: "", workspace: "/w", last_activity: "", message_count: 0 }];
    const seen = await run({
      failures: 4,
      statuses: [st("building"), st("kernel_wait"), new Error("boom"), st("registering")],
      sessions: list,
    });
    expect(seen.phases).toEqual(["Starting up…", "Starting kernel…", "Loading sessions…"]);
    expect(seen.sessions).toEqual(list);
    expect(seen.sleeps).toBe(4);
    expect(seen.fatal).toBeNull();
  });

  it("a null list counts as an empty one", async () => {
    const seen = await run({ failures: 0, sessions: null });
    expect(seen.sessions).toEqual([]);
  });

  it("stops at a failed phase with its error", async () => {
    const seen = await run({ statuses: [st("building"), st("failed", "desktop startup: build stack: bad yaml")] });
    expect(seen.fatal).toBe("desktop startup: build stack: bad yaml");
    expect(seen.phases).toEqual(["Starting up…", "Startup failed"]);
    expect(seen.listCalls).toBe(2);
  });

  it("gives up after the budget when nothing moves", async () => {
    const seen = await run({ statuses: [st("kernel_wait")] });
    expect(seen.fatal).toBe(NOT_READY_TEXT);
    expect(seen.listCalls).toBe(STARTUP_ATTEMPTS);
  });

  it("gives up after the budget when the status call fails too", async () => {
    const seen = await run({ statuses: [new Error("no")] });
    expect(seen.fatal).toBe(NOT_READY_TEXT);
    expect(seen.phases).toEqual([]);
  });

  it("restarts the budget at each phase change and spends none while registering", async () => {
    const statuses: Status[] = [
      ...Array<Status>(STARTUP_ATTEMPTS - 10).fill(st("building")),
      ...Array<Status>(STARTUP_ATTEMPTS - 10).fill(st("kernel_wait")),
      ...Array<Status>(1000).fill(st("registering")),
    ];
    const seen = await run({ failures: statuses.length - 1, statuses });
    expect(seen.fatal).toBeNull();
    expect(seen.sessions).toEqual([]);
    expect(seen.listCalls).toBe(statuses.length);
  });

  it("stops quietly when cancelled", async () => {
    const seen = await run({ cancelAfterSleeps: 3 });
    expect(seen.listCalls).toBe(3);
    expect(seen.fatal).toBeNull();
    expect(seen.sessions).toBeNull();
  });

  it.each([
    ["building", "Starting up…"],
    ["kernel_wait", "Starting kernel…"],
    ["registering", "Loading sessions…"],
    ["failed", "Startup failed"],
    ["warming", "warming"],
    ["ready", ""],
    ["", ""],
  ])("phase %j reads %j", (phase, text) => {
    expect(phaseText(phase)).toBe(text);
  });
});
