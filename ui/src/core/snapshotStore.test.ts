import { describe, expect, it } from "vitest";
import { SnapshotStore } from "./snapshotStore";

describe("snapshot store", () => {
  it.each([
    { change: { on: true }, told: 1, changed: true },
    { change: { on: false }, told: 0, changed: false },
    { change: { on: false, list: null }, told: 0, changed: false },
    { change: { list: ["a"] }, told: 1, changed: true },
    { change: {}, told: 0, changed: false },
  ])("$change tells $told", ({ change, told, changed }) => {
    const store = new SnapshotStore<{ on: boolean; list: string[] | null }>({ on: false, list: null });
    const first = store.get();
    let heard = 0;
    store.subscribe(() => heard++);
    expect(store.update(change)).toBe(changed);
    expect(heard).toBe(told);
    // React compares snapshots by identity: a change is a new object, no change the same one.
    expect(store.get() === first).toBe(!changed);
    expect(store.get()).toEqual({ ...first, ...change });
  });

  it("a listener that leaves while being told does not stop the others", () => {
    const store = new SnapshotStore({ n: 0 });
    const heard: string[] = [];
    const offA = store.subscribe(() => {
      heard.push("a");
      offA();
    });
    store.subscribe(() => heard.push("b"));
    store.update({ n: 1 });
    store.update({ n: 2 });
    expect(heard).toEqual(["a", "b", "b"]);
  });
});
