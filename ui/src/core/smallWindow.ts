// A small window (the dictation indicator, the meeting prompt) takes the height of its card: the
// page measures the card's own height, never a box the window stretches, and asks the backend
// again whenever it changes, larger or smaller.
import { useCallback, useLayoutEffect, useRef, type DependencyList } from "react";
import { invoke } from "./commands";

// The card's height with its vertical margins, in whole CSS pixels.
export function outerHeight(el: HTMLElement): number {
  const style = getComputedStyle(el);
  const margins = (parseFloat(style.marginTop) || 0) + (parseFloat(style.marginBottom) || 0);
  return Math.ceil(el.getBoundingClientRect().height + margins);
}

// Watches `el` and sends each new height; `measure` looks again at once, `stop` ends the watch.
export function fitWindowTo(el: HTMLElement): { measure: () => void; stop: () => void } {
  let sent = 0;
  const measure = () => {
    const height = outerHeight(el);
    if (height <= 0 || height === sent) return;
    sent = height;
    invoke("fit_small_window", { height }).catch((e) => console.error("fit_small_window failed:", e));
  };
  const observer = new ResizeObserver(measure);
  observer.observe(el);
  // At once as well: a hidden window's page may see no resize until it is shown.
  measure();
  return { measure, stop: () => observer.disconnect() };
}

// A ref for the card; measured again after each render that changes `deps`.
export function useFitWindow(deps: DependencyList): (el: HTMLElement | null) => void {
  const fit = useRef<ReturnType<typeof fitWindowTo> | null>(null);
  const ref = useCallback((el: HTMLElement | null) => {
    fit.current?.stop();
    fit.current = el ? fitWindowTo(el) : null;
  }, []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => fit.current?.measure(), deps);
  return ref;
}
