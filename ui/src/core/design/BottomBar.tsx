// The bottom bar at the window's foot: the frame provides the slot, a screen (the transcript's
// player) puts its bar there with <BottomBar>. Outside a frame (component tests) it renders in place.
import { createContext, useContext, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Slot, useSlot } from "../slot";

// undefined: no frame around; a slot without an element: the frame's bar is not mounted yet.
export const BottomBarSlotContext = createContext<Slot<HTMLElement> | undefined>(undefined);

export function BottomBar({ children }: { children: ReactNode }) {
  const slot = useContext(BottomBarSlotContext);
  const bar = useSlot(slot);
  if (slot === undefined) return <>{children}</>;
  return bar ? createPortal(children, bar) : null;
}
