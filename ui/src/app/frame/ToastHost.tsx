// The page-wide notices and the loading indicator that shows as one of them.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, Notification } from "@mantine/core";
import { IconAlertCircle, IconAlertTriangle, IconCircleCheck, IconInfoCircle } from "@tabler/icons-react";
import { toast, useToasts, type ToastType } from "../../core/toast";
import { Icon, type IconComponent } from "../../core/design/Icon";
import { uiText } from "../../core/i18n/messages";

const COLOR: Record<ToastType, string | undefined> = {
  default: undefined,
  info: "accent",
  success: "teal",
  warning: "orange",
  error: "red",
};
const ICON: Record<ToastType, IconComponent | null> = {
  default: null,
  info: IconInfoCircle,
  success: IconCircleCheck,
  warning: IconAlertTriangle,
  error: IconAlertCircle,
};

export function ToastHost() {
  const toasts = useToasts();
  return (
    <div className="toast-host" role="status" aria-live="polite">
      {toasts.map((t) => {
        const glyph = ICON[t.type];
        return (
          <Notification
            key={t.id}
            className={`toast toast-${t.type}`}
            data-toast-id={t.id}
            color={COLOR[t.type]}
            icon={glyph ? <Icon icon={glyph} size={20} /> : undefined}
            title={t.title}
            withBorder
            closeButtonProps={{ "aria-label": uiText("ui:close") }}
            onClose={() => toast.dismiss(t.id)}
          >
            {t.body && <span className="toast-body">{t.body}</span>}
            {t.action && (
              <Button
                className="toast-action"
                size="compact-sm"
                variant="light"
                mt={6}
                onClick={() => toast.runAction(t.id)}
              >
                {t.action.label}
              </Button>
            )}
          </Notification>
        );
      })}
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
      {
        id: id.current ?? "loading-indicator",
        description: progress === null ? undefined : `${Math.round(progress)}%`,
        duration: 0,
      },
      "info",
    );
  }, [open, message, progress]);
  const value = useMemo(
    () => ({ open, message, progress, setOpen, setMessage, setProgress }),
    [open, message, progress],
  );
  return <LoadingContext.Provider value={value}>{children}</LoadingContext.Provider>;
}
