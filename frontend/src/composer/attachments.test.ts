import { describe, expect, it } from "vitest";
import { fnv1a, pasteKey, pasteLimitError, pastedAttachments, pathPart, type PastedFile } from "./attachments";

const now = new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 89));
const png = (name: string, base64 = "iVBORw0KGgo="): PastedFile => ({ name, type: "image/png", size: 8, base64 });

describe("paste keys", () => {
  it.each([
    ["", 2166136261],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("FNV-1a of %j is %d", (text, want) => {
    expect(fnv1a(text)).toBe(want);
  });

  it("joins type, size and the hash in base 36", () => {
    expect(pasteKey("image/png", 8, "a")).toBe(`image/png:8:${(0xe40c292c).toString(36)}`);
  });

  it.each([
    ["image/png:8:abc", "image-png-8-abc"],
    ["my shot (1).png", "my-shot-1-.png"],
    ["--x--", "x"],
    ["截图", "attachment"],
  ])("path part of %j is %j", (text, want) => {
    expect(pathPart(text)).toBe(want);
  });

  it("the size limit reads 10.0MB", () => {
    expect(pasteLimitError()).toBe("Clipboard attachment exceeds 10.0MB limit");
  });
});

describe("pasted attachments", () => {
  it("the same file offered twice is kept once, with the name it came with", () => {
    const out = pastedAttachments([png(""), png("shot.png")], now);
    expect(out).toHaveLength(1);
    expect(out[0]).toMatchObject({ name: "shot.png", supported: true, confirmed: false, encoding: "base64" });
    expect(out[0]?.path).toBe(`clipboard://${now.getTime()}-${pathPart(pasteKey("image/png", 8, "iVBORw0KGgo="))}-shot.png`);
  });

  it("unnamed files are named by the paste time, position and type", () => {
    const out = pastedAttachments(
      [png("", "AAAA"), { name: "", type: "", size: 3, base64: "QUJD" }, { name: "", type: "application/pdf", size: 3, base64: "JVBE" }],
      now,
    );
    expect(out.map((a) => [a.name, a.mime_type, a.supported, a.support_error])).toEqual([
      ["clipboard-attachment-2026-03-04T05-06-07-089Z-1.png", "image/png", true, undefined],
      [
        "clipboard-attachment-2026-03-04T05-06-07-089Z-2.bin",
        "application/octet-stream",
        false,
        "Only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly.",
      ],
      [
        "clipboard-attachment-2026-03-04T05-06-07-089Z-3.pdf",
        "application/pdf",
        false,
        "Only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly.",
      ],
    ]);
  });

  it("image types are matched in any case", () => {
    expect(pastedAttachments([{ name: "a.JPG", type: "IMAGE/JPEG", size: 1, base64: "AA==" }], now)[0]?.supported).toBe(true);
  });
});
