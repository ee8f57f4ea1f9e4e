// The permission and question prompts waiting for the user, in arrival order. The head is
// what the prompt shows; an answer the host rejects keeps the request at the head with the
// error, except when the host no longer holds the request ("... not pending"), which drops it.

import { create, type StoreApi, type UseBoundStore } from "zustand";
import { isRecord, str } from "../api/events";
import type {
  PermissionPayload,
  PermissionScope,
  QuestionPayload,
  QuestionResponseView,
} from "../api/types";
import { api } from "../bridge";

export type Queued<P> = P & { request_id: string; enqueuedAt: string };

export interface RequestQueueState<P, A extends unknown[]> {
  queue: Queued<P>[];
  resolving: boolean;
  failedId: string | null;
  failedError: string | null;
  lastAnswer: A | null;
  enqueue: (payload: P) => void;
  resolve: (...answer: A) => void;
  retry: () => void;
  dismissFailed: () => void;
  // Drops the requests of a session (all, or only those of one turn) that were not raised by
  // a team member: the host stops waiting for them when the session's turn ends.
  dropForTurnEnd: (sessionId: string, turnId?: string) => void;
  dropSession: (sessionId: string) => void;
}

function hasTeamContext(p: unknown): boolean {
  return isRecord(p) && isRecord(p.team_context) && Object.keys(p.team_context).length > 0;
}

function isNotPending(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err);
  return /not pending\s*$/.test(text);
}

function createRequestQueue<P extends object, A extends unknown[]>(
  send: (head: Queued<P>, ...answer: A) => Promise<void>,
): UseBoundStore<StoreApi<RequestQueueState<P, A>>> {
  return create<RequestQueueState<P, A>>()((set, get) => {
    const remove = (id: string) =>
      set((s) => ({ queue: s.queue.filter((r) => r.request_id !== id) }));
    const dropWhere = (pred: (r: Queued<P>) => boolean) =>
      set((s) => {
        const queue = s.queue.filter((r) => !pred(r));
        if (queue.length === s.queue.length) return s;
        const failedGone = s.failedId !== null && !queue.some((r) => r.request_id === s.failedId);
        return failedGone ? { queue, failedId: null, failedError: null } : { queue };
      });
    return {
      queue: [],
      resolving: false,
      failedId: null,
      failedError: null,
      lastAnswer: null,
      enqueue: (payload) => {
        if (!isRecord(payload)) return;
        const id = str(payload.request_id);
        if (!id) return;
        const queued = {
          ...payload,
          request_id: id,
          enqueuedAt: new Date().toISOString(),
        } as Queued<P>;
        set((s) => ({ queue: [...s.queue, queued], failedId: null, failedError: null }));
      },
      resolve: (...answer) => {
        const { queue, resolving } = get();
        const head = queue[0];
        if (!head || resolving) return;
        const id = head.request_id;
        set({ lastAnswer: answer, resolving: true, failedId: null, failedError: null });
        let sent: Promise<void>;
        try {
          sent = send(head, ...answer);
        } catch (err) {
          sent = Promise.reject(err);
        }
        sent.then(
          () => {
            set({ resolving: false });
            remove(id);
          },
          (err: unknown) => {
            if (isNotPending(err)) {
              set({ resolving: false });
              remove(id);
              return;
            }
            set({
              resolving: false,
              failedId: id,
              failedError: err instanceof Error ? err.message : String(err),
            });
          },
        );
      },
      retry: () => {
        const answer = get().lastAnswer;
        if (answer) get().resolve(...answer);
      },
      dismissFailed: () => set({ failedId: null, failedError: null }),
      dropForTurnEnd: (sessionId, turnId) =>
        dropWhere(
          (r) =>
            !hasTeamContext(r) &&
            str((r as Record<string, unknown>).session_id) === sessionId &&
            (turnId === undefined || str((r as Record<string, unknown>).turn_id) === turnId),
        ),
      dropSession: (sessionId) =>
        dropWhere((r) => str((r as Record<string, unknown>).session_id) === sessionId),
    };
  });
}

export const usePermissionQueue = createRequestQueue<
  PermissionPayload,
  [approved: boolean, scope: PermissionScope]
>((head, approved, scope) =>
  api.ConfirmPermission(
    head.request_id,
    approved,
    scope === "session" && head.allow_session !== true ? "once" : scope,
  ),
);

export const useQuestionQueue = createRequestQueue<QuestionPayload, [QuestionResponseView]>(
  (head, response) => api.RespondQuestion(head.request_id, response),
);
