import ReactDiffViewer, {
  DiffMethod,
  type ReactDiffViewerStylesVariables,
} from "react-diff-viewer-continued";

// The diff view's colours come from the design tokens, so light, dark and custom themes apply
// without a second palette.
const VARIABLES: ReactDiffViewerStylesVariables = {
  diffViewerBackground: "var(--color-card)",
  diffViewerColor: "var(--color-ink-soft)",
  diffViewerTitleBackground: "var(--color-paper-2)",
  diffViewerTitleColor: "var(--color-ink-muted)",
  diffViewerTitleBorderColor: "var(--color-rule)",
  addedBackground: "rgba(74, 93, 47, 0.10)",
  addedColor: "var(--color-ink-soft)",
  removedBackground: "rgba(138, 39, 39, 0.10)",
  removedColor: "var(--color-ink-soft)",
  changedBackground: "var(--color-paper-2)",
  wordAddedBackground: "rgba(74, 93, 47, 0.28)",
  wordRemovedBackground: "rgba(138, 39, 39, 0.26)",
  addedGutterBackground: "rgba(74, 93, 47, 0.10)",
  removedGutterBackground: "rgba(138, 39, 39, 0.10)",
  addedGutterColor: "var(--color-success)",
  removedGutterColor: "var(--color-danger)",
  gutterBackground: "var(--color-paper-2)",
  gutterBackgroundDark: "var(--color-paper-3)",
  gutterColor: "var(--color-ink-faint)",
  emptyLineBackground: "var(--color-paper)",
  highlightBackground: "var(--color-paper-2)",
  highlightGutterBackground: "var(--color-paper-2)",
  codeFoldBackground: "var(--color-paper-2)",
  codeFoldGutterBackground: "var(--color-paper-2)",
  codeFoldContentColor: "var(--color-ink-muted)",
};

const STYLES = {
  variables: { light: VARIABLES, dark: VARIABLES },
  contentText: { fontSize: "11.5px", lineHeight: 1.55, fontFamily: "var(--font-mono)" },
  titleBlock: { fontFamily: "var(--font-mono)", fontSize: "10.5px" },
  lineNumber: { fontSize: "11px" },
};

// The diff runs in a worker where the page has one; a page without workers (tests) computes
// it in place.
const NO_WORKER = typeof Worker === "undefined";

export interface DiffViewProps {
  oldText: string;
  newText: string;
  fileName?: string;
  layout: "compact" | "inline";
  titles?: { left: string; right: string };
  hideTitles?: boolean;
  onLineClick?: (side: "L" | "R", line: number) => void;
}

export function DiffView({
  oldText,
  newText,
  fileName,
  layout,
  titles,
  hideTitles = false,
  onLineClick,
}: DiffViewProps) {
  const named = fileName ? `${fileName} · ` : "";
  const left = hideTitles ? undefined : (titles?.left ?? `${named}Before`);
  const right = hideTitles ? undefined : (titles?.right ?? `${named}After`);
  return (
    <div className="diff-view" data-layout={layout}>
      <ReactDiffViewer
        oldValue={oldText}
        newValue={newText}
        splitView
        showDiffOnly={false}
        hideSummary
        compareMethod={DiffMethod.LINES}
        leftTitle={left}
        rightTitle={right}
        styles={STYLES}
        disableWorker={NO_WORKER}
        onLineNumberClick={
          onLineClick
            ? (lineId: string) => {
                const m = /^([LR])-(\d+)$/.exec(lineId);
                if (m) onLineClick(m[1] as "L" | "R", Number(m[2]));
              }
            : undefined
        }
      />
    </div>
  );
}
