import { Check, ShieldAlert, ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState } from "react";

export type PermissionMode = "confirm_writes" | "yolo";

export const PERMISSION_MODES: readonly { value: PermissionMode; label: string; hint: string }[] = [
  { value: "confirm_writes", label: "Ask Mode", hint: "Ask before writes and external actions" },
  { value: "yolo", label: "Full Access", hint: "Run tools without confirmation prompts" },
];

// Any value but "yolo" is the asking mode.
export const permissionMode = (value: string): PermissionMode =>
  value === "yolo" ? "yolo" : "confirm_writes";
export const permissionModeLabel = (value: string): string =>
  permissionMode(value) === "yolo" ? "Full Access" : "Ask Mode";

interface Props {
  value: string;
  onChange: (mode: PermissionMode) => void;
  variant: "icon" | "settings";
  disabled?: boolean;
}

export function PermissionModeSelector({ value, onChange, variant, disabled = false }: Props) {
  return variant === "settings" ? (
    <SettingsList value={permissionMode(value)} onChange={onChange} disabled={disabled} />
  ) : (
    <IconMenu value={permissionMode(value)} onChange={onChange} disabled={disabled} />
  );
}

function SettingsList({ value, onChange, disabled }: { value: PermissionMode; onChange: (m: PermissionMode) => void; disabled: boolean }) {
  return (
    <div className="mode-list" role="radiogroup">
      {PERMISSION_MODES.map((m) => (
        <label key={m.value} className="mode-option" data-selected={m.value === value || undefined}>
          <input
            type="radio"
            name="permission_policy"
            value={m.value}
            checked={m.value === value}
            disabled={disabled}
            onChange={() => onChange(m.value)}
          />
          <span className="mode-option-text">
            <span className="mode-option-label">{m.label}</span>
            <span className="mode-option-hint">{m.hint}</span>
          </span>
        </label>
      ))}
    </div>
  );
}

function IconMenu({ value, onChange, disabled }: { value: PermissionMode; onChange: (m: PermissionMode) => void; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const label = permissionModeLabel(value);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const Icon = value === "yolo" ? ShieldAlert : ShieldCheck;
  return (
    <div className="mode-menu" ref={box}>
      <button
        type="button"
        className="mode-button"
        data-yolo={value === "yolo" || undefined}
        title={`Mode: ${label}`}
        aria-label={`Permissions: ${label}`}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon size={16} aria-hidden="true" />
      </button>
      {open ? (
        <div className="mode-popup" role="menu">
          {PERMISSION_MODES.map((m) => (
            <button
              key={m.value}
              type="button"
              role="menuitemradio"
              aria-checked={m.value === value}
              data-yolo={(m.value === "yolo" && m.value === value) || undefined}
              onClick={() => {
                setOpen(false);
                onChange(m.value);
              }}
            >
              <span>{m.label}</span>
              {m.value === value ? <Check size={14} aria-hidden="true" /> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
