// The one way from the pages to the backend: commands, events both ways. The shell injects
// `window.__DZ_BRIDGE__`; tests install a fake with `setBridge`. Pages call through the typed
// tables of ./commands, never through the bridge itself.

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type Unlisten = () => void;

export interface Bridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

declare global {
  interface Window {
    __DZ_BRIDGE__?: Bridge;
  }
}

let current: Bridge | undefined;

export function setBridge(bridge: Bridge | undefined): void {
  current = bridge;
}

export function currentBridge(): Bridge {
  const b = current ?? (typeof window !== "undefined" ? window.__DZ_BRIDGE__ : undefined);
  if (!b) throw new Error("the backend bridge is not available");
  return b;
}
