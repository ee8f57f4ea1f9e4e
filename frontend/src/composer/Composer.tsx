import { ArrowUp, Eye, File, Folder, GitBranch, LoaderCircle, Paperclip, Sparkles, Square, X } from "lucide-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
} from "react";
import type { ConfigView, LocalFileAttachment } from "../api/types";
import { isComposing } from "../app/keys";
import { api } from "../bridge";
import { formatBytes, lastSegment } from "../chat/text";
import { PermissionModeSelector, permissionMode, type PermissionMode } from "../components/PermissionModeSelector";
import { useConfigStore } from "../stores/config";
import { useInspectorStore } from "../stores/inspector";
import { useSessionStore } from "../stores/session";
import { errorToast } from "../stores/toast";
import { clipboardFiles, readPaste } from "./attachments";
import { SkillMenu, SlashCommandMenu } from "./CommandMenus";
import { ContextRing } from "./ContextRing";
import { ModelPicker } from "./ModelPicker";
import { modelGroups, modelTitle, providerLabelOf, settingModels } from "./models";

export interface ComposerProps {
  sessionId: string | null;
  workspaceLabel: string;
  prefill: string;
  onPrefillApplied: () => void;
  onSubmit: (text: string, attachments: LocalFileAttachment[]) => Promise<void>;
  onStop: () => Promise<void>;
  isStreaming: boolean;
  disabled: boolean;
  variant: "docked" | "hero";
}

