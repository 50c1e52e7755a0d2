// A tooltip that shows 300 ms after hover or focus and hides on click, leave, blur or Escape.
import { useEffect, useRef, useState, type ReactNode } from "react";

export const TOOLTIP_DELAY_MS = 300;

export function Tooltip({ label, children }: { label: string; children: ReactNode }) {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    cancel();
    setShown(false);
  };
  const later = () => {
    cancel();
    timer.current = setTimeout(() => setShown(true), TOOLTIP_DELAY_MS);
  };
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") hide();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown]);
  useEffect(() => cancel, []);
  return (
    <span className="tooltip-anchor" onMouseEnter={later} onMouseLeave={hide} onFocus={later} onBlur={hide} onClickCapture={hide}>
      {children}
      {shown && (
        <span role="tooltip" className="tooltip">
          {label}
        </span>
      )}
    </span>
  );
}
