// The page's in-memory copy of "app_config.json": filled once from the store, kept equal to it by
// the store's change notifications and by "config-changed" after outside edits. Readers never
// wait; writers update the copy at once and hand the value to the store without waiting.
import { useCallback, useRef, useSyncExternalStore } from "react";
import { invokePlugin, listen, type StoreChange } from "../commands";

export const CONFIG_STORE = "app_config.json";

type Subscriber = () => void;

let copy = new Map<string, unknown>();
let storeUsable = false;
const subscribers = new Map<string, Set<Subscriber>>();
let unlistens: (() => void)[] = [];

function notify(key: string): void {
  for (const s of [...(subscribers.get(key) ?? [])]) s();
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Every store command names the settings file.
const AT = { path: CONFIG_STORE };

function applyStoreChange(change: StoreChange): void {
  if (!change || (change.path && change.path !== CONFIG_STORE)) return;
  if (change.key === null) {
    // The whole store was cleared or reloaded.
    void refreshFromStore();
    return;
  }
  if (!change.exists) {
    if (!copy.has(change.key)) return;
    copy.delete(change.key);
  } else {
    if (copy.has(change.key) && same(copy.get(change.key), change.value)) return;
    copy.set(change.key, change.value);
  }
  notify(change.key);
}

async function refreshFromStore(): Promise<void> {
  try {
    const entries = await invokePlugin("store", "entries", AT);
    applyConfigChanged(Object.fromEntries(entries));
  } catch (e) {
    console.error("failed to read the config store:", e);
  }
}

// The backend read an edited file: take its whole object as the truth, notify changed keys only.
export function applyConfigChanged(payload: Record<string, unknown> | null | undefined): void {
  const next = payload && typeof payload === "object" ? payload : {};
  const keys = new Set([...copy.keys(), ...Object.keys(next)]);
  for (const key of keys) {
    const had = copy.has(key);
    const has = Object.prototype.hasOwnProperty.call(next, key);
    if (had && has && same(copy.get(key), next[key])) continue;
    if (!had && !has) continue;
    if (has) copy.set(key, next[key]);
    else copy.delete(key);
    notify(key);
  }
}

// The settings the app scheme wrote into this window's entry page (a JSON block, for windows
// granted the store), taken once: a later load asks the store itself.
function takeBootSettings(): Record<string, unknown> | null {
  const el = typeof document === "undefined" ? null : document.getElementById("dz-boot");
  if (!el) return null;
  el.remove();
  try {
    const boot = JSON.parse(el.textContent ?? "") as { settings?: unknown };
    const settings = boot?.settings;
    return settings && typeof settings === "object" && !Array.isArray(settings)
      ? (settings as Record<string, unknown>)
      : null;
  } catch (e) {
    console.error("failed to read the settings of the entry page:", e);
    return null;
  }
}

let generation = 0;

async function follow(changes: boolean, reread: boolean): Promise<void> {
  const mine = generation;
  const keep = (off: () => void) => {
    if (mine === generation) unlistens.push(off);
    else off();
  };
  if (changes) {
    try {
      keep(await listen("store://change", (e) => applyStoreChange(e.payload)));
    } catch (e) {
      console.error("failed to load the config store:", e);
    }
  }
  try {
    keep(await listen("config-changed", (e) => applyConfigChanged(e.payload)));
  } catch (e) {
    console.error("failed to listen for config changes:", e);
  }
  // A change made between the page's serving and the listeners above is read here.
  if (reread && mine === generation) await refreshFromStore();
}

export async function loadSettings(): Promise<void> {
  for (const u of unlistens) u();
  unlistens = [];
  generation++;
  storeUsable = false;
  const boot = takeBootSettings();
  if (boot) {
    copy = new Map(Object.entries(boot));
    storeUsable = true;
    void follow(true, true);
    return;
  }
  copy = new Map();
  try {
    await invokePlugin("store", "load", { ...AT, options: { autoSave: 300 } });
    const entries = await invokePlugin("store", "entries", AT);
    copy = new Map(entries);
    storeUsable = true;
  } catch (e) {
    console.error("failed to load the config store:", e);
  }
  await follow(storeUsable, false);
}

export function hasSetting(key: string): boolean {
  return copy.has(key);
}

export function getSetting<T>(key: string, fallback: T): T {
  return copy.has(key) ? (copy.get(key) as T) : fallback;
}

export function setSetting(key: string, value: unknown): void {
  // The same value again tells nobody: the first run's mark is written at every start.
  const changed = !copy.has(key) || !same(copy.get(key), value);
  copy.set(key, value);
  if (changed) notify(key);
  if (storeUsable)
    invokePlugin("store", "set", { ...AT, key, value }).catch((e) => console.error("failed to store setting:", key, e));
}

export function deleteSetting(key: string): void {
  const had = copy.delete(key);
  if (had) notify(key);
  if (storeUsable)
    invokePlugin("store", "delete", { ...AT, key }).catch((e) => console.error("failed to delete setting:", key, e));
}

export function subscribeSetting(key: string, callback: Subscriber): () => void {
  let set = subscribers.get(key);
  if (!set) subscribers.set(key, (set = new Set()));
  set.add(callback);
  return () => {
    const s = subscribers.get(key);
    if (!s) return;
    s.delete(callback);
    if (s.size === 0) subscribers.delete(key);
  };
}

// Direct store use, bypassing the copy (its change notification updates the copy afterwards).
export async function readStoreValue(key: string): Promise<unknown> {
  const [value, exists] = await invokePlugin("store", "get", { ...AT, key });
  return exists ? value : undefined;
}
export async function writeStoreValueNow(key: string, value: unknown): Promise<void> {
  await invokePlugin("store", "set", { ...AT, key, value });
  await invokePlugin("store", "save", AT);
}
export async function clearStore(): Promise<void> {
  await invokePlugin("store", "clear", AT);
}

export type SettingUpdate<T> = T | ((current: T) => T);

export function useSetting<T>(key: string, fallback: T): [T, (update: SettingUpdate<T>) => void] {
  // The fallback of the first use stays.
  const first = useRef(fallback);
  const subscribe = useCallback((cb: Subscriber) => subscribeSetting(key, cb), [key]);
  const value = useSyncExternalStore(subscribe, () => getSetting(key, first.current));
  const set = useCallback(
    (update: SettingUpdate<T>) => {
      const next = typeof update === "function" ? (update as (c: T) => T)(getSetting(key, first.current)) : update;
      setSetting(key, next);
    },
    [key],
  );
  return [value, set];
}

// Tests only.
export function resetSettingsForTests(entries: Record<string, unknown> = {}, usable = true): void {
  for (const u of unlistens) u();
  unlistens = [];
  copy = new Map(Object.entries(entries));
  storeUsable = usable;
  subscribers.clear();
}