export const EMPTY_TEXT_WITH_ATTACHMENTS = "See the attached files.";
const MAX_HEIGHT = { hero: 200, docked: 128 } as const;
const SLASH_WORD = /^\/\S*$/;

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function Composer(props: ComposerProps) {
  const { sessionId, workspaceLabel, prefill, onPrefillApplied, isStreaming, disabled, variant } = props;
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<LocalFileAttachment[]>([]);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [attaching, setAttaching] = useState(false);
  const [slashOpen, setSlashOpen] = useState(false);
  const [skillOpen, setSkillOpen] = useState(false);
  const [inserted, setInserted] = useState("");
  const [savingMode, setSavingMode] = useState(false);
  const [switching, setSwitching] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const skillButton = useRef<HTMLButtonElement>(null);
  const config = useConfigStore((s) => s.config);

  useEffect(() => {
    useConfigStore
      .getState()
      .load()
      .catch(() => {});
  }, []);

  // A prefill from the chat view replaces the text and takes the focus.
  useEffect(() => {
    if (!prefill) return;
    setText(prefill);
    setInserted("");
    onPrefillApplied();
    box.current?.focus();
  }, [prefill, onPrefillApplied]);

  // The command menu opens by itself while the text is one "/" word.
  const wantsSlash =
    SLASH_WORD.test(text) && text !== inserted && attachments.length === 0 && !sending && !isStreaming;
  useEffect(() => {
    setSlashOpen(wantsSlash);
    if (wantsSlash) setSkillOpen(false);
  }, [wantsSlash, text]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_HEIGHT[variant])}px`;
  }, [text, variant]);

  const insert = useCallback((value: string) => {
    setText(value);
    setInserted(value);
    setSlashOpen(false);
    setSkillOpen(false);
    box.current?.focus();
  }, []);
  const closeSlash = useCallback(() => setSlashOpen(false), []);
  const closeSkills = useCallback(() => setSkillOpen(false), []);

  const submit = async () => {
    const trimmed = text.trim();
    if ((!trimmed && attachments.length === 0) || sending || isStreaming) return;
    const unsupported = attachments.filter((a) => !a.supported);
    if (unsupported.length > 0) {
      setError(
        unsupported.map((a) => `${a.name}: ${a.support_error || "unsupported attachment type"}`).join("\n"),
      );
      return;
    }
    const sent = attachments.map((a) => ({ ...a, confirmed: true }));
    const message = trimmed || EMPTY_TEXT_WITH_ATTACHMENTS;
    setText("");
    setInserted("");
    setAttachments([]);
    setError("");
    setSending(true);
    try {
      await props.onSubmit(message, sent);
    } finally {
      setSending(false);
    }
  };

  const stop = async () => {
    if (stopping) return;
    setStopping(true);
    try {
      await props.onStop();
    } finally {
      setStopping(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // Enter that ends an input method's composition only commits the composed text.
    if (e.defaultPrevented || isComposing(e.nativeEvent)) return;
    // While a menu is open these keys are the menu's.
    if ((slashOpen || skillOpen) && ["Enter", "Tab", "ArrowUp", "ArrowDown", "Escape"].includes(e.key)) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void submit();
    }
  };

  const addAttachments = (more: readonly LocalFileAttachment[]) =>
    setAttachments((list) => {
      const next = [...list];
      for (const a of more) {
        if (!a.path || next.some((x) => x.path === a.path)) continue;
        next.push(a);
      }
      return next;
    });

  const pickAttachments = async () => {
    setAttaching(true);
    try {
      const picked = await api.SelectLocalFileAttachment();
      addAttachments(Array.isArray(picked) ? picked : []);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setAttaching(false);
      box.current?.focus();
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = clipboardFiles(e.clipboardData);
    if (files.length === 0) return;
    e.preventDefault();
    void readPaste(files, new Date()).then((r) => {
      if ("error" in r) setError(r.error);
      else addAttachments(r.attachments);
    });
  };

  // Settings changes start from the stored settings, so that nothing saved elsewhere is lost.
  const saveSetting = (edit: (v: ConfigView) => ConfigView | null) => useConfigStore.getState().update(edit);

  const chooseWorkspace = async () => {
    if (!sessionId) return;
    try {
      const folder = await api.PickDirectory();
      if (!folder) return;
      await api.SetSessionWorkspace(sessionId, folder);
      useSessionStore.getState().updateSessionWorkspace(sessionId, folder);
      useInspectorStore.getState().clearSession(sessionId);
      if (useConfigStore.getState().config) {
        await saveSetting((v) => ({ ...v, tools: { ...v.tools, workspace_root: folder } }));
      }
    } catch (err) {
      console.error("SetSessionWorkspace failed", err);
    }
  };

  const changeMode = async (mode: PermissionMode) => {
    if (!config || savingMode || mode === permissionMode(config.tools.permission_policy)) return;
    setSavingMode(true);
    try {
      await saveSetting((v) => ({
        ...v,
        tools: { ...v.tools, permission_policy: mode, confirm_writes: mode === "confirm_writes" },
      }));
    } catch (err) {
      console.error("SaveConfig failed", err);
      errorToast("Failed to save settings", err);
    } finally {
      setSavingMode(false);
    }
  };

  const groups = config ? modelGroups(config) : [];
  const changeModel = async (model: string, groupId: string | null) => {
    if (!config || switching) return;
    if (groupId === null ? model === config.model.model : model === config.model.model && groupId === config.providers.active_id) {
      return;
    }
    setSwitching(true);
    try {
      const store = useConfigStore.getState();
      if (groupId === null) await store.setActiveModel(model);
      else await store.setActiveProviderAndModel(groupId, model);
    } catch (err) {
      console.error("setActiveModel failed", err);
      errorToast("Failed to switch model", err);
    } finally {
      setSwitching(false);
    }
  };

  const hasInput = text.trim() !== "" || attachments.length > 0;
  const status = hasInput
    ? disabled
      ? "Connecting to session"
      : sending
        ? "Sending..."
        : isStreaming
          ? "Current response is still running"
          : ""
    : "";
  const canSend = !disabled && !sending && !isStreaming && hasInput;
  const root = config?.tools.workspace_root ?? "";
  const folderLabel = workspaceLabel || lastSegment(root) || "Choose folder";

  return (
    <div className="composer" data-variant={variant}>
      <SlashCommandMenu open={slashOpen} text={text} onInsert={insert} onClose={closeSlash} />
      <SkillMenu open={skillOpen} onInsert={insert} onClose={closeSkills} button={skillButton} />
      {attachments.length > 0 ? (
        <div className="composer-attachments">
          {attachments.map((a) => (
            <span key={a.path} className="composer-attachment" data-unsupported={!a.supported || undefined}>
              <File size={12} aria-hidden="true" />
              <span className="attachment-name">{a.name}</span>
              <span className="attachment-size">{formatBytes(a.size, "")}</span>
              {a.supported ? null : <span className="attachment-unsupported">Unsupported</span>}
              <button
                type="button"
                className="icon-button"
                title="Remove attachment"
                aria-label={`Remove attachment ${a.name}`}
                onClick={() => setAttachments((list) => list.filter((x) => x.path !== a.path))}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </span>
          ))}
        </div>
      ) : null}
      <textarea
        ref={box}
        className="composer-box"
        aria-label="Message"
        placeholder={disabled ? "Connecting…" : "Type a message..."}
        rows={variant === "hero" ? 3 : 2}
        value={text}
        disabled={sending}
        onChange={(e) => {
          setText(e.target.value);
          setInserted("");
        }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      {error ? (
        <div className="composer-error" role="alert">
          {error}
        </div>
      ) : null}
      <div className="composer-toolbar">
        <div className="composer-tools">
          <button
            type="button"
            className="icon-button"
            title="Add attachment"
            aria-label="Add attachment"
            disabled={attaching}
            onClick={() => void pickAttachments()}
          >
            {attaching ? <LoaderCircle size={16} className="spin" aria-hidden="true" /> : <Paperclip size={16} aria-hidden="true" />}
          </button>
          <button
            ref={skillButton}
            type="button"
            className="icon-button"
            title="Skills"
            aria-label="Available skills"
            aria-pressed={skillOpen}
            data-active={skillOpen || undefined}
            onClick={() => {
              setSkillOpen(!skillOpen);
              setSlashOpen(false);
            }}
          >
            <Sparkles size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="workspace-button"
            title={workspaceLabel || root || "Choose workspace"}
            aria-label={`Workspace: ${folderLabel}`}
            onClick={() => void chooseWorkspace()}
          >
            <Folder size={14} aria-hidden="true" />
            <span>{folderLabel}</span>
          </button>
          <PermissionModeSelector
            variant="icon"
            value={config?.tools.permission_policy ?? "confirm_writes"}
            disabled={!config || savingMode}
            onChange={(m) => void changeMode(m)}
          />
          <span className="icon-button" title="Branch: main">
            <GitBranch size={14} aria-hidden="true" />
          </span>
          <ModelPicker
            model={config?.model.model ?? ""}
            models={config ? settingModels(config) : []}
            providerLabel={config ? providerLabelOf(config) : ""}
            groups={groups}
            activeProviderId={config?.providers.active_id ?? ""}
            title={config ? (config.model.model ? modelTitle(config, groups) : "No model configured") : "No model configured"}
            disabled={!config}
            saving={switching}
            onChange={(m, g) => void changeModel(m, g)}
          />
          {status ? (
            <span className="composer-status">{status}</span>
          ) : sending || isStreaming ? (
            <LoaderCircle size={14} className="spin" aria-label="Working" />
          ) : null}
        </div>
        <div className="composer-actions">
          <ContextRing
            sessionId={sessionId}
            model={config?.model.model ?? ""}
            refreshKey={`${sending}:${isStreaming}`}
          />
          <button type="button" className="icon-button" title="Preview (coming soon)" aria-label="Preview" disabled>
            <Eye size={16} aria-hidden="true" />
          </button>
          {isStreaming ? (
            <button
              type="button"
              className="send-button"
              data-stop=""
              title="Stop generation"
              aria-label="Stop generation"
              disabled={stopping}
              onClick={() => void stop()}
            >
              <Square size={14} aria-hidden="true" />
            </button>
          ) : (
            <button
              type="button"
              className="send-button"
              title={status || "Send"}
              aria-label="Send"
              disabled={!canSend}
              onClick={() => void submit()}
            >
              <ArrowUp size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
