import { Bot, FileDiff, FolderTree } from "lucide-react";
import type { ComponentType } from "react";
import { useInspectorStore } from "../stores/inspector";
import { useLayoutStore } from "../stores/layout";
import { useSessionStore } from "../stores/session";

const ITEMS: readonly { tab: string; label: string; Icon: ComponentType<{ size?: number }> }[] = [
  { tab: "changes", label: "Diff", Icon: FileDiff },
  { tab: "files", label: "Files", Icon: FolderTree },
  { tab: "agents", label: "Agent", Icon: Bot },
];

// The narrow column at the chat view's right edge; pressing an item opens the panel on its tab.
export function WorkspaceToolbar() {
  const activeId = useSessionStore((s) => s.activeSessionID);
  const panelOpen = useLayoutStore((s) => !s.rightCollapsed && s.rightExpanded);
  const tab = useInspectorStore((s) => (activeId ? (s.tabsBySession[activeId] ?? "files") : null));
  return (
    <div className="workspace-toolbar" role="toolbar" aria-label="Workspace toolbar" aria-orientation="vertical">
      {ITEMS.map(({ tab: id, label, Icon }) => {
        const active = panelOpen && tab === id;
        return (
          <button
            key={id}
            type="button"
            className="workspace-toolbar-item"
            data-active={active || undefined}
            aria-pressed={active}
            aria-label={label}
            onClick={() => {
              if (activeId) useInspectorStore.getState().setContextTab(activeId, id);
              useLayoutStore.getState().openRightPanel();
            }}
          >
            <Icon size={16} />
            <span className="workspace-toolbar-label">{label}</span>
          </button>
        );
      })}
    </div>
  );
}
