import { describe, expect, it } from "vitest";
import { readToolArgs } from "./args";
import {
  describeTool,
  formatDuration,
  groupSummary,
  inputText,
  outputText,
  toolDisplayName,
  toolVerb,
} from "./describe";

// Base64 of the UTF-8 bytes of a text, as the host may send arguments.
const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const call = (name: string, args: unknown = {}) => ({ name, args });

describe("arguments", () => {
  it.each([
    ["an object", { path: "a/b.txt", n: 3 }, { path: "a/b.txt" }],
    ["JSON text", ' {"path":"a/b.txt","cwd":7}', { path: "a/b.txt" }],
    ["base64 of UTF-8 JSON", b64('{"path":"docs/héllo.md","content":"日本語"}'), { path: "docs/héllo.md", content: "日本語" }],
    ["a list", [1, 2], null],
    ["JSON text of a list", "[1,2]", null],
    ["broken JSON", '{"path":', null],
    ["base64 of something else", b64("not json"), null],
    ["base64 of bytes that are not UTF-8", btoa("\xff\xfe{}"), null],
    ["a number", 42, null],
  ])("%s", (_name, args, want) => {
    expect(readToolArgs(args)).toEqual(want);
  });
});

describe("verbs, descriptions and display names", () => {
  it.each([
    [call("bash", { command: "go   test\n ./...", cwd: "/w" }), "run", "go test ./..."],
    [call("bash", { cmd: "x".repeat(100) }), "run", `${"x".repeat(71)}…`],
    [call("bash"), "run", "Run shell command"],
    [call("read", { path: "C:\\src\\pkg\\main.go" }), "read", "Read pkg/main.go"],
    [call("read"), "read", "Read file"],
    [call("ls", { cwd: "src" }), "list", "List src"],
    [call("ls", { path: "" }), "list", "List current directory"],
    [call("ls"), "list", "List current directory"],
    [call("find", { pattern: "*.go" }), "find", "Find *.go"],
    [call("grep", { query: "TODO" }), "find", "Search TODO"],
    [call("grep"), "find", "Search files"],
    [call("fetch", { url: "https://example.com/docs/a?x=1" }), "fetch", "Fetch example.com/docs/a"],
    [call("fetch", { url: "https://example.com/" }), "fetch", "Fetch example.com"],
    [call("fetch", { url: "not an address" }), "fetch", "Fetch not an address"],
    [call("web_search", { query: "zig allocators" }), "search", "Search web for zig allocators"],
    [call("git_status"), "git", "Inspect Git status"],
    [call("git_diff"), "git", "Inspect Git diff"],
    [call("write", { path: "a/b/c/d.txt" }), "write", "Write c/d.txt"],
    [call("edit"), "edit", "Edit file"],
    [call("apply_patch", { patch: "" }), "patch", "Apply patch"],
    [call("agent", { agent_type: "explore" }), "agent", "Start explore sub-agent"],
    [call("agent", { op: "wait", agent_id: "sub_1" }), "agent", "Wait on sub-agent sub_1"],
    [call("agent", { op: "cancel" }), "agent", "Cancel sub-agent"],
    [call("agent", { op: "list" }), "agent", "List sub-agents"],
    [call("agent", { op: "merge" }), "agent", "Sub-agent merge"],
    [call("spawn_subagent"), "agent", "Start sub-agent"],
    [call("start_team_run"), "team", "Start agent team"],
    [call("wait_team_run"), "team", "Wait for agent team"],
    [call("mcp_github_list_issues"), "mcp", "GITHUB · list issues"],
    [call("mcp_xmind_create_xmind_map"), "mcp", "XMind · create map"],
    [call("mcp_xmind_xmind"), "mcp", "XMind · tool"],
    [call("render_ui"), "render", "render_ui"],
    [call("askuserquestion"), "askuserq", "askuserquestion"],
  ])("%j: %s, %s", (entry, verb, description) => {
    expect(toolVerb(entry.name)).toBe(verb);
    expect(describeTool(entry)).toBe(description);
  });

  it("a permission reason stands in for the description", () => {
    expect(describeTool({ ...call("bash", { command: "rm -rf x" }), permissionReason: "  Remove build output " })).toBe(
      "Remove build output",
    );
  });

  it.each([
    ["mcp_github_list_issues", "GITHUB · list issues"],
    ["mcp_short", "mcp_short"],
    ["read", "read"],
  ])("display name of %s", (name, want) => {
    expect(toolDisplayName(name)).toBe(want);
  });
});

