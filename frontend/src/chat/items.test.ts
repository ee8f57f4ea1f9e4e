import { describe, expect, it } from "vitest";
import type { RenderPayload } from "../stores/renderPayload";
import type { ToolEntry, Transcript, TranscriptMessage } from "../stores/session";
import { buildRenderItems, hiddenInterfaceCalls, sessionThinking, splitToolGroup } from "./items";
import { parsePlan, parseTrailer } from "./text";

const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
const msg = (id: string, s: number, extra: Partial<TranscriptMessage> = {}): TranscriptMessage => ({
  id,
  role: "assistant",
  content: id,
  turnId: "t1",
  createdAt: at(s),
  ...extra,
});
const tool = (id: string, s: number, extra: Partial<ToolEntry> = {}): ToolEntry => ({
  toolCallId: id,
  turnId: "t1",
  name: "read",
  status: "success",
  createdAt: at(s),
  ...extra,
});
function transcript(messages: TranscriptMessage[], tools: ToolEntry[]): Transcript {
  return {
    messages,
    liveByTurn: {},
    tools: Object.fromEntries(tools.map((t) => [t.toolCallId, t])),
    toolOrder: tools.map((t) => t.toolCallId),
  };
}
const shape = (t: Transcript) =>
  buildRenderItems(t).map((i) => (i.kind === "message" ? i.message.id : i.toolIds.join("+")));

// A parser that accepts results of the form "ui:<id>".
const parse = (r: string): RenderPayload | null =>
  r.startsWith("ui:") ? { version: 3, title: "T", uiId: r.slice(3) } : null;

describe("render items", () => {
  it.each([
    ["a message between two calls of a turn splits them", [msg("m", 2)], [tool("a", 1), tool("b", 3)], ["a", "m", "b"]],
    ["calls of one turn in a row form one group", [msg("m", 9)], [tool("a", 1), tool("b", 2)], ["a+b", "m"]],
    ["calls of two turns form two groups", [], [tool("a", 1), tool("b", 2, { turnId: "t2" })], ["a", "b"]],
    ["equal times keep messages before tools", [msg("m", 1)], [tool("a", 1)], ["m", "a"]],
    ["a missing time counts as 0", [msg("m", 5)], [tool("a", 3, { createdAt: "later" })], ["a", "m"]],
  ])("%s", (_name, messages, tools, want) => {
    expect(shape(transcript(messages, tools))).toEqual(want);
  });

  it("an id of the order without an entry is left out", () => {
    const t = transcript([], [tool("a", 1)]);
    t.toolOrder.push("ghost");
    expect(shape(t)).toEqual(["a"]);
  });

  it("a render_ui call between two reads splits them around the interface", () => {
    const t = transcript([], [tool("r1", 1), tool("ui", 2, { name: "render_ui", status: "running" }), tool("r2", 3)]);
    const [group] = buildRenderItems(t);
    expect(group?.kind).toBe("tools");
    const parts = splitToolGroup(group?.kind === "tools" ? group.toolIds : [], t, new Set(), parse);
    expect(parts.map((p) => (p.kind === "run" ? p.tools.map((x) => x.toolCallId) : `ui:${p.tool.toolCallId}`))).toEqual([
      ["r1"],
      "ui:ui",
      ["r2"],
    ]);
  });

  it("a render_ui result that is no interface is an ordinary call of the run", () => {
    const t = transcript([], [tool("r1", 1), tool("ui", 2, { name: "render_ui", result: "plain" }), tool("r2", 3)]);
    const parts = splitToolGroup(["r1", "ui", "r2"], t, new Set(), parse);
    expect(parts).toHaveLength(1);
  });

  it("repeated interfaces are hidden behind the first call of their id", () => {
    const ui = (id: string, s: number, result: string, status = "success") =>
      tool(id, s, { name: "render_ui", result, status });
    const t = transcript([], [ui("u1", 1, "ui:a"), ui("u2", 2, "ui:b"), ui("u3", 3, "ui:a"), ui("u4", 4, "ui:a", "error")]);
    const hidden = hiddenInterfaceCalls(t, parse);
    expect([...hidden]).toEqual(["u3"]);
    const parts = splitToolGroup(t.toolOrder, t, hidden, parse);
    expect(parts.map((p) => (p.kind === "interface" ? p.tool.toolCallId : "run"))).toEqual(["u1", "u2", "run"]);
  });

  it("the session is thinking only while nothing else shows the work", () => {
    const busy = transcript([], [tool("a", 1, { status: "running" })]);
    const streamed = transcript([msg("m", 1, { pending: true })], []);
    const blank = transcript([msg("m", 1, { pending: true, content: " " })], []);
    expect(sessionThinking("thinking", blank)).toBe(true);
    expect(sessionThinking("streaming", blank)).toBe(true);
    expect(sessionThinking("tools", blank)).toBe(false);
    expect(sessionThinking(undefined, blank)).toBe(false);
    expect(sessionThinking("thinking", busy)).toBe(false);
    expect(sessionThinking("streaming", streamed)).toBe(false);
  });
});

describe("attachment trailers", () => {
  it.each([
    ["the host's form", "看看这个\n\n附件：2 个文件，a.txt、图 1.png（总计 3.0 KB）", "看看这个", ["a.txt", "图 1.png"]],
    ["the host's form without blanks", "x\n\n附件：1个文件，b.md（总计 10 B）", "x", ["b.md"]],
    ["this page's form", "fix it\n\nAttachments: 2 file(s), a.ts, shot (1).png (total 1.5 KB)", "fix it", ["a.ts", "shot (1).png"]],
    ["the tagged form", "see\n\n<attachments>\nname: a.pdf\nsize: 3\nname:  b.txt \n</attachments>", "see", ["a.pdf", "b.txt"]],
  ])("%s", (_name, content, body, names) => {
    expect(parseTrailer(content)).toEqual({ body, names });
  });

  it.each([
    ["plain text", "hello"],
    ["a trailer in the middle", "a\n\nAttachments: 1 file(s), x (total 1 B)\nmore"],
    ["a tagged form without names", "a\n\n<attachments>\nsize: 1\n</attachments>"],
    ["a form without its blank line", "a\nAttachments: 1 file(s), x (total 1 B)"],
  ])("none in %s", (_name, content) => {
    expect(parseTrailer(content)).toBeNull();
  });
});

describe("plans", () => {
  it.each([
    [
      "a closed plan with text around it",
      "Here it is.\n<proposed_plan>\n1. Do it\n2. Check it\n</proposed_plan>\nThoughts?",
      { before: "Here it is.", plan: "1. Do it\n2. Check it", after: "Thoughts?", complete: true },
    ],
    [
      "an unclosed plan",
      "<proposed_plan>  step one\n",
      { before: "", plan: "step one\n", after: "", complete: false },
    ],
    [
      "only the first closing tag closes",
      "<proposed_plan>a</proposed_plan> b </proposed_plan>",
      { before: "", plan: "a", after: "b </proposed_plan>", complete: true },
    ],
  ])("%s", (_name, content, want) => {
    expect(parsePlan(content)).toEqual(want);
  });

  it("a message without the tag has no plan", () => {
    expect(parsePlan("proposed_plan")).toBeNull();
  });
});
