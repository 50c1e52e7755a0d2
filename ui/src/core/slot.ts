// A value made after the first render (an element, a service), handed down through a context
// that never changes: its arrival renders the components that read it, through useSlot, not every
// component below the provider, which would render the whole window again before its first frame.
import { SnapshotStore, useStoreSnapshot } from "./snapshotStore";

export class Slot<T> extends SnapshotStore<{ value: T | null }> {
  constructor() {
    super({ value: null });
  }
  // Bound: the bar's element comes to it as a ref callback.
  readonly set = (value: T | null): void => void this.update({ value });
}

const EMPTY = { value: null };

// The slot's value, or null before it is set or without a slot.
export function useSlot<T>(slot: Slot<T> | null | undefined): T | null {
  return useStoreSnapshot<{ value: T | null }>(() => slot, EMPTY).value;
}
