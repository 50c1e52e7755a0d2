// The one global key a controller holds (the dictation and the recording shortcut each have one):
// changes run one after another, a newer change supersedes an older one still waiting for the
// desktop, and a key is always let go before the next is bound.
import type { KeyState } from "./globalShortcut";

export interface ShortcutKeys {
  register(accelerator: string, handler: (state: KeyState) => void): Promise<void>;
  unregister(accelerator: string): Promise<void>;
  isRegistered(accelerator: string): Promise<boolean>;
}

export interface ShortcutBinding {
  accelerator: string;
  onKey(state: KeyState): void;
}

export interface BindReport {
  // At the turn of a change that is still current, before the held key is let go.
  begin?(): void;
  bound?(accelerator: string): void;
  // Only for the current change: a superseded one says nothing.
  failed?(accelerator: string, error: unknown): void;
}

export class ShortcutRegistration {
  private chain: Promise<void> = Promise.resolve();
  private generation = 0;
  private registered: string | null = null;
  private disposed = false;

  // `what` names the key in the console ("shortcut", "recording shortcut").
  constructor(
    private readonly keys: ShortcutKeys,
    private readonly what: string,
  ) {}

  // Settles once every change asked for so far has run.
  get settled(): Promise<void> {
    return this.chain;
  }

  // Binds what `want` asks for when this change's turn comes (null: no key).
  bind(want: () => ShortcutBinding | null, report: BindReport = {}): Promise<void> {
    const generation = ++this.generation;
    return this.queue(async () => {
      const superseded = () => generation !== this.generation || this.disposed;
      if (superseded()) return;
      report.begin?.();
      await this.release(`Failed to unregister ${this.what}:`);
      const binding = superseded() ? null : want();
      if (binding === null) return;
      try {
        await this.keys.register(binding.accelerator, binding.onKey);
      } catch (e) {
        console.error(`Failed to register ${this.what}:`, e);
        if (!superseded()) report.failed?.(binding.accelerator, e);
        return;
      }
      this.registered = binding.accelerator;
      if (superseded()) {
        await this.release(`Failed to unregister ${this.what}:`);
        return;
      }
      report.bound?.(binding.accelerator);
    });
  }

  // The keys must reach a capture control, not the grab: let go of the key now.
  releaseForCapture(): void {
    void this.queue(() => this.release(`Failed to release ${this.what} for capture:`));
  }

  dispose(): Promise<void> {
    this.disposed = true;
    this.generation++;
    return this.queue(() => this.release(`Failed to unregister ${this.what}:`));
  }

  private queue(step: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch((e) => console.error(`Failed to register ${this.what}:`, e));
    return this.chain;
  }

  private async release(failure: string): Promise<void> {
    const accelerator = this.registered;
    if (accelerator === null) return;
    this.registered = null;
    try {
      if (await this.keys.isRegistered(accelerator)) await this.keys.unregister(accelerator);
    } catch (e) {
      console.error(failure, e);
    }
  }
}
