// A tooltip on Mantine's, shown 300 ms after hover or focus and hidden on click, leave, blur or
// Escape (the timing is ours so that every trigger behaves the same).
import { Tooltip as MantineTooltip, type FloatingPosition } from "@mantine/core";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

export const TOOLTIP_DELAY_MS = 300;

export function Tooltip({
  label,
  children,
  position = "bottom",
}: {
  label: string;
  children: ReactNode;
  position?: FloatingPosition;
}) {
  const [shown, setShown] = useState(false);
  // Mantine's tooltip runs its floating hooks at every render of its parent, and the frame
  // renders a dozen of them at start and again when a project opens: it is mounted, beside the
  // anchor rather than around it (so the anchor and the focus in it stay), when first wanted.
  const [wanted, setWanted] = useState(false);
  const anchor = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const hide = useCallback(() => {
    cancel();
    setShown(false);
  }, [cancel]);
  const later = () => {
    setWanted(true);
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
  }, [shown, hide]);
  useEffect(() => cancel, [cancel]);
  return (
    <>
      <span
        ref={anchor}
        className="tooltip-anchor"
        onMouseEnter={later}
        onMouseLeave={hide}
        onFocus={later}
        onBlur={hide}
        onClickCapture={hide}
      >
        {children}
      </span>
      {wanted ? (
        <MantineTooltip
          label={label}
          target={anchor}
          opened={shown}
          position={position}
          withArrow
          openDelay={0}
          events={{ hover: false, focus: false, touch: false }}
        />
      ) : null}
    </>
  );
}
