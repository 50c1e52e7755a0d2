// Dialogs of the page: a stack in which Escape and the backdrop close only the topmost, focus
// kept inside while open and given back on close; the body carries `modal-open` meanwhile.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

const stack: string[] = [];

function syncBodyClass(): void {
  document.body.classList.toggle("modal-open", stack.length > 0);
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface ModalProps {
  title: string;
  onClose?: () => void; // none: the dialog cannot be closed by the user
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
  subtitle?: string;
}

export function Modal({ title, onClose, children, footer, className, subtitle }: ModalProps) {
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    stack.push(id);
    syncBodyClass();
    const el = ref.current;
    const target = el?.querySelector<HTMLElement>("[data-autofocus]") ?? el?.querySelector<HTMLElement>(FOCUSABLE) ?? el;
    target?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== id) return;
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        closeRef.current?.();
      } else if (e.key === "Tab" && el) {
        const items = [...el.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const i = stack.indexOf(id);
      if (i >= 0) stack.splice(i, 1);
      syncBodyClass();
      if (previous && document.contains(previous)) previous.focus();
    };
  }, [id]);

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && stack[stack.length - 1] === id) onClose?.();
      }}
    >
      <div ref={ref} className={"modal " + (className ?? "")} role="dialog" aria-modal="true" aria-labelledby={id + "-title"} tabIndex={-1}>
        <header className="modal-header">
          <h2 id={id + "-title"}>{title}</h2>
          {subtitle && <p className="modal-subtitle">{subtitle}</p>}
          {onClose && (
            <button type="button" className="modal-x" aria-label="×" onClick={onClose}>
              ×
            </button>
          )}
        </header>
        <div className="modal-body">{children}</div>
        {footer && <footer className="modal-footer">{footer}</footer>}
      </div>
    </div>,
    document.body,
  );
}
