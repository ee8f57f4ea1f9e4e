import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useKey } from "../app/keys";
import { filterGroups, providerLogo, type ModelGroup } from "./models";

export interface ModelPickerProps {
  model: string;
  // The setting's model list, used when no provider offers groups.
  models: string[];
  providerLabel: string;
  groups: ModelGroup[];
  activeProviderId: string;
  // Hover text of the trigger: provider and model.
  title: string;
  disabled: boolean;
  saving: boolean;
  onChange: (model: string, groupId: string | null) => void;
}

function Logo({ id }: { id: string | undefined }) {
  const src = providerLogo(id);
  return src ? <img className="provider-logo" src={src} alt="" width={14} height={14} /> : null;
}

export function ModelPicker(props: ModelPickerProps) {
  const { model, groups, activeProviderId, title, disabled, saving, onChange } = props;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const box = useRef<HTMLDivElement>(null);

  const close = () => {
    setOpen(false);
    setSearch("");
  };
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);
  useKey(
    "menu",
    (e) => {
      if (e.key !== "Escape") return false;
      close();
      return true;
    },
    open,
  );

  const choose = (m: string, groupId: string | null) => {
    close();
    onChange(m, groupId);
  };

  const shownGroup =
    groups.find((g) => g.id === activeProviderId && g.models.includes(model)) ??
    groups.find((g) => g.models.includes(model));
  const q = search.trim().toLowerCase();
  const filtered = filterGroups(groups, search);
  const flat = props.models.filter((m) => m.toLowerCase().includes(q));
  const nothing = groups.length === 0 ? props.models.length === 0 : false;

  let list: ReactNode;
  if (groups.length > 0) {
    list =
      filtered.length === 0 ? (
        <div className="picker-empty">No matching models</div>
      ) : (
        filtered.map((g) => (
          <div key={g.id} className="picker-group" role="group" aria-label={g.label}>
            <div className="picker-group-head">
              <Logo id={g.id} />
              <span>{g.label}</span>
              <span className="picker-count">{g.models.length}</span>
            </div>
            {g.models.map((m) => {
              const current = g.id === activeProviderId && m === model;
              return (
                <button
                  key={m}
                  type="button"
                  role="option"
                  aria-selected={current}
                  className="picker-item"
                  onClick={() => choose(m, g.id)}
                >
                  <span>{m}</span>
                  {current ? <Check size={12} aria-hidden="true" /> : null}
                </button>
              );
            })}
          </div>
        ))
      );
  } else if (nothing) {
    list = <div className="picker-empty">No model configured</div>;
  } else {
    list =
      flat.length === 0 ? (
        <div className="picker-empty">No matching models</div>
      ) : (
        <div className="picker-group" role="group" aria-label={props.providerLabel}>
          <div className="picker-group-head">
            <span>{props.providerLabel}</span>
          </div>
          {flat.map((m) => (
            <button
              key={m}
              type="button"
              role="option"
              aria-selected={m === model}
              className="picker-item"
              onClick={() => choose(m, null)}
            >
              <span>{m}</span>
              {m === model ? <Check size={12} aria-hidden="true" /> : null}
            </button>
          ))}
        </div>
      );
  }

  return (
    <div className="model-picker" ref={box}>
      <button
        type="button"
        className="model-trigger"
        title={title}
        aria-label={`Model: ${title}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <Logo id={shownGroup?.id ?? activeProviderId} />
        <span>{saving ? "…" : model || "No model configured"}</span>
        <ChevronDown size={12} aria-hidden="true" />
      </button>
      {open ? (
        <div className="picker-popover">
          <input
            className="picker-search"
            placeholder="Search models..."
            aria-label="Search models..."
            autoFocus
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="picker-list" role="listbox" aria-label="Models">
            {list}
          </div>
        </div>
      ) : null}
    </div>
  );
}
