import { describe, expect, it } from "vitest";
import { parsePatch } from "./patch";
import { buildChangePreview } from "./preview";

// A workspace of files; reading any other path fails as the host does.
function disk(files: Record<string, string>) {
  const reads: string[] = [];
  const read = (_sid: string, path: string) => {
    reads.push(path);
    const text = files[path];
    return text === undefined ? Promise.reject(new Error(`open ${path}: no such file`)) : Promise.resolve(text);
  };
  return { read, reads };
}

const preview = (name: string, args: unknown, files: Record<string, string> = {}) =>
  buildChangePreview(name, args, "s1", disk(files).read);

describe("change preview", () => {
  it("write shows the file on disk against the new content; a missing file is empty", async () => {
    expect(await preview("write", { path: "a.txt", content: "new\n" }, { "a.txt": "old\n" })).toEqual({
      path: "a.txt",
      oldContent: "old\n",
      newContent: "new\n",
    });
    expect(await preview("write", { path: "b.txt" })).toEqual({ path: "b.txt", oldContent: "", newContent: "" });
    expect(await preview("write", { content: "x" })).toBeNull();
  });

  it.each([
    ["replaces the one occurrence", "a = 1\nb = 2\n", "b = 2", "b = 3", "a = 1\nb = 3\n"],
    ["takes the new text literally", "price\n", "price", "$& and $1 and $$", "$& and $1 and $$\n"],
    ["keeps a text whose old part occurs twice", "x\nx\n", "x", "y", "x\nx\n"],
    ["keeps a text without the old part", "abc", "zzz", "y", "abc"],
  ])("edit %s", async (_name, content, old, replacement, want) => {
    const p = await preview("edit", { path: "f", old, new: replacement }, { f: content });
    expect(p).toEqual({ path: "f", oldContent: content, newContent: want });
  });

  it("edit needs path, old and new", async () => {
    expect(await preview("edit", { path: "f", old: "a" }, { f: "a" })).toBeNull();
  });

  it("apply_patch previews only its first file", async () => {
    const patch = [
      "*** Begin Patch",
      "*** Update File: src/a.ts",
      "@@ function f",
      " keep",
      "-old",
      "+$& new",
      "*** End of File",
      "",
      "*** Update File: src/b.ts",
      "@@",
      "-b",
      "+c",
      "*** End Patch",
    ].join("\r\n");
    const { read, reads } = disk({ "src/a.ts": "top\nkeep\nold\nend\n", "src/b.ts": "b\n" });
    expect(await buildChangePreview("apply_patch", { patch }, "s1", read)).toEqual({
      path: "src/a.ts",
      oldContent: "top\nkeep\nold\nend\n",
      newContent: "top\nkeep\n$& new\nend\n",
    });
    expect(reads).toEqual(["src/a.ts"]);
  });

  it.each([
    [
      "an added file takes its plus lines",
      "*** Begin Patch\n*** Add File: n.txt\n+one\n+\n+two\n*** End Patch",
      {},
      { path: "n.txt", oldContent: "", newContent: "one\n\ntwo\n" },
    ],
    [
      "a deleted file shows what is on disk",
      "*** Begin Patch\n*** Delete File: d.txt\n*** End Patch",
      { "d.txt": "gone\n" },
      { path: "d.txt", oldContent: "gone\n", newContent: "" },
    ],
    [
      "a moved file is shown at its target",
      "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+y\n*** End Patch",
      { "a.txt": "nothing", "b.txt": "x\n" },
      { path: "b.txt", oldContent: "x\n", newContent: "y\n" },
    ],
    [
      "an empty line of a hunk is a line in both blocks",
      "*** Begin Patch\n*** Update File: e.txt\n@@\n a\n\n-b\n+c\n*** End Patch",
      { "e.txt": "a\n\nb\n" },
      { path: "e.txt", oldContent: "a\n\nb\n", newContent: "a\n\nc\n" },
    ],
    [
      "a hunk whose old block is not on disk gives no preview",
      "*** Begin Patch\n*** Update File: u.txt\n@@\n-missing\n+y\n*** End Patch",
      { "u.txt": "x\n" },
      null,
    ],
    [
      "a hunk whose old block occurs twice gives no preview",
      "*** Begin Patch\n*** Update File: u.txt\n@@\n-x\n+y\n*** End Patch",
      { "u.txt": "x\nx\n" },
      null,
    ],
    ["a broken patch gives no preview", "*** Begin Patch\n*** Update File:\n-x\n", {}, null],
    ["a text that is no patch gives no preview", "hello", {}, null],
  ])("apply_patch: %s", async (_name, patch, files, want) => {
    expect(await preview("apply_patch", { patch }, files)).toEqual(want);
  });

  it("other tools have no preview", async () => {
    expect(await preview("bash", { command: "ls" })).toBeNull();
    expect(await preview("write", "not arguments")).toBeNull();
  });
});

describe("patch parsing", () => {
  it("reads operations with paths trimmed and drops one without a path", () => {
    const ops = parsePatch(
      "*** Begin Patch\n\n*** Add File:  x.txt \n+a\n*** Delete File: \n*** Update File: y.txt\n*** Move to: z.txt\n@@\n-a\n+b\n*** End Patch\n",
    );
    expect(ops).toEqual([
      { kind: "add", path: "x.txt", lines: ["+a"] },
      { kind: "update", path: "y.txt", moveTo: "z.txt", lines: ["@@", "-a", "+b"] },
    ]);
  });
});
