// The bottom bar at the window's foot: the frame provides the slot, a screen (the transcript's
// player) puts its bar there with <BottomBar>. Outside a frame (component tests) it renders in place.
import { createContext, useContext, type ReactNode } from "react";
import { createPortal } from "react-dom";

// undefined: no frame around; null: the frame's slot is not mounted yet.
export const BottomBarSlotContext = createContext<HTMLElement | null | undefined>(undefined);

export function BottomBar({ children }: { children: ReactNode }) {
  const slot = useContext(BottomBarSlotContext);
  if (slot === undefined) return <>{children}</>;
  return slot ? createPortal(children, slot) : null;
}
