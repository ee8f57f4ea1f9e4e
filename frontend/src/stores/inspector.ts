import { create } from "zustand";

export type InspectorView =
  | { kind: "none" }
  | { kind: "file"; sessionId: string; relPath: string; mode: string }
  | { kind: "tool"; sessionId: string; toolCallId: string };

export type InspectorTab = string;

export interface ReviewNote {
  id: string;
  path: string;
  body: string;
  lineHint?: string;
  createdAt: string;
}

interface InspectorState {
  viewsBySession: Record<string, InspectorView>;
  tabsBySession: Record<string, InspectorTab>;
  gitDiffPathBySession: Record<string, string>;
  commentsBySession: Record<string, ReviewNote[]>;
  changesRefreshToken: number;
  getView: (session: string | null | undefined) => InspectorView;
  getContextTab: (session: string | null | undefined) => InspectorTab;
  getGitDiffPath: (session: string | null | undefined) => string | null;
  setContextTab: (session: string, tab: InspectorTab) => void;
  selectFile: (session: string, relPath: string, mode?: string) => void;
  selectGitDiff: (session: string, path: string) => void;
  clearGitDiffPath: (session: string) => void;
  setFileMode: (session: string, mode: string) => void;
  selectTool: (session: string, toolCallId: string) => void;
  clearSession: (session: string) => void;
  removeSession: (session: string) => void;
  bumpChangesRefresh: () => void;
  getComments: (session: string) => ReviewNote[];
  addComment: (session: string, note: { path: string; body: string; lineHint?: string }) => void;
  removeComment: (session: string, id: string) => void;
  clearComments: (session: string) => void;
}

const NONE: InspectorView = { kind: "none" };
const NO_NOTES: ReviewNote[] = [];

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const out = { ...map };
  delete out[key];
  return out;
}

function noteId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
      return crypto.randomUUID();
    }
  } catch {
    // fall through to the time-based id
  }
  let rand = "";
  for (let i = 0; i < 6; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return `c-${Date.now().toString(36)}-${rand}`;
}

export const useInspectorStore = create<InspectorState>()((set, get) => ({
  viewsBySession: {},
  tabsBySession: {},
  gitDiffPathBySession: {},
  commentsBySession: {},
  changesRefreshToken: 0,
  getView: (session) => (session ? (get().viewsBySession[session] ?? NONE) : NONE),
  getContextTab: (session) => (session ? (get().tabsBySession[session] ?? "files") : "files"),
  getGitDiffPath: (session) => (session ? (get().gitDiffPathBySession[session] ?? null) : null),
  setContextTab: (session, tab) =>
    set((s) => {
      const view = s.viewsBySession[session];
      return {
        tabsBySession: { ...s.tabsBySession, [session]: tab },
        viewsBySession:
          view?.kind === "file" ? { ...s.viewsBySession, [session]: NONE } : s.viewsBySession,
      };
    }),
  selectFile: (session, relPath, mode = "preview") =>
    set((s) => ({
      tabsBySession: { ...s.tabsBySession, [session]: "files" },
      viewsBySession: {
        ...s.viewsBySession,
        [session]: { kind: "file", sessionId: session, relPath, mode },
      },
    })),
  selectGitDiff: (session, path) =>
    set((s) => ({
      tabsBySession: { ...s.tabsBySession, [session]: "changes" },
      gitDiffPathBySession: { ...s.gitDiffPathBySession, [session]: path },
      viewsBySession: {
        ...s.viewsBySession,
        [session]: { kind: "file", sessionId: session, relPath: path, mode: "git-diff" },
      },
      changesRefreshToken: s.changesRefreshToken + 1,
    })),
  clearGitDiffPath: (session) =>
    set((s) => ({ gitDiffPathBySession: without(s.gitDiffPathBySession, session) })),
  setFileMode: (session, mode) =>
    set((s) => {
      const view = s.viewsBySession[session];
      if (view?.kind !== "file") return s;
      return { viewsBySession: { ...s.viewsBySession, [session]: { ...view, mode } } };
    }),
  selectTool: (session, toolCallId) =>
    set((s) => ({
      viewsBySession: {
        ...s.viewsBySession,
        [session]: { kind: "tool", sessionId: session, toolCallId },
      },
    })),
  clearSession: (session) =>
    set((s) => ({
      gitDiffPathBySession: without(s.gitDiffPathBySession, session),
      viewsBySession: { ...s.viewsBySession, [session]: NONE },
    })),
  removeSession: (session) =>
    set((s) => ({
      viewsBySession: without(s.viewsBySession, session),
      tabsBySession: without(s.tabsBySession, session),
      gitDiffPathBySession: without(s.gitDiffPathBySession, session),
      commentsBySession: without(s.commentsBySession, session),
    })),
  bumpChangesRefresh: () => set((s) => ({ changesRefreshToken: s.changesRefreshToken + 1 })),
  getComments: (session) => get().commentsBySession[session] ?? NO_NOTES,
  addComment: (session, note) => {
    const body = note.body.trim();
    if (!body) return;
    const hint = note.lineHint?.trim();
    const added: ReviewNote = {
      id: noteId(),
      path: note.path,
      body,
      createdAt: new Date().toISOString(),
      ...(hint ? { lineHint: hint } : {}),
    };
    set((s) => ({
      commentsBySession: {
        ...s.commentsBySession,
        [session]: [...(s.commentsBySession[session] ?? []), added],
      },
    }));
  },
  removeComment: (session, id) =>
    set((s) => {
      const notes = s.commentsBySession[session];
      if (!notes?.some((n) => n.id === id)) return s;
      return {
        commentsBySession: { ...s.commentsBySession, [session]: notes.filter((n) => n.id !== id) },
      };
    }),
  clearComments: (session) =>
    set((s) => ({ commentsBySession: without(s.commentsBySession, session) })),
}));
