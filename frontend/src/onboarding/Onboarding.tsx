import * as Dialog from "@radix-ui/react-dialog";
import { Trash2, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import type { ConfigView, ModelView } from "../api/types";
import { api } from "../bridge";
import { PermissionModeSelector } from "../components/PermissionModeSelector";
import { OPENAI_API_BASE, reconcileModels } from "../config/normalize";
import { useConfigStore } from "../stores/config";
import {
  buildDraft,
  contextWindowShown,
  finishPayload,
  maxTokensFromEntry,
  thresholdFromEntry,
  thresholdPercent,
  withContextWindowEntry,
  withoutModel,
} from "./draft";

const STEPS = [
  {
    title: "Choose a model",
    description: "Pick a model and endpoint for this workspace.",
    primary: "Continue",
  },
  {
    title: "Add API key",
    description: "Provide an API key. It is stored only on this machine.",
    primary: "Test and continue",
  },
  {
    title: "Confirm preferences",
    description: "Choose a default folder and how replies appear.",
    primary: "Finish",
  },
] as const;

interface Props {
  open: boolean;
  onComplete: () => void;
  // Closes the dialog; offered only while start-up has failed (nothing can be saved then).
  onClose: () => void;
  // The start-up error while the host's start-up phase is "failed".
  startupError?: string | null;
}

export function Onboarding({ open, onComplete, onClose, startupError = null }: Props) {
  const [step, setStep] = useState(0);
  const [draft, setDraft] = useState<ConfigView | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!open) return;
    let live = true;
    setStep(0);
    setError("");
    setDraft(null);
    useConfigStore
      .getState()
      .load()
      .then(
        (view) => live && setDraft(buildDraft(view)),
        (err: unknown) => console.error("onboarding: GetConfig failed", err),
      );
    return () => {
      live = false;
    };
  }, [open]);

  const closable = Boolean(startupError);
  if (!open || (!draft && !closable)) return null;

  const setModel = (change: (m: ModelView) => ModelView) =>
    setDraft((d) => {
      if (!d) return d;
      const m = change(d.model);
      return { ...d, model: { ...m, ...reconcileModels(m.model, m.models) } };
    });

  async function primary() {
    if (!draft) return;
    if (step === 0) {
      setStep(1);
      return;
    }
    setWorking(true);
    setError("");
    try {
      if (step === 1) {
        const failure = await useConfigStore.getState().validate(draft.model);
        if (failure !== null) setError(failure);
        else setStep(2);
      } else {
        await useConfigStore.getState().save(finishPayload(draft));
        onComplete();
      }
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setWorking(false);
    }
  }

  const current = STEPS[step]!;
  const keep = (e: Event) => {
    if (!closable) e.preventDefault();
  };

  return (
    <Dialog.Root
      open
      onOpenChange={(next) => {
        if (!next && closable) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog onboarding"
          onEscapeKeyDown={keep}
          onPointerDownOutside={keep}
          onInteractOutside={keep}
          aria-describedby={undefined}
        >
          <header className="onboarding-head">
            <Dialog.Title>{current.title}</Dialog.Title>
            <span className="onboarding-count">{step + 1} / 3</span>
            <Dialog.Close className="dialog-close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </header>
          <div className="onboarding-bar" aria-hidden="true">
            {STEPS.map((s, i) => (
              <span key={s.title} data-filled={i <= step || undefined} />
            ))}
          </div>
          <p className="onboarding-description">{current.description}</p>

          {startupError ? (
            <div className="onboarding-fatal" role="alert">
              <p>{startupError}</p>
              <button type="button" onClick={onClose}>
                Close
              </button>
            </div>
          ) : null}

          {draft ? (
            <>
              {step === 0 ? <ModelStep model={draft.model} setModel={setModel} /> : null}
              {step === 1 ? (
                <div className="field">
                  <label htmlFor="onboarding-key">API key</label>
                  <input
                    id="onboarding-key"
                    type="password"
                    autoComplete="off"
                    placeholder="sk-••••••••••••••••"
                    value={draft.model.api_key}
                    onChange={(e) => setModel((m) => ({ ...m, api_key: e.target.value }))}
                  />
                  <p className="hint">Stored only in your local config file, never sent elsewhere.</p>
                </div>
              ) : null}
              {step === 2 ? <PreferencesStep draft={draft} setDraft={setDraft} /> : null}

              {error ? (
                <p className="onboarding-error" role="alert">
                  {error}
                </p>
              ) : null}

              <footer className="onboarding-foot">
                {step > 0 ? (
                  <button type="button" disabled={working} onClick={() => setStep(step - 1)}>
                    Back
                  </button>
                ) : null}
                <button type="button" className="primary" disabled={working} onClick={() => void primary()}>
                  {working ? "Working…" : current.primary}
                </button>
              </footer>
            </>
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function Field({ label, hint, children, htmlFor }: { label: string; hint?: string; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="field">
      <label htmlFor={htmlFor}>{label}</label>
      {hint ? <p className="hint">{hint}</p> : null}
      {children}
    </div>
  );
}

// A number input that keeps what is being typed and stores the entry by its rule.
function NumberField(props: {
  id: string;
  value: number;
  min: number;
  placeholder?: string;
  disabled?: boolean;
  onEntry: (text: string) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      id={props.id}
      type="number"
      min={props.min}
      placeholder={props.placeholder}
      disabled={props.disabled}
      value={text ?? String(props.value)}
      onChange={(e) => {
        setText(e.target.value);
        props.onEntry(e.target.value);
      }}
      onBlur={() => setText(null)}
    />
  );
}

function ModelStep({ model, setModel }: { model: ModelView; setModel: (f: (m: ModelView) => ModelView) => void }) {
  const [adding, setAdding] = useState("");
  const rows = model.models?.length ? model.models : model.model ? [model.model] : [];
  const add = () => {
    const id = adding.trim();
    if (!id || rows.includes(id)) return;
    setModel((m) => ({ ...m, models: [...(m.models ?? []), id] }));
    setAdding("");
  };
  return (
    <div className="onboarding-step">
      <Field label="Provider" htmlFor="onboarding-provider">
        <input
          id="onboarding-provider"
          placeholder="openai"
          value={model.provider}
          onChange={(e) => setModel((m) => ({ ...m, provider: e.target.value }))}
        />
      </Field>
      <Field label="API base URL (optional)" htmlFor="onboarding-base">
        <input
          id="onboarding-base"
          placeholder={OPENAI_API_BASE}
          value={model.api_base}
          onChange={(e) => setModel((m) => ({ ...m, api_base: e.target.value }))}
        />
      </Field>
      <Field label="Model list" hint="Quick-switch from the composer; add or remove model IDs here.">
        {rows.length === 0 ? <p className="hint">No models yet. Add at least one below.</p> : null}
        <div className="model-rows" role="radiogroup" aria-label="Model list">
          {rows.map((id) => (
            <div key={id} className="model-row" data-selected={id === model.model || undefined}>
              <label>
                <input
                  type="radio"
                  name="onboarding-model"
                  value={id}
                  checked={id === model.model}
                  onChange={() => setModel((m) => ({ ...m, model: id }))}
                />
                <span>{id}</span>
              </label>
              <button type="button" aria-label={`Delete ${id}`} onClick={() => setModel((m) => withoutModel(m, id))}>
                <Trash2 size={14} aria-hidden="true" />
              </button>
            </div>
          ))}
        </div>
        <div className="model-add">
          <input
            aria-label="Add model"
            placeholder="e.g. gpt-4o-mini"
            value={adding}
            onChange={(e) => setAdding(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <button type="button" onClick={add}>
            Add
          </button>
        </div>
      </Field>
      <Field label="Max output tokens" htmlFor="onboarding-max-tokens">
        <NumberField
          id="onboarding-max-tokens"
          min={1}
          value={model.max_tokens || 4096}
          onEntry={(t) => setModel((m) => ({ ...m, max_tokens: maxTokensFromEntry(t) }))}
        />
      </Field>
      <Field label="Active model context window" htmlFor="onboarding-context">
        <NumberField
          id="onboarding-context"
          min={0}
          placeholder="Auto / 200000 fallback"
          value={contextWindowShown(model)}
          onEntry={(t) => setModel((m) => withContextWindowEntry(m, t))}
        />
      </Field>
      <div className="field checkbox">
        <label>
          <input
            type="checkbox"
            checked={model.auto_compact}
            onChange={(e) => setModel((m) => ({ ...m, auto_compact: e.target.checked }))}
          />
          Auto compact near context limit
        </label>
        <p className="hint">Trigger when remaining usable context drops below the threshold.</p>
      </div>
      <Field label="Threshold percent" htmlFor="onboarding-threshold">
        <NumberField
          id="onboarding-threshold"
          min={1}
          disabled={!model.auto_compact}
          value={thresholdPercent(model.auto_compact_threshold)}
          onEntry={(t) => setModel((m) => ({ ...m, auto_compact_threshold: thresholdFromEntry(t) }))}
        />
      </Field>
    </div>
  );
}

function PreferencesStep({
  draft,
  setDraft,
}: {
  draft: ConfigView;
  setDraft: (f: (d: ConfigView | null) => ConfigView | null) => void;
}) {
  const browse = async () => {
    try {
      const folder = await api.PickDirectory();
      if (folder) setDraft((d) => (d ? { ...d, tools: { ...d.tools, workspace_root: folder } } : d));
    } catch (err) {
      console.error("PickDirectory failed", err);
    }
  };
  return (
    <div className="onboarding-step">
      <Field label="Default workspace" htmlFor="onboarding-workspace">
        <div className="workspace-pick">
          <input id="onboarding-workspace" readOnly placeholder="Choose a folder…" value={draft.tools.workspace_root} />
          <button type="button" onClick={() => void browse()}>
            Browse…
          </button>
        </div>
      </Field>
      <div className="field checkbox">
        <label>
          <input
            type="checkbox"
            checked={draft.desktop_stream}
            onChange={(e) => setDraft((d) => (d ? { ...d, desktop_stream: e.target.checked } : d))}
          />
          Stream assistant replies
        </label>
      </div>
      <Field label="Permission policy">
        <PermissionModeSelector
          variant="settings"
          value={draft.tools.permission_policy}
          onChange={(mode) =>
            setDraft((d) =>
              d ? { ...d, tools: { ...d.tools, permission_policy: mode, confirm_writes: mode === "confirm_writes" } } : d,
            )
          }
        />
      </Field>
    </div>
  );
}
