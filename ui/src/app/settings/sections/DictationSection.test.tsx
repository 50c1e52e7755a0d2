import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBridge } from "../../../core/bridge";
import { createFakeBridge, type FakeBridge } from "../../../core/fakeBridge";
import { resetLocaleForTests } from "../../../core/i18n/locales";
import { SettingKeys } from "../../../core/settings/keys";
import { getSetting, resetSettingsForTests, setSetting } from "../../../core/settings/store";
import { DictationProvider } from "../../../dictation/DictationProvider";
import { forgetShortcutSupportForTests } from "../../../shortcuts/shortcutSupport";
import { LoadingIndicatorProvider } from "../../frame/ToastHost";
import { PreferenceProvider } from "../PreferenceProvider";
import { SettingsDialog } from "../SettingsDialog";

vi.setConfig({ testTimeout: 30_000 });
vi.mock("../../../models/ModelsPage", () => ({ default: () => <div /> }));
vi.mock("../../../queue/SessionProvider", () => ({ useSession: () => ({ isRecording: false }) }));

let bridge: FakeBridge;
let refuse: string | null;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetSettingsForTests({}, true);
  refuse = null;
  forgetShortcutSupportForTests();
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of [
    "plugin:store|set",
    "plugin:window|set_theme",
    "set_dictation_indicator_enabled",
    "plugin:global-shortcut|unregister",
  ])
    bridge.handle(c, () => null);
  bridge.handle("plugin:store|get", () => [null, false]);
  bridge.handle("plugin:app|version", () => "1.2.3");
  bridge.handle("get_dictation_indicator_enabled", () => true);
  bridge.handle("plugin:global-shortcut|is_registered", () => true);
  bridge.handle("plugin:global-shortcut|register", () => {
    if (refuse) throw refuse;
    return null;
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });

async function open() {
  render(
    <PreferenceProvider>
      <LoadingIndicatorProvider>
        <DictationProvider />
        <SettingsDialog scrollTo="dictation" />
      </LoadingIndicatorProvider>
    </PreferenceProvider>,
  );
  await settle();
}

const registered = () =>
  bridge.calls.filter((c) => c.command === "plugin:global-shortcut|register").map((c) => c.args.shortcuts);

describe("Settings > Dictation", () => {
  it("off, it offers only the switch; on, it registers the shortcut and says so", async () => {
    await open();
    expect(screen.queryByText("Activation mode")).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Enable global hotkey" }));
    await settle();
    expect(getSetting(SettingKeys.hotkeyEnabled, false)).toBe(true);
    expect(registered()).toEqual([["Ctrl+Space"]]);
    expect(screen.getByRole("status").textContent).toBe("Shortcut registered.");
    for (const text of [
      "Show status indicator",
      "Hold to talk",
      "Press to toggle",
      "Output mode",
      "Normalize output",
      "Clean up dictation",
    ])
      expect(screen.getByText(text)).toBeTruthy();
  });

  it("a refused shortcut shows the shell's reason", async () => {
    refuse = "Ctrl+Space is already taken by another application";
    setSetting(SettingKeys.hotkeyEnabled, true);
    await open();
    expect(screen.getByRole("status").textContent).toBe(
      "Could not register shortcut: Ctrl+Space is already taken by another application",
    );
  });

  it("the choices land in the settings and a new mode registers again", async () => {
    setSetting(SettingKeys.hotkeyEnabled, true);
    await open();
    const steps: [string, string, unknown][] = [
      ["Type at cursor", SettingKeys.hotkeyOutputMode, "type"],
      ["Copy to clipboard", SettingKeys.hotkeyOutputMode, "clipboard"],
      ["Press to toggle", SettingKeys.hotkeyActivationMode, "toggle"],
      ["Normalize output", SettingKeys.hotkeyNormalizeOutput, false],
    ];
    for (const [label, key, value] of steps) {
      fireEvent.click(screen.getByLabelText(label));
      await settle();
      expect(getSetting(key, undefined), label).toBe(value);
    }
    expect(registered().length).toBe(2);
  });

  it("the clean-up link opens the AI assistant's dictation page", async () => {
    setSetting(SettingKeys.hotkeyEnabled, true);
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Clean up dictation" }));
    await settle();
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Clean up dictation");
  });

  it("on a desktop that binds commands, the command and its Copy button take the capture's place", async () => {
    bridge.handle("get_shortcut_support", () => ({
      session: "wayland-xwayland",
      shortcuts: "command",
      typing: "portal",
      program: "/home/u/.local/bin/dividavido-zavozaduzo",
    }));
    bridge.handle("plugin:clipboard-manager|write_text", () => null);
    setSetting(SettingKeys.hotkeyEnabled, true);
    await open();
    expect(registered()).toEqual([]);
    expect(document.querySelector(".dictation-shortcut")).toBeNull();
    expect(screen.getByLabelText("Command").textContent).toBe(
      "/home/u/.local/bin/dividavido-zavozaduzo --dictation toggle",
    );
    // No release comes from a desktop binding: hold to talk is offered no more.
    expect((screen.getByRole("radio", { name: /Hold to talk/ }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole("radio", { name: /Press to toggle/ }) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("The desktop asks once for permission to type.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await settle();
    expect(bridge.calls.filter((c) => c.command === "plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([
      { text: "/home/u/.local/bin/dividavido-zavozaduzo --dictation toggle" },
    ]);
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
  });

  it("where the desktop's portal binds the shortcut, the capture stays and says the desktop may ask", async () => {
    bridge.handle("get_shortcut_support", () => ({
      session: "wayland",
      shortcuts: "portal",
      typing: "unavailable",
      program: "/usr/bin/dz",
    }));
    setSetting(SettingKeys.hotkeyEnabled, true);
    await open();
    expect(registered()).toEqual([["Ctrl+Space"]]);
    expect(bridge.calls.find((c) => c.command === "plugin:global-shortcut|register")?.args).toEqual({
      shortcuts: ["Ctrl+Space"],
      description: "Dictation",
    });
    expect(screen.getByText("The desktop binds this shortcut and may ask you to confirm it.")).toBeTruthy();
    expect(
      screen.getByText("This desktop offers no way to type into other programs: choose Copy to clipboard."),
    ).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Shortcut registered.");
  });
});
