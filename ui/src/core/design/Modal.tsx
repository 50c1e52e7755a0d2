// Dialogs of the page on Mantine's modal (backdrop, focus trap): a stack in which Escape and the
// backdrop close only the topmost, the focus given back on close; the body carries `modal-open`
// meanwhile.
import { Modal as MantineModal } from "@mantine/core";
import { useEffect, useId, useRef, type ReactNode } from "react";

const stack: string[] = [];

function syncBodyClass(): void {
  document.body.classList.toggle("modal-open", stack.length > 0);
}

const isTop = (id: string) => stack[stack.length - 1] === id;

// Escape that an open menu, popover or list inside the dialog takes for itself.
function consumedElsewhere(e: KeyboardEvent): boolean {
  if (e.defaultPrevented) return true;
  const path = e.composedPath() as Element[];
  if (path.some((t) => t instanceof Element && t.matches("[data-mantine-escape-popover]"))) return true;
  const target = e.target instanceof Element ? e.target : null;
  return target?.getAttribute("aria-expanded") === "true";
}

export type ModalSize = "sm" | "md" | "lg" | "xl" | "wide";

export interface ModalProps {
  title: string;
  onClose?: () => void; // none: the dialog cannot be closed by the user
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
  subtitle?: string;
  size?: ModalSize;
}

// The width goes to Mantine's own size: a width set on the content's class lands on a wrapper
// inside the centred box and pushes the dialog off centre.
const WIDTH: Record<ModalSize, string> = { sm: "380px", md: "520px", lg: "720px", xl: "920px", wide: "1100px" };

export function Modal({ title, onClose, children, footer, className, subtitle, size = "md" }: ModalProps) {
  const id = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    stack.push(id);
    syncBodyClass();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !isTop(id) || consumedElsewhere(e)) return;
      e.preventDefault();
      closeRef.current?.();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const i = stack.indexOf(id);
      if (i >= 0) stack.splice(i, 1);
      syncBodyClass();
      if (previous && previous !== document.body && document.contains(previous))
        previous.focus({ preventScroll: true });
    };
  }, [id]);

  return (
    <MantineModal.Root
      opened
      onClose={() => {
        if (isTop(id)) closeRef.current?.();
      }}
      closeOnEscape={false}
      closeOnClickOutside={!!onClose}
      returnFocus={false}
      trapFocus
      size={WIDTH[size]}
      centered
      className="dz-modal-root"
    >
      <MantineModal.Overlay className="modal-backdrop" backgroundOpacity={0.45} blur={1} />
      <MantineModal.Content className={"modal " + (className ?? "")} radius="lg">
        <MantineModal.Header className="modal-header">
          <div className="modal-heading">
            <MantineModal.Title fz="lg" fw={600}>
              {title}
            </MantineModal.Title>
            {subtitle && <p className="modal-subtitle">{subtitle}</p>}
          </div>
          {onClose && <MantineModal.CloseButton aria-label="×" />}
        </MantineModal.Header>
        <MantineModal.Body className="modal-body">{children}</MantineModal.Body>
        {footer && <footer className="modal-footer">{footer}</footer>}
      </MantineModal.Content>
    </MantineModal.Root>
  );
}
