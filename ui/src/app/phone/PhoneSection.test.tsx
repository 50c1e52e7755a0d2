import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import type { HandoffStatus } from "../../core/commands";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { resetSettingsForTests } from "../../core/settings/store";
import { currentToasts, resetToastsForTests } from "../../core/toast";
import { LoadingIndicatorProvider } from "../frame/ToastHost";
import { PreferenceProvider } from "../settings/PreferenceProvider";
import { SettingsDialog } from "../settings/SettingsDialog";
import { pairedDate } from "./PhoneSection";

// jsdom with Mantine is slow on a shared machine.
vi.setConfig({ testTimeout: 30_000 });
vi.mock("../../models/ModelsPage", () => ({ default: () => <div data-testid="models-page" /> }));

const phone = (id: string, name: string) => ({ id, name, pairedAt: "2026-03-01T10:00:00.123+00:00" });
const STOPPED: HandoffStatus = { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] };
const RUNNING: HandoffStatus = {
  enabled: true,
  endpointId: "e1",
  pairingUrl: "https://127.0.0.1/phone/#e1:0123456789abcdef0123456789abcdef",
  pairingId: "p1",
  devices: [],
};

let bridge: FakeBridge;
let status: HandoffStatus;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetToastsForTests();
  resetSettingsForTests({}, true);
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of ["plugin:store|set", "plugin:window|set_theme"]) bridge.handle(c, () => null);
  bridge.handle("plugin:store|get", () => [null, false]);
  bridge.handle("plugin:app|version", () => "1.2.3");
  status = STOPPED;
  bridge.handle("handoff_status", () => status);
  bridge.handle("handoff_start", () => (status = { ...RUNNING, devices: status.devices }));
  bridge.handle("handoff_stop", () => ((status = { ...STOPPED, devices: status.devices }), null));
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
const title = () => screen.getByRole("heading", { level: 3 }).textContent;
const body = () => document.querySelector(".settings-content-body") as HTMLElement;

function open(scrollTo = "phone") {
  render(
    <PreferenceProvider>
      <LoadingIndicatorProvider>
        <SettingsDialog scrollTo={scrollTo} />
      </LoadingIndicatorProvider>
    </PreferenceProvider>,
  );
}

describe("Settings > Phone", () => {
  it("without the handoff commands shows only the description and the note", async () => {
    bridge.handle("handoff_status", () => Promise.reject("Command handoff_status not found"));
    open();
    await settle();
    expect(body().textContent).toBe(
      "Record on your phone, transcribe on this computer.Phone handoff is not available in this build of Dividavido Zavozaduzo.",
    );
  });

  it("a backend failure at show keeps the main view, switch off, with the message", async () => {
    bridge.handle("handoff_status", () =>
      Promise.reject({ code: "internal_error", message: "Invalid saved phone pairing configuration" }),
    );
    open();
    await settle();
    expect((screen.getByRole("switch", { name: "Allow phone recordings" }) as HTMLInputElement).checked).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("Invalid saved phone pairing configuration");
  });

  it.each([
    [0, "No phones paired yet.", false],
    [1, null, false],
    [2, null, true],
  ])("with %i paired phones: rows, and Revoke all only for more than one", async (count, empty, revokeAll) => {
    status = { ...STOPPED, devices: [phone("d1", "Pixel"), phone("d2", "iPhone")].slice(0, count) };
    open();
    await settle();
    if (empty) expect(screen.getByText(empty)).toBeTruthy();
    for (const d of status.devices) {
      expect(screen.getByRole("button", { name: `Revoke ${d.name}` }).textContent).toBe("Revoke");
      expect(screen.getAllByText(`Paired ${pairedDate(d.pairedAt)}`).length).toBeGreaterThan(0);
    }
    expect(screen.queryByRole("button", { name: "Revoke all" }) !== null).toBe(revokeAll);
  });

  it("turning the switch on shows the code at once; Back returns; off hides the activity", async () => {
    open();
    await settle();
    expect(screen.queryByText("Recording activity")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Allow phone recordings" }));
    await settle();
    expect(title()).toBe("Pair a phone");
    const qr = screen.getByRole("img", { name: "Pairing QR code" });
    expect([qr.getAttribute("width"), qr.getAttribute("height"), qr.getAttribute("shape-rendering")]).toEqual([
      "208",
      "208",
      "crispEdges",
    ]);
    // Version 4 for this URL's 60 bytes: 33 modules and the quiet zone.
    expect(qr.getAttribute("viewBox")).toBe("0 0 41 41");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(title()).toBe("Phone");
    bridge.deliver("handoff_activity", { state: "receiving", message: null });
    await settle();
    expect(within(screen.getByRole("status")).getByText("Receiving audio from your phone…")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Allow phone recordings" }));
    await settle();
    expect(bridge.calls.map((c) => c.command).filter((c) => c.startsWith("handoff_"))).toEqual([
      "handoff_status",
      "handoff_start",
      "handoff_stop",
      "handoff_status",
    ]);
    expect(screen.queryByText("Recording activity")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Allow phone recordings" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(within(screen.getByRole("status")).getByText("Waiting for a phone to send a recording.")).toBeTruthy();
  });

  it("a phone paired from the shown code closes the view with Phone connected", async () => {
    status = RUNNING;
    open("phone-pairing");
    await settle();
    expect(screen.getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
    status = { ...RUNNING, pairingId: "p2", pairingUrl: RUNNING.pairingUrl + "x", devices: [phone("d1", "Pixel")] };
    bridge.deliver("handoff_paired", { pairingId: "p1", device: phone("d1", "Pixel") });
    await settle();
    expect(title()).toBe("Phone");
    expect(currentToasts().map((t) => t.title)).toEqual(["Phone connected"]);
    expect(screen.getByRole("button", { name: "Revoke Pixel" })).toBeTruthy();
  });

  it("a pairing URL too long for a QR code says so in its place", async () => {
    status = { ...RUNNING, pairingUrl: "https://127.0.0.1/#" + "a".repeat(3000) };
    open("phone-pairing");
    await settle();
    expect(screen.queryByRole("img", { name: "Pairing QR code" })).toBeNull();
    expect(screen.getByText("Could not render the pairing code.")).toBeTruthy();
  });

  it("the section's listeners go with the dialog", async () => {
    const view = render(
      <PreferenceProvider>
        <SettingsDialog scrollTo="phone" />
      </PreferenceProvider>,
    );
    await settle();
    expect([bridge.listenerCount("handoff_activity"), bridge.listenerCount("handoff_paired")]).toEqual([1, 1]);
    view.unmount();
    expect([bridge.listenerCount("handoff_activity"), bridge.listenerCount("handoff_paired")]).toEqual([0, 0]);
  });
});
