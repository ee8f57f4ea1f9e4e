import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  scope?: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
  trace: string;
}

// Keeps a failure while drawing its content from taking the whole window down.
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { error: null, trace: "" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[ErrorBoundary:${this.props.scope || "root"}]`, error, info.componentStack);
    this.setState({ trace: info.componentStack ?? "" });
  }

  private reset = () => this.setState({ error: null, trace: "" });

  override render(): ReactNode {
    const { error, trace } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash" role="alert">
        <div className="crash-card">
          <h2>UI crashed in {this.props.scope || "root"}</h2>
          <p>{error.message}</p>
          {trace ? <pre>{trace}</pre> : null}
          <button type="button" onClick={this.reset}>
            Reset and try again
          </button>
        </div>
      </div>
    );
  }
}
