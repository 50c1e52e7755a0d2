import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBridge } from "../../../core/bridge";
import { createFakeBridge, type FakeBridge } from "../../../core/fakeBridge";
import { resetLocaleForTests } from "../../../core/i18n/locales";
import { SettingKeys } from "../../../core/settings/keys";
import { getSetting, resetSettingsForTests } from "../../../core/settings/store";
import { forgetShortcutSupportForTests } from "../../../shortcuts/shortcutSupport";
import { LoadingIndicatorProvider } from "../../frame/ToastHost";
import { PreferenceProvider } from "../PreferenceProvider";
import { SettingsDialog } from "../SettingsDialog";

vi.setConfig({ testTimeout: 30_000 });
vi.mock("../../../models/ModelsPage", () => ({ default: () => <div data-testid="models-page" /> }));

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  forgetShortcutSupportForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of ["plugin:store|set", "plugin:window|set_theme"]) bridge.handle(c, () => null);
  bridge.handle("plugin:store|get", () => [null, false]);
  bridge.handle("plugin:app|version", () => "1.2.3");
  bridge.handle("get_screen_recording_permission_status", () => "not_applicable");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

async function openRecording(settings: Record<string, unknown>) {
  resetSettingsForTests(settings, true);
  render(
    <PreferenceProvider>
      <LoadingIndicatorProvider>
        <SettingsDialog scrollTo="recording" />
      </LoadingIndicatorProvider>
    </PreferenceProvider>,
  );
  await settle();
}

describe("Settings > Recording", () => {
  it.each([
    ["Meeting detection", SettingKeys.meetingDetectionEnabled],
    ["Global recording shortcut", SettingKeys.recordingShortcutEnabled],
    ["Transcribe recordings automatically", SettingKeys.autoZavozaduzoAfterRecording],
  ])("the switch %s writes its setting both ways", async (name, key) => {
    await openRecording({});
    const toggle = screen.getByRole("switch", { name }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    fireEvent.click(toggle);
    expect(getSetting(key, null)).toBe(true);
    fireEvent.click(toggle);
    expect(getSetting(key, null)).toBe(false);
  });

  it("the meeting row names the three services under one label", async () => {
    await openRecording({});
    const group = screen.getByRole("group", { name: "Supported meeting services" });
    expect(group.textContent).toBe("Google MeetZoomMicrosoft Teams");
    expect(screen.getByText("Get a notification when a call starts using the microphone.")).toBeTruthy();
    expect(screen.queryByText("Google Meet detection")).toBeNull();
  });

  it("the shortcut row shows only while the shortcut is on, and captures into the setting", async () => {
    await openRecording({ [SettingKeys.recordingShortcutEnabled]: false });
    expect(screen.queryByLabelText("Change shortcut")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Global recording shortcut" }));
    await settle();
    const button = screen.getByLabelText("Change shortcut");
    expect(button.textContent).toBe("CtrlShiftR");
    fireEvent.click(button);
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true, altKey: true });
    expect(getSetting(SettingKeys.recordingShortcut, null)).toBe("CmdOrCtrl+Alt+K");
    await settle();
    expect(screen.getByLabelText("Change shortcut").textContent).toBe("CtrlAltK");
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(getSetting(SettingKeys.recordingShortcut, null)).toBe("CmdOrCtrl+Shift+R");
  });

  it("on a desktop that binds commands, the row shows the toggle command in place of the capture", async () => {
    bridge.handle("get_shortcut_support", () => ({
      session: "wayland",
      shortcuts: "command",
      typing: "portal",
      program: "'/opt/My Apps/dz'",
    }));
    await openRecording({ [SettingKeys.recordingShortcutEnabled]: true });
    await settle();
    expect(screen.queryByLabelText("Change shortcut")).toBeNull();
    expect(screen.getByLabelText("Command").textContent).toBe("'/opt/My Apps/dz' --recording toggle");
    expect(screen.getByRole("button", { name: "Copy" })).toBeTruthy();
  });
});
