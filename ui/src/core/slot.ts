// A value made after the first render (an element, a service), handed down through a context
// that never changes: its arrival renders the components that read it, through useSlot, not every
// component below the provider, which would render the whole window again before its first frame.
import { useSyncExternalStore } from "react";

export class Slot<T> {
  private value: T | null = null;
  private readonly listeners = new Set<() => void>();
  set = (value: T | null): void => {
    if (value === this.value) return;
    this.value = value;
    for (const l of [...this.listeners]) l();
  };
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  get = (): T | null => this.value;
}

const noSubscription = () => () => {};
const nothing = () => null;

// The slot's value, or null before it is set or without a slot.
export function useSlot<T>(slot: Slot<T> | null | undefined): T | null {
  return useSyncExternalStore(slot ? slot.subscribe : noSubscription, slot ? slot.get : nothing);
}