describe("durations", () => {
  it.each([
    [0, "0ms"],
    [420.4, "420ms"],
    [1234, "1.2s"],
    [9_940, "9.9s"],
    [10_000, "10s"],
    [83_000, "83s"],
  ])("%d ms reads %s", (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });
});

describe("input text", () => {
  it.each([
    ["unreadable arguments, cut", call("read", "x".repeat(5000)), `${"x".repeat(3999)}…`],
    ["a command with its folder", call("bash", { command: "make", cwd: "/w" }), "cwd: /w\nmake"],
    ["a write", call("write", { path: "a.txt", content: "héllo" }), "path: a.txt\ncontent: 5 characters"],
    ["an edit", call("edit", { path: "a.txt", old: "ab", new: "" }), "path: a.txt\nold: 2 characters\nnew: 0 characters"],
    ["a write without its keys", call("write", { mode: 1 }), '{\n  "mode": 1\n}'],
    ["a patch", call("apply_patch", { patch: "*** Begin Patch" }), "*** Begin Patch"],
    ["anything else", call("grep", { query: "x" }), '{\n  "query": "x"\n}'],
  ])("%s", (_name, entry, want) => {
    expect(inputText(entry)).toBe(want);
  });

  it("JSON input is cut to 5000 characters", () => {
    const text = inputText(call("grep", { query: "q".repeat(6000) }));
    expect(text).toHaveLength(5000);
    expect(text.endsWith("…")).toBe(true);
  });
});

describe("output text", () => {
  it.each([
    ["plain text", "hello\nworld", "hello\nworld"],
    ["an error without message", '{"ok":false,"error":{"code":"tool.invalid_args"}}', "tool.invalid_args: tool failed"],
    [
      "an error with details and data",
      '{"ok":false,"error":{"message":"boom","details":{"line":3}},"data":"partial"}',
      'boom\n\n{\n  "line": 3\n}\n\npartial',
    ],
    ["a success with data", '{"ok":true,"summary":"done","data":{"n":1}}', '{\n  "n": 1\n}'],
    ["a success with only a summary", '{"ok":true,"summary":"3 files"}', "3 files"],
    ["diagnostics", '{"ok":true,"diagnostics":[{"code":"w"}]}', '[\n  {\n    "code": "w"\n  }\n]'],
    ["an object without ok", '{"summary":"x"}', '{"summary":"x"}'],
    ["an ok that is not a boolean", '{"ok":"yes"}', '{"ok":"yes"}'],
  ])("%s", (_name, result, want) => {
    expect(outputText(result)).toBe(want);
  });
});

describe("group summary", () => {
  it.each([
    [[call("read", { path: "a" }), call("read", { path: "a" }), call("bash")], "Ran 1 command · Read 1 file"],
    [[call("edit", { path: "a" }), call("write", { path: "b" }), call("edit", { path: "a" })], "Edited 2 files"],
    [[call("apply_patch"), call("apply_patch")], "Edited 2 files"],
    [[call("grep"), call("ls"), call("fetch")], "Explored the codebase · Searched the web"],
    [[call("render_ui"), call("todo")], "2 tool calls"],
    [[call("todo"), call("write", { path: "a" }), call("web_search")], "Edited 1 file · Searched the web · 1 tool call"],
    [[call("bash"), call("bash")], "Ran 2 commands"],
  ])("%j reads %s", (entries, want) => {
    expect(groupSummary(entries)).toBe(want);
  });
});
