import type { HandoffActivity, HandoffStatus, PairedDevice } from "../../core/commands";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { activityLine, isHandoffUnavailable, normalizeHandoffStatus } from "./handoff";
import { COPIED_MS, PhoneSectionModel, type HandoffCommand, type PhoneSectionDeps } from "./phoneSectionModel";

beforeEach(() => resetLocaleForTests());

const act = (state: string, message: string | null = null) => ({ state, message }) as HandoffActivity;

describe("activityLine", () => {
  it.each([
    ["none yet", null, "Waiting for a phone to send a recording.", false, false],
    ["receiving", act("receiving"), "Receiving audio from your phone…", true, false],
    ["loading_model", act("loading_model"), "Loading the transcription model…", true, false],
    ["transcribing", act("transcribing"), "Transcribing the recording…", true, false],
    ["done", act("done"), "Done — the transcript went back to your phone.", false, false],
    ["error", act("error"), "The last recording failed.", false, true],
    ["error with its message", act("error", "Phone access was revoked."), "Phone access was revoked.", false, true],
    ["receiving with a message", act("receiving", "12 MB"), "12 MB", true, false],
    ["ready after the restore at start", act("ready"), "Waiting for a phone to send a recording.", false, false],
    ["an unknown state", act("paused"), "The last recording failed.", false, true],
    ["an empty message", act("error", ""), "The last recording failed.", false, true],
  ])("%s", (_what, activity, text, busy, failed) => {
    expect(activityLine(activity)).toEqual({ text, busy, failed });
  });
});

describe("normalizeHandoffStatus", () => {
  const device = { id: "d1", name: "Pixel", pairedAt: "2026-03-01T10:00:00+00:00" };
  it.each([
    [
      "camelCase",
      { enabled: true, endpointId: "e", pairingUrl: "u", pairingId: "p", devices: [device] },
      { enabled: true, endpointId: "e", pairingUrl: "u", pairingId: "p", devices: [device] },
    ],
    [
      "snake_case",
      { enabled: true, endpoint_id: "e", pairing_url: "u", pairing_id: "p", devices: [] },
      { enabled: true, endpointId: "e", pairingUrl: "u", pairingId: "p", devices: [] },
    ],
    [
      "camelCase wins over snake_case",
      { endpointId: "camel", endpoint_id: "snake" },
      { enabled: false, endpointId: "camel", pairingUrl: null, pairingId: null, devices: [] },
    ],
    [
      "stopped: nulls and the list",
      { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [device] },
      { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [device] },
    ],
    [
      "null (handoff_stop's answer)",
      null,
      { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] },
    ],
    [
      "wrong types",
      { enabled: "yes", endpointId: 5, devices: "none" },
      { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] },
    ],
    [
      "devices without an id are dropped",
      { devices: [{ name: "x" }, device, 3] },
      { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [device] },
    ],
  ])("%s", (_what, answer, expected) => {
    expect(normalizeHandoffStatus(answer)).toEqual(expected);
  });
});

describe("isHandoffUnavailable", () => {
  it.each([
    ["the shell's unknown command", "Command handoff_status not found", true],
    ["the access table's refusal", "handoff_status not allowed for window settings", true],
    ["no bridge at all", new Error("the backend bridge is not available"), true],
    ["the bridge's object named", new TypeError("window.__DZ_BRIDGE__ is undefined"), true],
    [
      "a CommandError whose text says not found",
      { code: "internal_error", message: "pairing record not found" },
      false,
    ],
    ["a CommandError whose text says not allowed", { code: "internal_error", message: "Binding not allowed" }, false],
    ["a CommandError", { code: "internal_error", message: "failed to bind handoff endpoint: address in use" }, false],
    ["another failure text", "the program is ending", false],
    ["a word the bridge never uses", "unknown failure", false],
  ])("%s", (_what, failure, expected) => {
    expect(isHandoffUnavailable(failure)).toBe(expected);
  });
});

// ---- The section's model against a scripted backend ----

const RUNNING: HandoffStatus = {
  enabled: true,
  endpointId: "e1",
  pairingUrl: "https://127.0.0.1/phone/#e1:aa",
  pairingId: "p-old",
  devices: [],
};

interface Backend {
  deps: PhoneSectionDeps;
  calls: string[];
  answers: Map<HandoffCommand, () => Promise<unknown>>;
  activity: Set<(a: HandoffActivity) => void>;
  paired: Set<(p: PairedDevice) => void>;
  nav: string[];
  logs: unknown[];
  clipboard: string[];
}

