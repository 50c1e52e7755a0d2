// Page-wide notices: one list, replaced in place by id, each with its own timer.
import { useSyncExternalStore } from "react";

export type ToastType = "default" | "info" | "success" | "warning" | "error";
// The kinds that screens handed a `toast(kind, ...)` service may send.
export type ToastKind = "success" | "error" | "warning" | "info";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  body: string | null;
  action?: ToastAction;
  timeout: number;
}

export interface ToastOptions {
  description?: string;
  duration?: number;
  id?: string;
  action?: ToastAction;
  onClose?: () => void;
}

let toasts: Toast[] = [];
let counter = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();
const onCloses = new Map<string, () => void>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const l of [...listeners]) l();
}

function remove(id: string, callOnClose: boolean): void {
  const before = toasts.length;
  toasts = toasts.filter((t) => t.id !== id);
  const timer = timers.get(id);
  if (timer) clearTimeout(timer);
  timers.delete(id);
  const onClose = onCloses.get(id);
  onCloses.delete(id);
  if (callOnClose && onClose) onClose();
  if (toasts.length !== before) changed();
}

function normalizeDuration(d: number | undefined, fallback: number): number {
  if (d === undefined) return fallback;
  return Number.isFinite(d) ? Math.max(0, d) : 0;
}

export function send(
  title: string,
  descriptionOrOptions?: string | ToastOptions,
  type: ToastType = "default",
  duration?: number,
): string {
  const options: ToastOptions =
    typeof descriptionOrOptions === "string"
      ? { description: descriptionOrOptions }
      : { ...(descriptionOrOptions ?? {}) };
  const id = options.id ?? `toast-${++counter}`;
  const timeout = normalizeDuration(options.duration ?? duration, 3000);
  const record: Toast = { id, type, title, body: options.description ?? null, action: options.action, timeout };
  const existing = toasts.findIndex((t) => t.id === id);
  if (existing >= 0) toasts = toasts.map((t, i) => (i === existing ? record : t));
  else toasts = [...toasts, record];
  const old = timers.get(id);
  if (old) clearTimeout(old);
  timers.delete(id);
  if (options.onClose) onCloses.set(id, options.onClose);
  else onCloses.delete(id);
  if (timeout > 0)
    timers.set(
      id,
      setTimeout(() => remove(id, true), timeout),
    );
  changed();
  return id;
}

type Short = (title: string, descriptionOrOptions?: string | ToastOptions, duration?: number) => string;
const short =
  (type: ToastType, fallback: number): Short =>
  (title, d, duration) => {
    const opts: ToastOptions = typeof d === "string" ? { description: d } : { ...(d ?? {}) };
    if (opts.duration === undefined) opts.duration = duration ?? fallback;
    return send(title, opts, type);
  };

export const toast = {
  send,
  info: short("info", 3000),
  success: short("success", 3000),
  warning: short("warning", 3000),
  default: short("default", 3000),
  message: short("default", 3000),
  error: short("error", 6000),
  dismiss(id?: string) {
    if (id === undefined) toast.clear();
    else remove(id, true);
  },
  clear() {
    for (const t of [...toasts]) remove(t.id, true);
  },
  // The action closes the notice without its onClose.
  runAction(id: string) {
    const t = toasts.find((x) => x.id === id);
    if (!t?.action) return;
    remove(id, false);
    t.action.onClick();
  },
};

export function subscribeToasts(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export function currentToasts(): Toast[] {
  return toasts;
}
export function useToasts(): Toast[] {
  return useSyncExternalStore(subscribeToasts, currentToasts);
}

// Tests only.
export function resetToastsForTests(): void {
  for (const t of timers.values()) clearTimeout(t);
  timers.clear();
  onCloses.clear();
  toasts = [];
  counter = 0;
  changed();
}
