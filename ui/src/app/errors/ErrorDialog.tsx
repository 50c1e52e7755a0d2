// Where failures the user should see end up: the text, copy, reset (after a question) and a
// bug report by mail.
import { useCallback } from "react";
import { invokePlugin } from "../../core/commands";
import { useErrorDialog } from "../../core/errorDialog";
import { m } from "../../core/i18n/messages";
import { Modal } from "../frame/Modal";
import { resetApp } from "../settings/reset";
import { buildBugReportMailto, collectDiagnostics } from "./diagnostics";

export async function reportIssue(log: string): Promise<void> {
  let info: string;
  try {
    info = await collectDiagnostics();
  } catch (e) {
    console.error("failed to collect diagnostics:", e);
    info = "Couldn't get info: " + String(e);
  }
  const url = buildBugReportMailto(log + "\n" + info);
  await invokePlugin("opener", "open_url", { url }).catch((e) => console.error("failed to open the mail draft:", e));
}

// A single click would wipe every setting, the phone pairing and the AI keys: ask first.
export async function confirmReset(): Promise<boolean> {
  try {
    return await invokePlugin("dialog", "ask", {
      title: m.resetApp(),
      message: m.resetAppQuestion(),
      kind: "warning",
      yesButtonLabel: m.resetApp(),
      noButtonLabel: m.ui_cancel(),
    });
  } catch (e) {
    console.error("failed to ask before the reset:", e);
    return false;
  }
}

export interface ErrorDialogViewProps {
  log: string;
  onClose?: () => void; // "Close" and the close control; none in the boundary fallback
  onDismiss?: () => void; // the close control and Escape
  beforeReset?: () => void;
}

export function ErrorDialogView({ log, onClose, onDismiss, beforeReset }: ErrorDialogViewProps) {
  return (
    <Modal
      title={m.error()}
      onClose={onDismiss ?? (() => {})}
      className="error-dialog"
      footer={
        <button type="button" onClick={onClose ?? (() => {})}>
          {m.close()}
        </button>
      }
    >
      <p>{m.bugHappened()}</p>
      <section className="error-details">
        <header>
          <span>{m.details()}</span>
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              invokePlugin("clipboard-manager", "write_text", { text: log }).catch((err) =>
                console.error("failed to copy the error:", err),
              );
            }}
          >
            {m.copy()}
          </a>
        </header>
        <pre dir="ltr" className="error-log">
          {log}
        </pre>
      </section>
      <div className="error-actions">
        <button
          type="button"
          onClick={async () => {
            if (!(await confirmReset())) return;
            beforeReset?.();
            await resetApp();
          }}
        >
          {m.resetApp()}
        </button>
        <button type="button" onMouseDown={() => void reportIssue(log)}>
          {m.reportIssue()}
        </button>
      </div>
    </Modal>
  );
}

export function ErrorDialog() {
  const { state, setState } = useErrorDialog();
  const close = useCallback(() => setState({ open: false, log: "" }), [setState]);
  const dismiss = useCallback(() => setState((s) => ({ ...s, open: false })), [setState]);
  if (!state.open) return null;
  return <ErrorDialogView log={state.log} onClose={close} onDismiss={dismiss} beforeReset={dismiss} />;
}