function backend(): Backend {
  const b: Backend = {
    calls: [],
    answers: new Map(),
    activity: new Set(),
    paired: new Set(),
    nav: [],
    logs: [],
    clipboard: [],
    deps: {
      invoke: async (command, args) => {
        b.calls.push(args ? `${command}(${args.deviceId})` : command);
        const answer = b.answers.get(command);
        return answer ? answer() : null;
      },
      listenActivity: async (fn) => {
        b.activity.add(fn);
        return () => b.activity.delete(fn);
      },
      listenPaired: async (fn) => {
        b.paired.add(fn);
        return () => b.paired.delete(fn);
      },
      writeClipboard: async (text) => void b.clipboard.push(text),
      openPairing: () => void b.nav.push("open"),
      closePairing: () => void b.nav.push("close"),
      notifyConnected: () => void b.nav.push("Phone connected"),
      log: (_m, f) => void b.logs.push(f),
    },
  };
  return b;
}

// A promise the test settles by hand.
function gate<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the section's commands", () => {
  it("run one after another in the order issued, whatever each outcome", async () => {
    const b = backend();
    const start = gate<unknown>();
    b.answers.set("handoff_start", () => start.promise);
    b.answers.set("handoff_revoke_all", async () =>
      Promise.reject({ code: "internal_error", message: "Failed to save phone pairing configuration" }),
    );
    b.answers.set("handoff_status", async () => RUNNING);
    const model = new PhoneSectionModel(b.deps);
    model.show();
    const order: string[] = [];
    const a = model.runHandoffCommand("handoff_start").then(
      () => order.push("start"),
      () => order.push("start failed"),
    );
    const c = model.runHandoffCommand("handoff_revoke_all").then(
      () => order.push("revoke"),
      () => order.push("revoke failed"),
    );
    const d = model.runHandoffCommand("handoff_revoke_device", { deviceId: "d9" }).then(() => order.push("device"));
    await flush();
    // The status at show, then the start; nothing after it while the start is slow.
    expect(b.calls).toEqual(["handoff_status", "handoff_start"]);
    start.reject("Command handoff_start not found");
    await Promise.all([a, c, d]);
    expect(b.calls).toEqual(["handoff_status", "handoff_start", "handoff_revoke_all", "handoff_revoke_device(d9)"]);
    expect(order).toEqual(["start failed", "revoke failed", "device"]);
  });

  it("asks for the status within handoff_stop's turn and stores that answer", async () => {
    const b = backend();
    b.answers.set("handoff_status", async () => ({ ...RUNNING, enabled: false, pairingUrl: null }));
    const model = new PhoneSectionModel(b.deps);
    model.show();
    const stop = model.runHandoffCommand("handoff_stop");
    const after = model.runHandoffCommand("handoff_regenerate_token");
    expect((await stop).enabled).toBe(false);
    await after.catch(() => {});
    expect(b.calls).toEqual(["handoff_status", "handoff_stop", "handoff_status", "handoff_regenerate_token"]);
  });

  it("stores no answer that arrives after the section went away", async () => {
    const b = backend();
    const status = gate<unknown>();
    b.answers.set("handoff_status", () => status.promise);
    const model = new PhoneSectionModel(b.deps);
    model.show();
    model.hide();
    status.resolve(RUNNING);
    await flush();
    expect(model.snapshot.status.enabled).toBe(false);
  });

  it.each([
    ["a bridge refusal switches to the unavailable view", "Command handoff_status not found", true, null],
    [
      "a CommandError shows its message unchanged",
      { code: "internal_error", message: "Invalid saved phone pairing configuration" },
      false,
      "Invalid saved phone pairing configuration",
    ],
  ])("status at show: %s", async (_what, failure, unavailable, error) => {
    const b = backend();
    b.answers.set("handoff_status", async () => Promise.reject(failure));
    const model = new PhoneSectionModel(b.deps);
    model.show();
    await flush();
    expect([model.snapshot.unavailable, model.snapshot.error, model.snapshot.status.enabled]).toEqual([
      unavailable,
      error,
      false,
    ]);
  });

  it("switch on opens the pairing view; switch off closes it and forgets the activity", async () => {
    const b = backend();
    let running = false;
    b.answers.set("handoff_start", async () => ((running = true), RUNNING));
    b.answers.set("handoff_stop", async () => ((running = false), null));
    b.answers.set("handoff_status", async () =>
      running ? RUNNING : { ...RUNNING, enabled: false, pairingUrl: null, pairingId: null, endpointId: null },
    );
    const model = new PhoneSectionModel(b.deps);
    model.show();
    await flush();
    const on = model.setEnabled(true);
    expect(model.snapshot.busy).toBe(true);
    await on;
    expect([model.snapshot.busy, model.snapshot.status.enabled, b.nav]).toEqual([false, true, ["open"]]);
    for (const fn of b.activity) fn(act("transcribing"));
    expect(model.snapshot.activity?.state).toBe("transcribing");
    await model.setEnabled(false);
    expect([model.snapshot.status.enabled, model.snapshot.activity, b.nav]).toEqual([false, null, ["open", "close"]]);
  });

  it("copy puts the link on the clipboard and says Copied! for 1500 ms; a new code clears it", async () => {
    vi.useFakeTimers();
    try {
      const b = backend();
      b.answers.set("handoff_status", async () => RUNNING);
      b.answers.set("handoff_regenerate_token", async () => ({ ...RUNNING, pairingId: "p-new" }));
      const model = new PhoneSectionModel(b.deps);
      model.show();
      await vi.advanceTimersByTimeAsync(0);
      await model.copyLink();
      expect([b.clipboard, model.snapshot.copied]).toEqual([[RUNNING.pairingUrl], true]);
      await vi.advanceTimersByTimeAsync(COPIED_MS - 1);
      expect(model.snapshot.copied).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      expect(model.snapshot.copied).toBe(false);
      await model.copyLink();
      await model.regenerate();
      expect([model.snapshot.copied, model.snapshot.status.pairingId]).toEqual([false, "p-new"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps no listener attached after the section went away, also one attached late", async () => {
    const b = backend();
    const late = gate<() => void>();
    let removed = false;
    b.deps.listenPaired = () => late.promise;
    const model = new PhoneSectionModel(b.deps);
    model.show();
    await flush();
    expect(b.activity.size).toBe(1);
    model.hide();
    expect(b.activity.size).toBe(0);
    late.resolve(() => void (removed = true));
    await flush();
    expect(removed).toBe(true);
  });
});

describe("a paired phone", () => {
  const phone = { id: "d1", name: "Pixel", pairedAt: "2026-03-01T10:00:00+00:00" };
  const event = (pairingId: string): PairedDevice => ({ pairingId, device: phone });

  // What happens between the event and the status answer, and whether the view closes.
  it.each([
    ["from the shown code, view still open", "p-old", true, (_m: PhoneSectionModel) => {}, true],
    ["from another invitation", "p-other", true, (_m: PhoneSectionModel) => {}, false],
    ["while only the main view is shown", "p-old", false, (_m: PhoneSectionModel) => {}, false],
    ["the user left the view meanwhile", "p-old", true, (m: PhoneSectionModel) => m.setPairingOpen(false), false],
    [
      "the user left and reopened the view meanwhile",
      "p-old",
      true,
      (m: PhoneSectionModel) => (m.setPairingOpen(false), m.setPairingOpen(true)),
      false,
    ],
  ])("%s", async (_what, pairingId, viewOpen, meanwhile, closes) => {
    const b = backend();
    let devices: (typeof phone)[] = [];
    const answer = gate<void>();
    b.answers.set("handoff_status", async () => ({ ...RUNNING, devices }));
    const model = new PhoneSectionModel(b.deps);
    model.show();
    model.setPairingOpen(viewOpen);
    await flush();
    b.answers.set("handoff_status", async () => (await answer.promise, { ...RUNNING, pairingId: "p-new", devices }));
    devices = [phone];
    for (const fn of b.paired) fn(event(pairingId));
    await flush();
    meanwhile(model);
    answer.resolve();
    await flush();
    await flush();
    // The list is refreshed in every case.
    expect(model.snapshot.status.devices).toEqual([phone]);
    expect(b.nav).toEqual(closes ? ["close", "Phone connected"] : []);
  });

  it("does not close the view when the new status does not list the device", async () => {
    const b = backend();
    b.answers.set("handoff_status", async () => RUNNING);
    const model = new PhoneSectionModel(b.deps);
    model.show();
    model.setPairingOpen(true);
    await flush();
    for (const fn of b.paired) fn(event("p-old"));
    await flush();
    await flush();
    expect(b.nav).toEqual([]);
  });
});
