// A rendering error below replaces the main application with the error dialog.
import { Component, type ReactNode } from "react";
import { invokePlugin } from "../../core/commands";
import { ErrorDialogView } from "../errors/ErrorDialog";

export class ErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown) {
    console.error("render failed:", error);
    invokePlugin("window", "show")
      .then(() => invokePlugin("window", "set_focus"))
      .catch(() => {});
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const e = this.state.error;
    const text = e instanceof Error ? `${e.message}${e.stack ? "\n" + e.stack : ""}` : String(e);
    return <ErrorDialogView log={"Boundary error:\n" + text} />;
  }
}
