// A tool call's arguments arrive as an object, as JSON text, or as base64 of JSON text. They
// read as an object in all three forms; anything else is unreadable (null).

const STRING_KEYS = [
  "path",
  "cwd",
  "command",
  "cmd",
  "query",
  "pattern",
  "url",
  "content",
  "old",
  "new",
  "patch",
  "op",
  "agent_type",
  "agent_id",
] as const;

export type ToolArgKey = (typeof STRING_KEYS)[number];
export type ToolArgs = Partial<Record<ToolArgKey, string>>;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}

function decodeBase64(text: string): string | null {
  const t = text.trim();
  if (!t || !/^[A-Za-z0-9+/]+={0,2}$/.test(t)) return null;
  try {
    const bin = atob(t);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function readArgsObject(args: unknown): Record<string, unknown> | null {
  if (isObject(args)) return args;
  if (typeof args !== "string") return null;
  const trimmed = args.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    const obj = parseObject(trimmed);
    if (obj) return obj;
  }
  const decoded = decodeBase64(trimmed);
  return decoded === null ? null : parseObject(decoded.trim());
}

// The string-valued arguments the page understands; null when the arguments are unreadable.
export function readToolArgs(args: unknown): ToolArgs | null {
  const obj = readArgsObject(args);
  if (!obj) return null;
  const out: ToolArgs = {};
  for (const k of STRING_KEYS) {
    const v = obj[k];
    if (typeof v === "string") out[k] = v;
  }
  return out;
}
