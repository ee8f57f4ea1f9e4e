import { useCallback, useEffect, useRef, useState } from "react";
import type { SessionSummary } from "../api/types";
import { api, on } from "../bridge";
import { ChatView } from "../chat/ChatView";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { ResizeHandle } from "../layout/ResizeHandle";
import { WorkspaceToolbar } from "../layout/WorkspaceToolbar";
import { Sidebar } from "../sidebar/Sidebar";
import { Toasts } from "../components/Toasts";
import { Onboarding } from "../onboarding/Onboarding";
import { useConfigStore } from "../stores/config";
import { LEFT_SIDEBAR_WIDTH, effectiveInspectorWidth, useLayoutStore } from "../stores/layout";
import { useSessionStore, type SidebarSession } from "../stores/session";
import { errorToast } from "../stores/toast";
import { loadHistory } from "./history";
import { hasCommandKey, useKey } from "./keys";
import { routeAgentEvent, routeSessionTitle } from "./routing";
import { phaseText, waitForSessions } from "./startup";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function toSidebar(s: SessionSummary): SidebarSession {
  return {
    id: s.id,
    title: s.title || "Untitled",
    workspace: s.workspace,
    lastActivity: s.last_activity,
  };
}

export function App() {
  return (
    <ErrorBoundary scope="app">
      <Shell />
    </ErrorBoundary>
  );
}

function Shell() {
  const [ready, setReady] = useState(false);
  const [fatal, setFatal] = useState<string | null>(null);
  const [phase, setPhase] = useState("");
  const [onboardingOpen, setOnboardingOpen] = useState(false);
  // Handed to the chat view, which puts it into the composer and clears it.
  const [composerPrefill, setComposerPrefill] = useState("");
  const clearPrefill = useCallback(() => setComposerPrefill(""), []);
  const creating = useRef(false);
  const readyRef = useRef(false);

  // Start-up: events first, then the configuration, then the wait for the session list.
  useEffect(() => {
    let cancelled = false;
    const offs = [
      on("orvello:event", routeAgentEvent),
      on("orvello:session-title", routeSessionTitle),
      on("gap", () => {
        const active = useSessionStore.getState().activeSessionID;
        if (active) void loadHistory(active);
      }),
    ];

    void (async () => {
      try {
        const view = await useConfigStore.getState().load();
        if (!cancelled && view?.needs_onboarding) setOnboardingOpen(true);
      } catch (err) {
        console.error("GetConfig failed", err);
        if (!cancelled) errorToast("Failed to load configuration", err);
      }
      await waitForSessions({
        listSessions: () => api.ListSessions(),
        startupStatus: () => api.StartupStatus(),
        sleep,
        cancelled: () => cancelled,
        onPhase: setPhase,
        onFatal: setFatal,
        onSessions: (list) => {
          const store = useSessionStore.getState();
          const sessions = list.map(toSidebar);
          store.setSessions(sessions);
          for (const s of sessions) store.ensureSession(s.id);
          const first = sessions[0];
          if (first) {
            store.setActiveSession(first.id);
            void loadHistory(first.id);
          }
          readyRef.current = true;
          setReady(true);
        },
      });
    })();

    return () => {
      cancelled = true;
      for (const off of offs) off();
    };
  }, []);

  // After start-up, a session that becomes active with an empty transcript gets its history.
  const activeId = useSessionStore((s) => s.activeSessionID);
  const shownActive = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (!ready) return;
    if (shownActive.current === undefined) {
      shownActive.current = activeId;
      return;
    }
    if (shownActive.current === activeId) return;
    shownActive.current = activeId;
    if (activeId && !useSessionStore.getState().transcripts[activeId]?.messages.length) {
      void loadHistory(activeId);
    }
  }, [ready, activeId]);

  const newSession = useCallback(async () => {
    if (!readyRef.current || creating.current) return;
    creating.current = true;
    try {
      const workspace = await api.DefaultWorkspace();
      const created = await api.CreateSession(workspace);
      useSessionStore.getState().addSession(toSidebar(created));
      await loadHistory(created.id);
    } catch (err) {
      console.error("CreateSession failed", err);
      errorToast("Failed to create session", err);
    } finally {
      creating.current = false;
    }
  }, []);

  useKey("app", (e) => {
    if (!hasCommandKey(e)) return false;
    const key = e.key.toLowerCase();
    if (key === "n" && !e.shiftKey && !e.altKey) {
      void newSession();
      return true;
    }
    if (key === "k") {
      setComposerPrefill("/");
      return true;
    }
    return false;
  });

  const leftCollapsed = useLayoutStore((s) => s.leftCollapsed);
  const rightCollapsed = useLayoutStore((s) => s.rightCollapsed);
  const inspectorWidth = useLayoutStore(effectiveInspectorWidth);
  const openSearch = useCallback(() => setComposerPrefill("/"), []);

  return (
    <div className="app-row">
      <aside
        className="sidebar-column"
        data-collapsed={leftCollapsed || undefined}
        style={{ width: leftCollapsed ? 0 : LEFT_SIDEBAR_WIDTH }}
        aria-hidden={leftCollapsed || undefined}
        inert={leftCollapsed || undefined}
      >
        <Sidebar onNewSession={() => void newSession()} onSearch={openSearch} />
      </aside>
      <main className="main-column" data-toolbar={(ready && !fatal && !rightCollapsed) || undefined}>
        {!ready || fatal ? <div className="drag-strip" data-drag-region="" /> : null}
        {fatal ? (
          <div className="fatal">{fatal}</div>
        ) : ready ? (
          <div className="chat-slot" data-active-session={activeId ?? ""}>
            <ChatView prefill={composerPrefill} onPrefillApplied={clearPrefill} />
          </div>
        ) : (
          <div className="loading" aria-busy="true">
            <div className="dots">
              <span />
              <span />
              <span />
            </div>
            <div className="phase">{phaseText(phase)}</div>
          </div>
        )}
        {ready && !fatal && !rightCollapsed ? <WorkspaceToolbar /> : null}
      </main>
      <aside
        className="inspector-column"
        data-open={inspectorWidth > 0 || undefined}
        style={{ width: inspectorWidth }}
      >
        {inspectorWidth > 0 ? <ResizeHandle /> : null}
      </aside>
      <Onboarding
        open={onboardingOpen}
        startupError={phase === "failed" ? fatal : null}
        onClose={() => setOnboardingOpen(false)}
        onComplete={() => {
          setOnboardingOpen(false);
          useConfigStore
            .getState()
            .load()
            .catch(() => {});
        }}
      />
      <Toasts />
    </div>
  );
}
