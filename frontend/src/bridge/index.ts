// The one way the page reaches the host: a wrapper per bound method, event subscription, and
// the shell services (opening links, the clipboard). The transport is picked once, on first
// use: the desktop window (page served from orvello://), browser mode (a token handed over in
// the URL fragment), or none (calls reject, subscriptions do nothing).

import {
  toConfigView,
  toLocalFileAttachment,
  toMCPServerView,
  toModelView,
} from "../api/records";
import type { Args, MethodName, Result } from "../api/types";
import { TOKEN_STORAGE_KEY, browserTransport } from "./browser";
import { HostError, noneTransport, type Transport } from "./transport";
import { windowTransport } from "./window";

export { HostError } from "./transport";
export type { Transport } from "./transport";

let transport: Transport | null = null;

// Browser mode's token: taken from "#t=<token>" into session storage (so a reload keeps it),
// and the fragment removed from the address.
export function takeToken(win: Window): string {
  const m = /^#t=([^&]+)/.exec(win.location.hash);
  let storage: Storage | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    storage = null;
  }
  if (m?.[1]) {
    const token = decodeURIComponent(m[1]);
    try {
      storage?.setItem(TOKEN_STORAGE_KEY, token);
    } catch {
      // Without storage the token lives as long as this page.
    }
    win.history.replaceState(null, "", win.location.pathname + win.location.search);
    return token;
  }
  try {
    return storage?.getItem(TOKEN_STORAGE_KEY) ?? "";
  } catch {
    return "";
  }
}

export function pickTransport(win: Window | undefined): Transport {
  if (!win) return noneTransport;
  const protocol = win.location.protocol;
  if (protocol === "orvello:") return windowTransport(win);
  if (protocol === "http:" || protocol === "https:") {
    const token = takeToken(win);
    if (token) return browserTransport({ token, fetch: win.fetch.bind(win) });
  }
  return noneTransport;
}

function current(): Transport {
  if (!transport) {
    transport = pickTransport(typeof window === "undefined" ? undefined : window);
  }
  return transport;
}

// Replaces the transport (tests, and nothing else).
export function setTransport(t: Transport | null): void {
  transport = t;
}

export function bridgeKind(): Transport["kind"] {
  return current().kind;
}

export function call<M extends MethodName>(method: M, ...args: Args<M>): Promise<Result<M>> {
  let p: Promise<unknown>;
  try {
    p = current().call(method, args);
  } catch (err) {
    p = Promise.reject(err);
  }
  return p.then(
    (v) => v as Result<M>,
    (err: unknown) => {
      throw err instanceof HostError
        ? err
        : new HostError(err instanceof Error ? err.message : String(err));
    },
  );
}

// Subscribes to a named host event; never throws and always answers an unsubscribe function.
export function on(name: string, cb: (value: unknown) => void): () => void {
  try {
    return current().subscribe(name, cb);
  } catch (err) {
    console.warn(`cannot subscribe to ${name}`, err);
    return () => {};
  }
}

// Opens a link in the system browser (the desktop shell hands window.open to it).
export function openURL(url: string): void {
  try {
    window.open(url, "_blank", "noopener,noreferrer");
  } catch (err) {
    console.warn("openURL failed", err);
  }
}

export function setClipboard(text: string): Promise<void> {
  try {
    return navigator.clipboard.writeText(text);
  } catch (err) {
    return Promise.reject(err instanceof Error ? err : new Error(String(err)));
  }
}

// One wrapper per bound method the page calls. They add nothing to the call but the copy of the
// four records the host takes in its own shape.
type Wrappers = { [M in MethodName]: (...args: Args<M>) => Promise<Result<M>> };

function plain<M extends MethodName>(m: M): (...args: Args<M>) => Promise<Result<M>> {
  return (...args) => call(m, ...args);
}

export const api: Wrappers = {
  AppVersion: plain("AppVersion"),
  StartupStatus: plain("StartupStatus"),
  NotifyUser: plain("NotifyUser"),
  ListSessions: plain("ListSessions"),
  LoadSession: plain("LoadSession"),
  DefaultWorkspace: plain("DefaultWorkspace"),
  CreateSession: plain("CreateSession"),
  DeleteSession: plain("DeleteSession"),
  SetSessionWorkspace: plain("SetSessionWorkspace"),
  PickDirectory: plain("PickDirectory"),
  SendUserMessage: plain("SendUserMessage"),
  SendUserMessageWithAttachments: (sessionId, text, clientMessageId, attachments) =>
    call(
      "SendUserMessageWithAttachments",
      sessionId,
      text,
      clientMessageId,
      attachments.map(toLocalFileAttachment),
    ),
  CancelCurrentTurn: plain("CancelCurrentTurn"),
  ConfirmPermission: plain("ConfirmPermission"),
  RespondQuestion: plain("RespondQuestion"),
  RunSlashCommand: plain("RunSlashCommand"),
  ListSlashCommands: plain("ListSlashCommands"),
  GetContextWindowStatus: plain("GetContextWindowStatus"),
  CompactSession: plain("CompactSession"),
  TogglePlanMode: plain("TogglePlanMode"),
  ListWorkspaceFiles: plain("ListWorkspaceFiles"),
  ReadWorkspaceFile: plain("ReadWorkspaceFile"),
  DeleteWorkspaceEntry: plain("DeleteWorkspaceEntry"),
  SelectLocalFileAttachment: plain("SelectLocalFileAttachment"),
  ListGitChanges: plain("ListGitChanges"),
  GetGitFileDiff: plain("GetGitFileDiff"),
  RevertGitChange: plain("RevertGitChange"),
  GetConfig: plain("GetConfig"),
  SaveConfig: (view) => call("SaveConfig", toConfigView(view)),
  ValidateProvider: (model) => call("ValidateProvider", toModelView(model)),
  ValidateProviderModel: plain("ValidateProviderModel"),
  FetchProviderModels: plain("FetchProviderModels"),
  ConnectMCPServer: plain("ConnectMCPServer"),
  RefreshMCPServer: plain("RefreshMCPServer"),
  DisconnectMCPServer: plain("DisconnectMCPServer"),
  AddMCPServer: (server) => call("AddMCPServer", toMCPServerView(server)),
  UpdateMCPServer: (server) => call("UpdateMCPServer", toMCPServerView(server)),
  DeleteMCPServer: plain("DeleteMCPServer"),
  ImportMCPConfig: plain("ImportMCPConfig"),
  ListSkills: plain("ListSkills"),
  SelectSkillDirectory: plain("SelectSkillDirectory"),
  ImportSkill: plain("ImportSkill"),
  SetSkillEnabled: plain("SetSkillEnabled"),
  DeleteSkill: plain("DeleteSkill"),
  GetWeChatStatus: plain("GetWeChatStatus"),
  BeginWeChatLogin: plain("BeginWeChatLogin"),
  LogoutWeChat: plain("LogoutWeChat"),
  CheckForUpdate: plain("CheckForUpdate"),
  DownloadUpdate: plain("DownloadUpdate"),
  InstallDownloadedUpdate: plain("InstallDownloadedUpdate"),
};
