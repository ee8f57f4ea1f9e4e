// The before and after contents of a file-changing call, rebuilt in the page from the call's
// arguments and the file as it is on disk now.

import { api } from "../bridge";
import { readToolArgs } from "./args";
import { parsePatch, type PatchOperation } from "./patch";

export interface ChangePreview {
  path: string;
  oldContent: string;
  newContent: string;
}

export type FileReader = (sessionId: string, relPath: string) => Promise<string>;

// A file that cannot be read counts as empty.
async function readOrEmpty(read: FileReader, sessionId: string, path: string): Promise<string> {
  try {
    const text = await read(sessionId, path);
    return typeof text === "string" ? text : "";
  } catch {
    return "";
  }
}

// Where `needle` occurs exactly once in `text`, its position; otherwise -1.
function onlyOccurrence(text: string, needle: string): number {
  const first = text.indexOf(needle);
  if (first < 0 || text.lastIndexOf(needle) !== first) return -1;
  return first;
}

// Replaces by position: the new text is taken literally (no "$&" or "$1" patterns).
function spliceAt(text: string, at: number, length: number, insert: string): string {
  return text.slice(0, at) + insert + text.slice(at + length);
}

// The edit's result: `old` replaced by `new` when it occurs exactly once, else unchanged.
export function applyEdit(content: string, oldText: string, newText: string): string {
  const at = onlyOccurrence(content, oldText);
  return at < 0 ? content : spliceAt(content, at, oldText.length, newText);
}

interface Hunk {
  oldBlock: string;
  newBlock: string;
}

function hunksOf(lines: readonly string[]): Hunk[] {
  const hunks: Hunk[] = [];
  let cur: Hunk = { oldBlock: "", newBlock: "" };
  const close = () => {
    if (cur.oldBlock !== "" || cur.newBlock !== "") hunks.push(cur);
    cur = { oldBlock: "", newBlock: "" };
  };
  for (const line of lines) {
    if (line.startsWith("@@")) {
      close();
      continue;
    }
    if (line === "*** End of File") continue;
    if (line === "") {
      cur.oldBlock += "\n";
      cur.newBlock += "\n";
      continue;
    }
    const body = `${line.slice(1)}\n`;
    switch (line[0]) {
      case " ":
        cur.oldBlock += body;
        cur.newBlock += body;
        break;
      case "-":
        cur.oldBlock += body;
        break;
      case "+":
        cur.newBlock += body;
        break;
      default:
        break;
    }
  }
  close();
  return hunks;
}

// The content after the update's hunks, or null when a hunk's old block does not occur exactly
// once.
export function applyHunks(content: string, lines: readonly string[]): string | null {
  let text = content;
  for (const h of hunksOf(lines)) {
    const at = onlyOccurrence(text, h.oldBlock);
    if (at < 0) return null;
    text = spliceAt(text, at, h.oldBlock.length, h.newBlock);
  }
  return text;
}

async function previewPatchOp(
  op: PatchOperation,
  sessionId: string,
  read: FileReader,
): Promise<ChangePreview | null> {
  switch (op.kind) {
    case "add": {
      const added = op.lines.filter((l) => l.startsWith("+")).map((l) => `${l.slice(1)}\n`);
      return { path: op.path, oldContent: "", newContent: added.join("") };
    }
    case "delete":
      return { path: op.path, oldContent: await readOrEmpty(read, sessionId, op.path), newContent: "" };
    case "update": {
      const path = op.moveTo ?? op.path;
      const current = await readOrEmpty(read, sessionId, path);
      const next = applyHunks(current, op.lines);
      return next === null ? null : { path, oldContent: current, newContent: next };
    }
    default: {
      const unreachable: never = op.kind;
      return unreachable;
    }
  }
}

export async function buildChangePreview(
  name: string,
  args: unknown,
  sessionId: string,
  read: FileReader = (sid, path) => api.ReadWorkspaceFile(sid, path),
): Promise<ChangePreview | null> {
  const a = readToolArgs(args);
  if (!a) return null;
  switch (name) {
    case "write": {
      if (!a.path) return null;
      const current = await readOrEmpty(read, sessionId, a.path);
      return { path: a.path, oldContent: current, newContent: a.content ?? "" };
    }
    case "edit": {
      if (!a.path || a.old === undefined || a.new === undefined) return null;
      const current = await readOrEmpty(read, sessionId, a.path);
      return { path: a.path, oldContent: current, newContent: applyEdit(current, a.old, a.new) };
    }
    case "apply_patch": {
      const first = a.patch ? parsePatch(a.patch)[0] : undefined;
      return first ? previewPatchOp(first, sessionId, read) : null;
    }
    default:
      return null;
  }
}
