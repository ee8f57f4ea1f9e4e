// Attachments pasted from the clipboard: read in the page, each keyed by its content so that
// the same file offered twice by one paste is kept once.

import type { LocalFileAttachment } from "../api/types";
import { formatBytes } from "../chat/text";

export const PASTE_LIMIT_BYTES = 10 * 1024 * 1024;

const SUPPORTED_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);
export const UNSUPPORTED_ATTACHMENT =
  "Only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly.";

const EXTENSIONS: Record<string, string> = {
  "image/jpeg": "jpg",
  "image/png": "png",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/bmp": "bmp",
  "image/svg+xml": "svg",
  "text/plain": "txt",
  "application/pdf": "pdf",
};

// 32-bit FNV-1a over the text's UTF-16 code units.
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function pasteKey(type: string, size: number, base64: string): string {
  return `${type}:${size}:${fnv1a(base64).toString(36)}`;
}

// Letters, digits, ".", "_" and "-"; other runs become "-".
export function pathPart(text: string): string {
  const s = text.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "");
  return s || "attachment";
}

export const pasteLimitError = () =>
  `Clipboard attachment exceeds ${formatBytes(PASTE_LIMIT_BYTES, "")} limit`;

// One pasted file, read.
export interface PastedFile {
  name: string;
  type: string;
  size: number;
  base64: string;
}

// The attachments of one paste made at `now`: duplicates (same type, size and content) are
// kept once, preferring one that came with a name.
export function pastedAttachments(files: readonly PastedFile[], now: Date): LocalFileAttachment[] {
  const stamp = now.toISOString().replace(/[:.]/g, "-");
  const byKey = new Map<string, { file: PastedFile; name: string; named: boolean }>();
  files.forEach((file, i) => {
    const type = file.type || "application/octet-stream";
    const key = pasteKey(type, file.size, file.base64);
    const named = file.name !== "";
    const name = named
      ? file.name
      : `clipboard-attachment-${stamp}-${i + 1}.${EXTENSIONS[type.toLowerCase()] ?? "bin"}`;
    const seen = byKey.get(key);
    if (!seen || (!seen.named && named)) byKey.set(key, { file: { ...file, type }, name, named });
  });
  return [...byKey.entries()].map(([key, { file, name }]) => {
    const supported = SUPPORTED_TYPES.has(file.type.toLowerCase());
    return {
      name,
      path: `clipboard://${now.getTime()}-${pathPart(key)}-${pathPart(name)}`,
      size: file.size,
      mime_type: file.type,
      content: file.base64,
      encoding: "base64",
      confirmed: false,
      supported,
      ...(supported ? {} : { support_error: UNSUPPORTED_ATTACHMENT }),
    };
  });
}

// The base64 part of the file read as a data address.
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      resolve(comma < 0 ? "" : url.slice(comma + 1));
    };
    reader.onerror = () =>
      reject(new Error(reader.error?.message || "Failed to read clipboard attachment"));
    reader.readAsDataURL(file);
  });
}

// The files of a paste: the clipboard's files and its items of kind file.
export function clipboardFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = [...Array.from(data.files ?? [])];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file") continue;
    const f = item.getAsFile();
    if (f) files.push(f);
  }
  return files;
}

export async function readPaste(
  files: readonly File[],
  now: Date,
): Promise<{ attachments: LocalFileAttachment[] } | { error: string }> {
  if (files.some((f) => f.size > PASTE_LIMIT_BYTES)) return { error: pasteLimitError() };
  try {
    const read = await Promise.all(
      files.map(async (f) => ({ name: f.name, type: f.type, size: f.size, base64: await readBase64(f) })),
    );
    return { attachments: pastedAttachments(read, now) };
  } catch (err) {
    const text = err instanceof Error ? err.message : "";
    return { error: text || "Failed to read clipboard attachment" };
  }
}
