// The Phone section's state and actions, apart from React: one chain of handoff commands, the
// two event listeners while the section is shown, and the pairing view's generation.
import type { CommandName, HandoffActivity, HandoffStatus, PairedDevice, Unlisten } from "../../core/commands";
import { EMPTY_STATUS, handoffErrorText, isHandoffUnavailable, normalizeHandoffStatus } from "./handoff";

export type HandoffCommand = Extract<
  CommandName,
  | "handoff_status"
  | "handoff_start"
  | "handoff_stop"
  | "handoff_regenerate_token"
  | "handoff_revoke_all"
  | "handoff_revoke_device"
>;

export interface PhoneSectionState {
  status: HandoffStatus;
  unavailable: boolean;
  busy: boolean;
  error: string | null;
  activity: HandoffActivity | null;
  copied: boolean;
  generation: number;
}

export interface PhoneSectionDeps {
  invoke(command: HandoffCommand, args?: { deviceId: string }): Promise<unknown>;
  listenActivity(handler: (activity: HandoffActivity) => void): Promise<Unlisten>;
  listenPaired(handler: (paired: PairedDevice) => void): Promise<Unlisten>;
  writeClipboard(text: string): Promise<unknown>;
  openPairing(): void;
  closePairing(): void;
  notifyConnected(): void;
  log(message: string, failure: unknown): void;
}

export const COPIED_MS = 1500;

export class PhoneSectionModel {
  private state: PhoneSectionState = {
    status: EMPTY_STATUS,
    unavailable: false,
    busy: false,
    error: null,
    activity: null,
    copied: false,
    generation: 0,
  };
  private readonly subscribers = new Set<() => void>();
  private chain: Promise<void> = Promise.resolve();
  private shown = false;
  // Each showing has its own number, so a listener of an earlier showing never stays.
  private showing = 0;
  private pairingOpen = false;
  private unlisteners: Unlisten[] = [];
  private copiedTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: PhoneSectionDeps) {}

  get snapshot(): PhoneSectionState {
    return this.state;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  getSnapshot = (): PhoneSectionState => this.state;

  private set(change: Partial<PhoneSectionState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of [...this.subscribers]) fn();
  }

  // Commands run strictly one after another in the order issued, whatever the previous outcome;
  // "handoff_stop" answers nothing, so its link asks for the status too.
  runHandoffCommand(command: HandoffCommand, args?: { deviceId: string }): Promise<HandoffStatus> {
    const link = this.chain.then(async () => {
      let answer = await this.deps.invoke(command, args);
      if (command === "handoff_stop") answer = await this.deps.invoke("handoff_status");
      const status = normalizeHandoffStatus(answer);
      if (this.shown) this.set({ status });
      return status;
    });
    this.chain = link.then(
      () => undefined,
      () => undefined,
    );
    return link;
  }

  reportHandoffError(failure: unknown): void {
    if (!this.shown) return;
    this.deps.log("phone handoff command failed:", failure);
    if (isHandoffUnavailable(failure)) this.set({ unavailable: true });
    else this.set({ error: handoffErrorText(failure) });
  }

  show(): void {
    if (this.shown) return;
    this.shown = true;
    const showing = ++this.showing;
    const current = () => this.shown && this.showing === showing;
    this.runHandoffCommand("handoff_status").catch((e) => this.reportHandoffError(e));
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (off) => {
          // Attached after the section went away: gone at once.
          if (current()) this.unlisteners.push(off);
          else off();
        },
        (e) => this.deps.log("failed to listen for phone handoff events:", e),
      );
    void keep(this.deps.listenActivity((activity) => void (current() && this.set({ activity }))));
    void keep(this.deps.listenPaired((paired) => void (current() && this.onPaired(paired))));
  }

  hide(): void {
    this.shown = false;
    for (const off of this.unlisteners.splice(0)) off();
    if (this.copiedTimer) clearTimeout(this.copiedTimer);
    this.copiedTimer = null;
  }

  // The dialog's sub-page; each change starts a new generation of the pairing view.
  setPairingOpen(open: boolean): void {
    if (open === this.pairingOpen) return;
    this.pairingOpen = open;
    this.set({ generation: this.state.generation + 1 });
  }

  private async onPaired(paired: PairedDevice): Promise<void> {
    if (!this.shown) return;
    const fromShownCode = this.pairingOpen && paired.pairingId === this.state.status.pairingId;
    const generation = this.state.generation;
    let status: HandoffStatus;
    try {
      status = await this.runHandoffCommand("handoff_status");
    } catch (e) {
      this.reportHandoffError(e);
      return;
    }
    const listed = status.devices.some((d) => d.id === paired.device?.id);
    if (listed && fromShownCode && this.shown && this.pairingOpen && this.state.generation === generation) {
      this.deps.closePairing();
      this.deps.notifyConnected();
    }
  }

  private async action(run: () => Promise<void>): Promise<void> {
    this.set({ busy: true, error: null });
    try {
      await run();
    } catch (e) {
      this.reportHandoffError(e);
    } finally {
      if (this.shown) this.set({ busy: false });
    }
  }

  showCode(): void {
    this.deps.openPairing();
  }

  setEnabled(on: boolean): Promise<void> {
    return this.action(async () => {
      if (on) {
        await this.runHandoffCommand("handoff_start");
        if (this.shown) this.deps.openPairing();
      } else {
        await this.runHandoffCommand("handoff_stop");
        if (this.shown) {
          this.deps.closePairing();
          this.set({ activity: null });
        }
      }
    });
  }

  regenerate(): Promise<void> {
    return this.action(async () => {
      await this.runHandoffCommand("handoff_regenerate_token");
      if (this.shown) this.set({ copied: false });
    });
  }

  revokeDevice(deviceId: string): Promise<void> {
    return this.action(async () => void (await this.runHandoffCommand("handoff_revoke_device", { deviceId })));
  }

  revokeAll(): Promise<void> {
    return this.action(async () => void (await this.runHandoffCommand("handoff_revoke_all")));
  }

  async copyLink(): Promise<void> {
    const url = this.state.status.pairingUrl;
    if (!url) return;
    try {
      await this.deps.writeClipboard(url);
    } catch (e) {
      this.reportHandoffError(e);
      return;
    }
    if (!this.shown) return;
    this.set({ copied: true });
    if (this.copiedTimer) clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => {
      this.copiedTimer = null;
      this.set({ copied: false });
    }, COPIED_MS);
  }
}
