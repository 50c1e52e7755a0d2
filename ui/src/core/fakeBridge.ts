// A scriptable bridge for Vitest: commands answered by handlers, events delivered by the test.
import type { Bridge, EventHandler } from "./bridge";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeBridge extends Bridge {
  handle(command: string, handler: Handler): void;
  calls: { command: string; args: Record<string, unknown> }[];
  emitted: { event: string; payload: unknown }[];
  // Delivers an event from the "backend" to every listener of the page.
  deliver(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createFakeBridge(): FakeBridge {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<EventHandler<unknown>>>();
  const fake: FakeBridge = {
    calls: [],
    emitted: [],
    handle(command, handler) {
      handlers.set(command, handler);
    },
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      fake.calls.push({ command, args });
      const h = handlers.get(command);
      if (!h) throw `Command ${command} not found`;
      return (await h(args)) as T;
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler as EventHandler<unknown>);
      listeners.set(event, set);
      return () => {
        set.delete(handler as EventHandler<unknown>);
      };
    },
    async emit(event, payload) {
      fake.emitted.push({ event, payload });
      fake.deliver(event, payload);
    },
    deliver(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
  return fake;
}

// The JSON block the app scheme writes into a window's entry page (#dz-boot).
export function putEntryBlock(text: string): void {
  const el = document.createElement("script");
  el.type = "application/json";
  el.id = "dz-boot";
  el.textContent = text;
  document.head.appendChild(el);
}
