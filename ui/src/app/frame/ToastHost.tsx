// The page-wide notices and the loading indicator that shows as one of them.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast, useToasts } from "../../core/toast";
import { uiText } from "../../core/i18n/messages";

export function ToastHost() {
  const toasts = useToasts();
  return (
    <div className="toast-host" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.type}`} data-toast-id={t.id}>
          <div className="toast-text">
            <strong>{t.title}</strong>
            {t.body && <p>{t.body}</p>}
          </div>
          {t.action && (
            <button type="button" onClick={() => toast.runAction(t.id)}>
              {t.action.label}
            </button>
          )}
          <button type="button" className="toast-close" aria-label={uiText("ui:close")} onClick={() => toast.dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export interface LoadingIndicator {
  open: boolean;
  message: string;
  progress: number | null;
  setOpen: (open: boolean) => void;
  setMessage: (message: string) => void;
  setProgress: (progress: number | null) => void;
}

const LoadingContext = createContext<LoadingIndicator | null>(null);

export function useLoadingIndicator(): LoadingIndicator {
  const c = useContext(LoadingContext);
  if (!c) throw new Error("useLoadingIndicator outside LoadingIndicatorProvider");
  return c;
}

export function LoadingIndicatorProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState("");
  const [progress, setProgress] = useState<number | null>(null);
  const id = useRef<string | null>(null);
  useEffect(() => {
    if (!open) {
      if (id.current) toast.dismiss(id.current);
      id.current = null;
      return;
    }
    id.current = toast.send(
      message || uiText("ui:loading"),
      { id: id.current ?? "loading-indicator", description: progress === null ? undefined : `${Math.round(progress)}%`, duration: 0 },
      "info",
    );
  }, [open, message, progress]);
  const value = useMemo(() => ({ open, message, progress, setOpen, setMessage, setProgress }), [open, message, progress]);
  return <LoadingContext.Provider value={value}>{children}</LoadingContext.Provider>;
}
