import { CircleHelp, FileText, Lightbulb, ListChecks, Sparkles } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import type { CommandMetaView } from "../api/types";
import { useKey } from "../app/keys";
import { api } from "../bridge";

export const SKILL_ARGS = "<request>";

// The command list, loaded when the menu opens while it is still empty. A failed load leaves
// it empty, so the next opening tries again.
function useCommandList(open: boolean): CommandMetaView[] {
  const [list, setList] = useState<CommandMetaView[]>([]);
  const loading = useRef(false);
  useEffect(() => {
    if (!open || list.length > 0 || loading.current) return;
    loading.current = true;
    api.ListSlashCommands().then(
      (cmds) => {
        loading.current = false;
        setList(Array.isArray(cmds) ? cmds.filter((c) => c && typeof c.name === "string") : []);
      },
      (err: unknown) => {
        loading.current = false;
        console.error("ListSlashCommands failed", err);
      },
    );
  }, [open, list.length]);
  return list;
}

// What a chosen command puts into the box: "/name", and a blank when it takes arguments.
export const insertionOf = (c: CommandMetaView) => `/${c.name}${c.args ? " " : ""}`;

function CommandIcon({ name }: { name: string }) {
  const Icon =
    name === "brainstorm"
      ? Lightbulb
      : name === "sdd"
        ? ListChecks
        : name === "report"
          ? FileText
          : name === "help"
            ? CircleHelp
            : Sparkles;
  return <Icon size={14} aria-hidden="true" />;
}

// Up and down move the highlight, Enter or Tab take it, Escape closes: while `open`.
function useMenuKeys(
  open: boolean,
  count: number,
  setHighlight: (f: (h: number) => number) => void,
  choose: () => void,
  close: () => void,
): void {
  useKey(
    "menu",
    (e) => {
      switch (e.key) {
        case "ArrowUp":
          setHighlight((h) => Math.max(h - 1, 0));
          return true;
        case "ArrowDown":
          setHighlight((h) => Math.min(h + 1, Math.max(count - 1, 0)));
          return true;
        case "Enter":
        case "Tab":
          if (e.shiftKey && e.key === "Enter") return false;
          choose();
          return true;
        case "Escape":
          close();
          return true;
        default:
          return false;
      }
    },
    open,
  );
}

function Rows({
  entries,
  highlight,
  onPick,
}: {
  entries: CommandMetaView[];
  highlight: number;
  onPick: (c: CommandMetaView) => void;
}) {
  return (
    <div className="command-rows" role="listbox">
      {entries.map((c, i) => (
        <div
          key={c.name}
          role="option"
          aria-selected={i === highlight}
          className="command-row"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => onPick(c)}
        >
          <CommandIcon name={c.name} />
          <span className="command-name">
            /{c.name}
            {c.args ? ` ${c.args}` : ""}
          </span>
          <span className="command-desc">{c.desc}</span>
        </div>
      ))}
    </div>
  );
}

// Commands and skills for the text typed after "/".
export function SlashCommandMenu({
  open,
  text,
  onInsert,
  onClose,
}: {
  open: boolean;
  text: string;
  onInsert: (text: string) => void;
  onClose: () => void;
}) {
  const list = useCommandList(open);
  const query = text.replace(/^\//, "").trim().toLowerCase();
  const entries = list.filter(
    (c) =>
      (c.name === "help" || c.args === SKILL_ARGS) &&
      [c.name, (c.aliases ?? []).join(" "), c.desc].join(" ").toLowerCase().includes(query),
  );
  const [highlight, setHighlight] = useState(0);
  useEffect(() => setHighlight(0), [query]);
  const pick = (c: CommandMetaView | undefined) => {
    if (c) onInsert(insertionOf(c));
  };
  useMenuKeys(open, entries.length, setHighlight, () => pick(entries[highlight]), onClose);
  if (!open) return null;
  return (
    <div className="command-menu" aria-label="Commands">
      <div className="command-menu-head">{query ? `Filter /${query}` : "Type / for commands or skills"}</div>
      {entries.length === 0 ? (
        <div className="command-menu-empty">No matching commands</div>
      ) : (
        <Rows entries={entries} highlight={highlight} onPick={pick} />
      )}
    </div>
  );
}

// The skills alone, with a filter field of their own.
export function SkillMenu({
  open,
  onInsert,
  onClose,
  button,
}: {
  open: boolean;
  onInsert: (text: string) => void;
  onClose: () => void;
  button: RefObject<HTMLElement | null>;
}) {
  const list = useCommandList(open);
  const [filter, setFilter] = useState("");
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const query = filter.trim().toLowerCase();
  const entries = list.filter(
    (c) => c.args === SKILL_ARGS && `${c.name} ${c.desc}`.toLowerCase().includes(query),
  );
  useEffect(() => setHighlight(0), [query]);
  useEffect(() => {
    if (open) return;
    setFilter("");
    setHighlight(0);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const t = e.target as Node;
      if (box.current?.contains(t) || button.current?.contains(t)) return;
      onClose();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, onClose, button]);
  const pick = (c: CommandMetaView | undefined) => {
    if (c) onInsert(insertionOf(c));
  };
  useMenuKeys(open, entries.length, setHighlight, () => pick(entries[highlight]), onClose);
  if (!open) return null;
  return (
    <div className="command-menu" ref={box} aria-label="Available skills">
      <div className="command-menu-head">Available skills</div>
      <input
        className="command-filter"
        placeholder="Filter skills"
        aria-label="Filter skills"
        autoFocus
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {entries.length === 0 ? (
        <div className="command-menu-empty">No matching skills</div>
      ) : (
        <Rows entries={entries} highlight={highlight} onPick={pick} />
      )}
    </div>
  );
}
