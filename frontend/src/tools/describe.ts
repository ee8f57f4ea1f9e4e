// The texts of a tool line: verb, description, display name, duration, the input and output
// sections, and the summary of a group of calls.

import type { ToolEntry } from "../stores/session";
import { readArgsObject, readToolArgs, type ToolArgs } from "./args";

// Keeps n - 1 characters and appends "…" when the text is longer than n.
export function cut(text: string, n: number): string {
  return text.length > n ? `${text.slice(0, n - 1)}…` : text;
}

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();
const blank = (s: string | undefined): s is undefined | "" => !s || s.trim() === "";

export function toolVerb(name: string): string {
  switch (name) {
    case "bash":
      return "run";
    case "read":
    case "write":
    case "edit":
    case "fetch":
      return name;
    case "apply_patch":
      return "patch";
    case "ls":
      return "list";
    case "find":
    case "grep":
      return "find";
    case "web_search":
      return "search";
    case "git_status":
    case "git_diff":
      return "git";
    case "agent":
    case "spawn_subagent":
      return "agent";
    case "start_team_run":
    case "wait_team_run":
      return "team";
    default:
      if (name.startsWith("mcp_")) return "mcp";
      return (name.split("_")[0] ?? "").slice(0, 8);
  }
}

// "mcp_<server>_<tool>" reads as the server in capitals, " · " and the tool in words.
export function toolDisplayName(name: string): string {
  if (!name.startsWith("mcp_")) return name;
  const parts = name.split("_");
  if (parts.length < 3) return name;
  const server = parts[1] ?? "";
  const head = server.toLowerCase() === "xmind" ? "XMind" : server.toUpperCase();
  const rest = collapse(parts.slice(2).join(" ").replace(/\bxmind\b/gi, " "));
  return `${head} · ${rest || "tool"}`;
}

// Backslashes become "/", and only the last two segments of a longer path are kept.
export function shortPath(path: string | undefined): string {
  const p = (path ?? "").replace(/\\/g, "/");
  if (p.trim() === "") return "current directory";
  const segments = p.split("/").filter((s) => s !== "");
  return segments.length > 2 ? segments.slice(-2).join("/") : p;
}

function describeCommand(cmd: string): string {
  return cut(collapse(cmd), 72);
}

function describeURL(url: string): string {
  try {
    const u = new URL(url);
    if (!u.hostname) return describeCommand(url);
    return u.pathname === "/" ? u.hostname : `${u.hostname}${u.pathname}`;
  } catch {
    return describeCommand(url);
  }
}

function describeAgent(a: ToolArgs): string {
  const id = a.agent_id ?? "";
  const op = a.op ?? "spawn";
  switch (op) {
    case "spawn":
      return a.agent_type ? `Start ${a.agent_type} sub-agent` : "Start sub-agent";
    case "wait":
      return `Wait on sub-agent ${id}`.trim();
    case "status":
      return `Check sub-agent ${id}`.trim();
    case "read":
      return `Read sub-agent result ${id}`.trim();
    case "cancel":
      return `Cancel sub-agent ${id}`.trim();
    case "list":
      return "List sub-agents";
    default:
      return `Sub-agent ${op}`.trim();
  }
}

export function describeTool(entry: Pick<ToolEntry, "name" | "args" | "permissionReason">): string {
  if (!blank(entry.permissionReason)) return entry.permissionReason.trim();
  const a = readToolArgs(entry.args) ?? {};
  const P = (p: string | undefined) => shortPath(p);
  switch (entry.name) {
    case "bash": {
      const cmd = a.command ?? a.cmd;
      return cmd ? describeCommand(cmd) : "Run shell command";
    }
    case "read":
      return a.path ? `Read ${P(a.path)}` : "Read file";
    case "ls": {
      const p = a.path ?? a.cwd;
      return p !== undefined ? `List ${P(p)}` : "List current directory";
    }
    case "find": {
      const q = a.query ?? a.pattern;
      return q ? `Find ${q}` : "Find files";
    }
    case "grep": {
      const q = a.query ?? a.pattern;
      return q ? `Search ${q}` : "Search files";
    }
    case "fetch":
      return a.url ? `Fetch ${describeURL(a.url)}` : "Fetch URL";
    case "web_search": {
      const q = a.query ?? a.pattern;
      return q ? `Search web for ${q}` : "Search web";
    }
    case "git_status":
      return "Inspect Git status";
    case "git_diff":
      return "Inspect Git diff";
    case "write":
      return a.path ? `Write ${P(a.path)}` : "Write file";
    case "edit":
      return a.path ? `Edit ${P(a.path)}` : "Edit file";
    case "apply_patch":
      return "Apply patch";
    case "agent":
      return describeAgent(a);
    case "spawn_subagent":
      return a.agent_type ? `Start ${a.agent_type} sub-agent` : "Start sub-agent";
    case "start_team_run":
      return "Start agent team";
    case "wait_team_run":
      return "Wait for agent team";
    default:
      return toolDisplayName(entry.name);
  }
}

// 1234 ms reads "1.2s", 83000 ms "83s", 420 ms "420ms".
export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  const s = ms / 1000;
  return s < 10 ? `${s.toFixed(1)}s` : `${Math.round(s)}s`;
}

const PREVIEW_TOOLS = new Set(["write", "edit", "apply_patch"]);

export function hasChangePreview(entry: Pick<ToolEntry, "name" | "status">): boolean {
  return PREVIEW_TOOLS.has(entry.name) && entry.status !== "error";
}

const json2 = (v: unknown) => JSON.stringify(v, null, 2) ?? "";

