import { describe, expect, it } from "vitest";
import type { SidebarSession } from "../stores/session";
import { groupSessions, relativeTime, sessionAtDigit, waitingBySession } from "./order";

const s = (id: string, workspace: string, lastActivity: string, title = id): SidebarSession => ({
  id,
  title,
  workspace,
  lastActivity,
});

describe("groupSessions", () => {
  it.each([
    [
      "equal times ordered by title without regard to case",
      [s("b", "/w/p", "2026-01-01T00:00:00Z", "beta"), s("a", "/w/p", "2026-01-01T00:00:00Z", "Alpha")],
      [["p", ["a", "b"]]],
    ],
    [
      "accents compare like their base letters",
      [s("x", "/w/p", "", "Ébauche"), s("y", "/w/p", "", "dessin"), s("z", "/w/p", "", "fin")],
      [["p", ["y", "x", "z"]]],
    ],
    [
      "missing and unparseable times count as 0 and sort last",
      [s("old", "/w/p", ""), s("bad", "/w/p", "not a time"), s("new", "/w/p", "2026-03-01T00:00:00Z")],
      [["p", ["new", "bad", "old"]]],
    ],
    [
      "groups by their first (newest) session, newest first",
      [
        s("a1", "/w/a", "2026-01-01T00:00:00Z"),
        s("b1", "/w/b", "2026-01-03T00:00:00Z"),
        s("a2", "/w/a", "2026-01-05T00:00:00Z"),
        s("b2", "/w/b", "2026-01-02T00:00:00Z"),
      ],
      [
        ["a", ["a2", "a1"]],
        ["b", ["b1", "b2"]],
      ],
    ],
    [
      "groups with equal times by name; empty workspace is \"No project\"; Windows paths",
      [s("n", "", ""), s("w", "C:\\src\\Zeta", ""), s("m", "/home/u/alpha/", "")],
      [
        ["alpha", ["m"]],
        ["No project", ["n"]],
        ["Zeta", ["w"]],
      ],
    ],
  ])("%s", (_name, sessions, want) => {
    const got = groupSessions(sessions).map((g) => [g.name, g.sessions.map((x) => x.id)]);
    expect(got).toEqual(want);
  });

  it("numbers the sessions in display order for the digit keys", () => {
    const groups = groupSessions([
      s("a1", "/w/a", "2026-01-01T00:00:00Z"),
      s("b1", "/w/b", "2026-01-03T00:00:00Z"),
      s("a2", "/w/a", "2026-01-05T00:00:00Z"),
    ]);
    expect([1, 2, 3, 4, 0, 10].map((d) => sessionAtDigit(groups, d))).toEqual([
      "a2",
      "a1",
      "b1",
      null,
      null,
      null,
    ]);
  });
});

describe("waitingBySession", () => {
  it("shows approval over question, question alone, nothing otherwise", () => {
    const got = waitingBySession(
      [{ session_id: "both" }, { session_id: "q" }],
      [{ session_id: "both" }, { session_id: "p" }],
    );
    expect(got).toEqual({ both: "approval", q: "question", p: "approval" });
  });
});

describe("relativeTime", () => {
  const now = Date.parse("2026-01-10T12:00:00Z");
  it.each([
    ["2026-01-10T12:00:00Z", "1s"],
    ["2026-01-10T11:59:00.500Z", "59s"],
    ["2026-01-10T11:59:00Z", "1m"],
    ["2026-01-10T11:00:01Z", "59m"],
    ["2026-01-10T11:00:00Z", "1h"],
    ["2026-01-09T12:00:01Z", "23h"],
    ["2026-01-09T12:00:00Z", "1d"],
    ["2025-12-10T12:00:00Z", "31d"],
    ["", ""],
    ["garbage", ""],
  ])("%s → %s", (when, want) => {
    expect(relativeTime(when, now)).toBe(want);
  });
});
