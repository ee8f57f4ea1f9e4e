// The apply_patch text: "*** Begin Patch", then file operations, then "*** End Patch".

export interface PatchOperation {
  kind: "add" | "delete" | "update";
  path: string;
  moveTo?: string;
  lines: string[];
}

const ADD = "*** Add File: ";
const DELETE = "*** Delete File: ";
const UPDATE = "*** Update File: ";
const MOVE = "*** Move to: ";

export function parsePatch(text: string): PatchOperation[] {
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const ops: PatchOperation[] = [];
  let cur: PatchOperation | null = null;
  // Empty lines between operations belong to none of them.
  const finish = () => {
    if (cur && cur.path) {
      while (cur.lines.length > 0 && cur.lines[cur.lines.length - 1] === "") cur.lines.pop();
      ops.push(cur);
    }
    cur = null;
  };
  for (const line of lines) {
    if (line.startsWith(ADD)) {
      finish();
      cur = { kind: "add", path: line.slice(ADD.length).trim(), lines: [] };
    } else if (line.startsWith(DELETE)) {
      finish();
      ops.push({ kind: "delete", path: line.slice(DELETE.length).trim(), lines: [] });
      if (!ops[ops.length - 1]?.path) ops.pop();
    } else if (line.startsWith(UPDATE)) {
      finish();
      cur = { kind: "update", path: line.slice(UPDATE.length).trim(), lines: [] };
    } else if (line === "*** End Patch" || line === "*** Begin Patch") {
      finish();
    } else if (cur !== null) {
      const op: PatchOperation = cur;
      if (op.kind === "add" && line.startsWith("*** ")) {
        finish();
      } else if (op.kind === "update" && line.startsWith(MOVE)) {
        const target = line.slice(MOVE.length).trim();
        if (target) op.moveTo = target;
      } else {
        op.lines.push(line);
      }
    }
  }
  finish();
  return ops;
}
