// Texts of the transcript: attachment trailers of user messages, plans, sizes, workspace labels.

export interface Trailer {
  body: string;
  names: string[];
}

const nonEmpty = (names: string[]) => names.map((n) => n.trim()).filter((n) => n !== "");

// (a) "<attachments>" … "</attachments>" with one "name:" line per file.
function tagged(content: string): Trailer | null {
  const open = "\n\n<attachments>\n";
  const at = content.lastIndexOf(open);
  if (at < 0 || !content.trimEnd().endsWith("</attachments>")) return null;
  const names = content
    .slice(at + open.length)
    .split("\n")
    .filter((l) => l.startsWith("name:"))
    .map((l) => l.slice("name:".length));
  return { body: content.slice(0, at).trim(), names: nonEmpty(names) };
}

// (b) "Attachments: N file(s), a, b (total …)", written by this page.
function english(content: string): Trailer | null {
  const at = content.lastIndexOf("\n\nAttachments: ");
  if (at < 0) return null;
  const m = /^Attachments: \d+ file\(s\), ([\s\S]*)\(total[^)]*\)\s*$/.exec(content.slice(at + 2));
  if (!m) return null;
  return { body: content.slice(0, at).trim(), names: nonEmpty((m[1] ?? "").split(",")) };
}

// (c) "附件：N 个文件，a、b（总计 …）", written by the host.
function chinese(content: string): Trailer | null {
  const at = content.lastIndexOf("\n\n附件：");
  if (at < 0) return null;
  const m = /^附件：\s*\d+\s*个文件，([\s\S]*)（总计[^）]*）\s*$/.exec(content.slice(at + 2));
  if (!m) return null;
  return { body: content.slice(0, at).trim(), names: nonEmpty((m[1] ?? "").split("、")) };
}

// The attachment trailer of a user message, when it names at least one file.
export function parseTrailer(content: string): Trailer | null {
  for (const parse of [tagged, english, chinese]) {
    const t = parse(content);
    if (t && t.names.length > 0) return t;
  }
  return null;
}

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "heic", "avif", "ico"]);

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1);
}

export const isImageName = (name: string) => IMAGE_EXTENSIONS.has(extensionOf(name).toLowerCase());

// "PNG", "MD", "FILE" for a name without extension; at most 6 characters.
export function extensionLabel(name: string): string {
  const ext = extensionOf(name);
  return ext ? ext.toUpperCase().slice(0, 6) : "FILE";
}

export interface Plan {
  before: string;
  plan: string;
  after: string;
  complete: boolean;
}

const OPEN = /<proposed_plan>\s*/;
const CLOSE = /\s*<\/proposed_plan>/;

export function parsePlan(content: string): Plan | null {
  const open = OPEN.exec(content);
  if (!open) return null;
  const before = content.slice(0, open.index).trim();
  const rest = content.slice(open.index + open[0].length);
  const close = CLOSE.exec(rest);
  if (!close) return { before, plan: rest, after: "", complete: false };
  return {
    before,
    plan: rest.slice(0, close.index),
    after: rest.slice(close.index + close[0].length).trim(),
    complete: true,
  };
}

// 512 B, 1.5 KB, 2.0 MB; `gap` goes between the number and the unit.
export function formatBytes(bytes: number, gap = " "): string {
  if (bytes < 1024) return `${bytes}${gap}B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)}${gap}KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)}${gap}MB`;
}

// The last segment of a folder path split at "/" or "\".
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? "";
}

export function workspaceLabel(workspace: string | undefined): string {
  return lastSegment(workspace ?? "") || "untitled";
}
