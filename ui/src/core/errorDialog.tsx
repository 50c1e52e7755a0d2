// The opener of the main window's error dialog. The frame renders the dialog; any screen may open
// it with a text.
import { createContext, useContext, useState, type ReactNode } from "react";
import type { KnownFailure } from "./failures";

export interface ErrorDialogState {
  open: boolean;
  log: string;
  // A failure already told in plain words (the updater's); others are recognised from `log`.
  failure?: KnownFailure;
  // What "Try again" does, for failures that offer it.
  retry?: () => void;
}

interface ErrorDialogContextValue {
  state: ErrorDialogState;
  setState: (s: ErrorDialogState | ((s: ErrorDialogState) => ErrorDialogState)) => void;
}

const ErrorDialogContext = createContext<ErrorDialogContextValue | null>(null);

export function useErrorDialog(): ErrorDialogContextValue {
  const c = useContext(ErrorDialogContext);
  if (!c) throw new Error("useErrorDialog outside ErrorDialogProvider");
  return c;
}

export function ErrorDialogProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ErrorDialogState>({ open: false, log: "" });
  return <ErrorDialogContext.Provider value={{ state, setState }}>{children}</ErrorDialogContext.Provider>;
}
