// The state a controller outside React shows to its components (useSyncExternalStore): one
// snapshot, replaced as a whole on each change so that React sees it changed, and its listeners.
import { useSyncExternalStore } from "react";

export class SnapshotStore<T extends object> {
  private listeners = new Set<() => void>();

  constructor(private snapshot: T) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly get = (): T => this.snapshot;

  // Merges `change` into a new snapshot and tells the listeners; a change that changes nothing
  // keeps the snapshot and tells no one. Answers whether anything changed.
  update(change: Partial<T>): boolean {
    const keys = Object.keys(change) as (keyof T)[];
    if (keys.every((k) => Object.is(change[k], this.snapshot[k]))) return false;
    this.snapshot = { ...this.snapshot, ...change };
    for (const l of [...this.listeners]) l();
    return true;
  }
}

// The snapshot of the store of whichever controller is mounted, `idle` while none is. The store is
// looked up when React subscribes, not while rendering: a controller mounted by a sibling's effect
// is there by then.
export function useStoreSnapshot<T extends object>(store: () => SnapshotStore<T> | null | undefined, idle: T): T {
  return useSyncExternalStore(
    (listener) => store()?.subscribe(listener) ?? (() => {}),
    () => store()?.get() ?? idle,
  );
}