// The arguments as text when they cannot be read as an object.
export function argsText(args: unknown): string {
  if (args === undefined || args === null) return "";
  return typeof args === "string" ? args : (JSON.stringify(args) ?? "");
}

// What the line shows under "Command" or "Input".
export function inputText(entry: Pick<ToolEntry, "name" | "args">): string {
  const obj = readArgsObject(entry.args);
  if (!obj) return cut(argsText(entry.args), 4000);
  const a = readToolArgs(obj) ?? {};
  const cmd = a.command ?? a.cmd;
  if (cmd !== undefined) return a.cwd !== undefined ? `cwd: ${a.cwd}\n${cmd}` : cmd;
  const lines: string[] = [];
  if (entry.name === "write") {
    if (a.path !== undefined) lines.push(`path: ${a.path}`);
    if (a.content !== undefined) lines.push(`content: ${a.content.length} characters`);
    return lines.length > 0 ? lines.join("\n") : json2(obj);
  }
  if (entry.name === "edit") {
    if (a.path !== undefined) lines.push(`path: ${a.path}`);
    if (a.old !== undefined) lines.push(`old: ${a.old.length} characters`);
    if (a.new !== undefined) lines.push(`new: ${a.new.length} characters`);
    return lines.length > 0 ? lines.join("\n") : json2(obj);
  }
  return cut(a.patch ?? json2(obj), 5000);
}

export interface ResultEnvelope {
  ok: boolean;
  summary: string;
  data?: unknown;
  error?: { code?: string; message?: string; details?: unknown };
  diagnostics: unknown[];
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

// A result that is a JSON object with a boolean `ok`; anything else is plain text (null).
export function readEnvelope(result: string | undefined): ResultEnvelope | null {
  if (!result) return null;
  const t = result.trim();
  if (!t.startsWith("{")) return null;
  let v: unknown;
  try {
    v = JSON.parse(t);
  } catch {
    return null;
  }
  if (!isObject(v) || typeof v.ok !== "boolean") return null;
  const env: ResultEnvelope = {
    ok: v.ok,
    summary: typeof v.summary === "string" ? v.summary : "",
    diagnostics: Array.isArray(v.diagnostics) ? v.diagnostics : [],
  };
  if (v.data !== undefined && v.data !== null) env.data = v.data;
  if (isObject(v.error)) {
    const e = v.error;
    env.error = {};
    if (typeof e.code === "string") env.error.code = e.code;
    if (typeof e.message === "string") env.error.message = e.message;
    if (e.details !== undefined && e.details !== null) env.error.details = e.details;
  }
  return env;
}

const textOrJSON = (v: unknown) => (typeof v === "string" ? v : json2(v));

export function outputText(result: string | undefined): string {
  const env = readEnvelope(result);
  if (!env) return result ?? "";
  const parts: string[] = [];
  if (!env.ok && env.error) {
    const code = env.error.code ? `${env.error.code}: ` : "";
    parts.push(`${code}${env.error.message || "tool failed"}`);
    if (env.error.details !== undefined) parts.push(textOrJSON(env.error.details));
  }
  if (env.data !== undefined) parts.push(textOrJSON(env.data));
  if (env.diagnostics.length > 0) parts.push(json2(env.diagnostics));
  return parts.length > 0 ? parts.join("\n\n") : env.summary;
}

// ---------------------------------------------------------------------------------------------
// Groups

const EDITS = new Set(["write", "edit", "apply_patch"]);
const EXPLORE = new Set(["ls", "find", "grep", "git_status", "git_diff"]);
const WEB = new Set(["fetch", "web_search"]);

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// Distinct `path` arguments, or the number of calls when none has a path.
function fileCount(entries: readonly Pick<ToolEntry, "args">[]): number {
  const paths = new Set<string>();
  for (const e of entries) {
    const p = readToolArgs(e.args)?.path;
    if (p !== undefined && p !== "") paths.add(p);
  }
  return paths.size > 0 ? paths.size : entries.length;
}

export function groupSummary(entries: readonly Pick<ToolEntry, "name" | "args">[]): string {
  const edits = entries.filter((e) => EDITS.has(e.name));
  const runs = entries.filter((e) => e.name === "bash");
  const reads = entries.filter((e) => e.name === "read");
  const explored = entries.some((e) => EXPLORE.has(e.name));
  const web = entries.some((e) => WEB.has(e.name));
  const others = entries.filter(
    (e) =>
      !EDITS.has(e.name) &&
      e.name !== "bash" &&
      e.name !== "read" &&
      !EXPLORE.has(e.name) &&
      !WEB.has(e.name),
  );
  const parts: string[] = [];
  if (edits.length > 0) parts.push(`Edited ${plural(fileCount(edits), "file", "files")}`);
  if (runs.length > 0) parts.push(`Ran ${plural(runs.length, "command", "commands")}`);
  if (reads.length > 0) parts.push(`Read ${plural(fileCount(reads), "file", "files")}`);
  if (explored) parts.push("Explored the codebase");
  if (web) parts.push("Searched the web");
  if (others.length > 0) parts.push(plural(others.length, "tool call", "tool calls"));
  return parts.length > 0 ? parts.join(" · ") : `${entries.length} tool calls`;
}

export type StatusTone = "running" | "success" | "error" | "other";

export function statusTone(status: string): StatusTone {
  switch (status) {
    case "pending":
    case "running":
      return "running";
    case "success":
    case "error":
      return status;
    default:
      return "other";
  }
}

export const isActive = (e: Pick<ToolEntry, "status">) =>
  e.status === "pending" || e.status === "running";
