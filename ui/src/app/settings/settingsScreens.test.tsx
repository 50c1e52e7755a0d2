import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { setBridge } from "../../core/bridge";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { serveHttp } from "../../core/fakeHttp";
import { resetLocaleForTests } from "../../core/i18n/locales";
import { DEFAULT_MODEL_OPTIONS, SettingKeys } from "../../core/settings/keys";
import { getSetting, resetSettingsForTests } from "../../core/settings/store";
import { currentToasts, resetToastsForTests } from "../../core/toast";
import { LoadingIndicatorProvider } from "../frame/ToastHost";
import { NumberStepper } from "./NumberStepper";
import { SettingsDialog } from "./SettingsDialog";
import { HOLD_DELAY_MS, HOLD_INTERVAL_MS } from "./stepperLogic";

import { PreferenceProvider } from "./PreferenceProvider";

// jsdom with Mantine is slow on a shared machine.
vi.setConfig({ testTimeout: 30_000 });

vi.mock("../../models/ModelsPage", () => ({ default: () => <div data-testid="models-page" /> }));

let bridge: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetToastsForTests();
  resetSettingsForTests({}, true);
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of [
    "plugin:store|set",
    "plugin:dialog|message",
    "plugin:opener|open_url",
    "keepawake_start",
    "keepawake_stop",
    "plugin:window|set_theme",
  ])
    bridge.handle(c, () => null);
  bridge.handle("get_model_metadata", () => ({}));
  bridge.handle("plugin:store|get", () => [null, false]);
  bridge.handle("plugin:app|version", () => "1.2.3");
  bridge.handle("get_default_projects_path", () => "/home/u/Documents/Dividavido Zavozaduzo");
  bridge.handle("plugin:os|logical_processor_count", () => 16);
  bridge.handle("get_api_base_url", () => null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function wrap(node: ReactNode) {
  return (
    <PreferenceProvider>
      <LoadingIndicatorProvider>{node}</LoadingIndicatorProvider>
    </PreferenceProvider>
  );
}
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const spin = (name: string) => screen.getByRole("spinbutton", { name }) as HTMLInputElement;
const title = () => screen.getByRole("heading", { level: 3 }).textContent;

function typeInto(input: HTMLInputElement, text: string, key: "Enter" | "Escape" | "blur" = "Enter") {
  fireEvent.focus(input);
  fireEvent.change(input, { target: { value: text } });
  if (key === "blur") fireEvent.blur(input);
  else fireEvent.keyDown(input, { key });
}

describe("number stepper", () => {
  function Stepper(props: {
    value: number;
    onChange: (v: number) => void;
    min?: number;
    max?: number;
    step?: number;
    format?: (v: number) => string | null;
  }) {
    return wrap(
      <NumberStepper
        label="Temperature"
        min={props.min ?? 0}
        max={props.max ?? 1}
        step={props.step ?? 0.1}
        {...props}
      />,
    );
  }

  it.each([
    ["0,35", "Enter", [0.4]],
    ["7", "Enter", [1]],
    ["abc", "Enter", []],
    ["", "blur", []],
    ["0.6", "blur", [0.6]],
    ["0.9", "Escape", []],
  ] as const)("typing %j then %s stores %j", (text, key, stored) => {
    const changes: number[] = [];
    render(<Stepper value={0.2} onChange={(v) => changes.push(v)} />);
    typeInto(spin("Temperature"), text, key);
    if (key === "Escape") fireEvent.blur(spin("Temperature"));
    expect(changes).toEqual(stored);
  });

  it("announces value and bounds and shows the formatter's text while unfocused", () => {
    render(
      <Stepper value={0} min={0} max={1440} step={5} format={(v) => (v === 0 ? "Never" : null)} onChange={() => {}} />,
    );
    const input = spin("Temperature");
    expect(input.value).toBe("Never");
    expect(input.getAttribute("aria-valuemin")).toBe("0");
    expect(input.getAttribute("aria-valuemax")).toBe("1440");
    fireEvent.focus(input);
    expect(input.value).toBe("0");
  });

  describe("press and hold", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function held(value: number, max = 1440) {
      let current = value;
      const view = render(<Stepper value={current} min={0} max={max} step={5} onChange={(v) => (current = v)} />);
      const plus = view.container.querySelector<HTMLButtonElement>('[data-step="up"]')!;
      fireEvent.pointerDown(plus, { button: 0 });
      return { plus, view, value: () => current };
    }

    it.each([
      ["pointer up", (b: HTMLElement) => fireEvent.pointerUp(b)],
      ["pointer leaving", (b: HTMLElement) => fireEvent.pointerLeave(b)],
      ["the window losing focus", () => fireEvent.blur(window)],
    ])("stops on %s", (_, end) => {
      const h = held(0);
      act(() => void vi.advanceTimersByTime(HOLD_DELAY_MS + HOLD_INTERVAL_MS * 2));
      const reached = h.value();
      expect(reached).toBe(15);
      end(h.plus);
      act(() => void vi.advanceTimersByTime(HOLD_INTERVAL_MS * 20));
      expect(h.value()).toBe(reached);
    });

    it("stops when the control is removed", () => {
      const h = held(0);
      h.view.unmount();
      act(() => void vi.advanceTimersByTime(HOLD_DELAY_MS + HOLD_INTERVAL_MS * 20));
      expect(h.value()).toBe(5);
    });

    it("holding plus at 1435 stops at 1440 and disables that button", () => {
      const h = held(1435);
      act(() => void vi.advanceTimersByTime(HOLD_DELAY_MS + HOLD_INTERVAL_MS * 10));
      expect(h.value()).toBe(1440);
      h.view.rerender(<Stepper value={1440} min={0} max={1440} step={5} onChange={() => {}} />);
      expect(h.plus.disabled).toBe(true);
    });
  });
});

describe("Settings dialog", () => {
  it.each([
    ["", "General", "general"],
    ["tuning", "Tuning", "tuning"],
    ["whisper-options", "Whisper options", "tuning"],
    ["audio-processing", "Audio processing", "tuning"],
    ["api", "Agents", "api"],
    ["anything", "General", "general"],
  ])("opened at %j shows %s with its section marked current", async (scrollTo, heading, section) => {
    bridge.handle("plugin:autostart|is_enabled", () => false);
    render(wrap(<SettingsDialog scrollTo={scrollTo} />));
    await settle();
    expect(title()).toBe(heading);
    const current = document.querySelector('[aria-current="page"]') as HTMLElement;
    expect(current.dataset.section).toBe(section);
    expect(current.hasAttribute("data-autofocus")).toBe(true);
  });

  it("shows eleven sections in four groups and the version at the foot", async () => {
    render(wrap(<SettingsDialog scrollTo="api" />));
    await settle();
    const nav = screen.getByRole("navigation");
    expect([...nav.querySelectorAll("[data-section]")].map((e) => (e as HTMLElement).dataset.section)).toEqual([
      "general",
      "privacy",
      "transcription",
      "models",
      "tuning",
      "recording",
      "dictation",
      "ai",
      "phone",
      "api",
      "advanced",
    ]);
    expect(nav.querySelectorAll(".mantine-Divider-root")).toHaveLength(3);
    expect(screen.getByRole("button", { name: "What's new" }).textContent).toBe("v1.2.3");
  });

  it("a section click closes the sub-page; Back returns to the section", async () => {
    render(wrap(<SettingsDialog scrollTo="whisper-options" />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(title()).toBe("Tuning");
    fireEvent.click(screen.getByText("Whisper options"));
    expect(title()).toBe("Whisper options");
    fireEvent.click(document.querySelector('[data-section="tuning"]')!);
    expect(title()).toBe("Tuning");
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  });

  it("a section activated without the pointer takes the focus from the one opened first", async () => {
    render(wrap(<SettingsDialog scrollTo="" />));
    await settle();
    const general = document.querySelector<HTMLElement>('[data-section="general"]')!;
    general.focus();
    const phone = document.querySelector<HTMLElement>('[data-section="phone"]')!;
    act(() => phone.click());
    expect(title()).toBe("Phone");
    expect(document.activeElement).toBe(phone);
  });

  it("AI Assistant: Edit prompt… opens its page, Back returns, and the check's result stays", async () => {
    bridge.handle("plugin:credentials|get", () => "");
    bridge.handle("plugin:credentials|set", () => null);
    serveHttp(bridge, () => ({ body: JSON.stringify({ content: [{ text: "OK" }] }) }));
    render(wrap(<SettingsDialog scrollTo="ai" />));
    await settle();
    expect(title()).toBe("AI Assistant");
    fireEvent.click(screen.getByRole("button", { name: "Run check" }));
    await vi.waitFor(() => expect(screen.getByTestId("ai-check-result").textContent).toMatch(/^Works · \d+ ms$/), {
      timeout: 10_000,
    });
    const edits = screen.getAllByRole("button", { name: "Edit prompt…" });
    fireEvent.click(edits[1]);
    expect(title()).toBe("Clean up dictation");
    expect(screen.getByRole("radio", { name: "Punctuation only" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(title()).toBe("AI Assistant");
    expect(screen.getByTestId("ai-check-result").textContent).toMatch(/^Works · \d+ ms$/);
    fireEvent.click(screen.getAllByRole("button", { name: "Edit prompt…" })[0]);
    expect(title()).toBe("Summaries");
    expect(screen.getByRole("radio", { name: "Meeting notes" })).toBeTruthy();
  });

  it("the Customized badge follows Temperature and Reset Whisper options; the language alone never shows it", async () => {
    resetSettingsForTests({ [SettingKeys.modelOptions]: { ...DEFAULT_MODEL_OPTIONS, lang: "fr" } });
    render(wrap(<SettingsDialog scrollTo="tuning" />));
    await settle();
    expect(screen.queryByText("Customized")).toBeNull();
    fireEvent.click(screen.getByText("Whisper options"));
    typeInto(spin("Temperature"), "0.1");
    expect(getSetting<Record<string, unknown>>(SettingKeys.modelOptions, {}).temperature).toBe(0.1);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByText("Customized")).toBeTruthy();
    fireEvent.click(screen.getByText("Whisper options"));
    fireEvent.click(screen.getByRole("button", { name: "Reset Whisper options" }));
    expect(getSetting(SettingKeys.modelOptions, {})).toEqual({
      ...DEFAULT_MODEL_OPTIONS,
      lang: "fr",
      translate: false,
    });
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.queryByText("Customized")).toBeNull();
  });

  it("Threads offers one to the processor count the shell reports", async () => {
    render(wrap(<SettingsDialog scrollTo="whisper-options" />));
    await settle();
    expect(spin("Threads").getAttribute("aria-valuemax")).toBe("16");
  });

  it("word timestamps with no sentence length show the message box and still turn on", async () => {
    render(wrap(<SettingsDialog scrollTo="whisper-options" />));
    await settle();
    fireEvent.click(screen.getByRole("switch", { name: "Timestamps per each word" }));
    await settle();
    const message = bridge.calls.find((c) => c.command === "plugin:dialog|message");
    expect(String(message?.args.message)).toMatch(/^Word timestamps also need a max sentence length.*\nSet it to 1/);
    expect(getSetting<Record<string, unknown>>(SettingKeys.modelOptions, {}).word_timestamps).toBe(true);
  });

  it("an empty custom command stores null", async () => {
    resetSettingsForTests({ [SettingKeys.ffmpegOptions]: { normalize_loudness: true, custom_command: "-af x" } });
    render(wrap(<SettingsDialog scrollTo="audio-processing" />));
    await settle();
    const field = screen.getByLabelText("Custom command") as HTMLInputElement;
    expect(field.placeholder).toBe("-af loudnorm=I=-16:TP=-1.5:LRA=11");
    fireEvent.change(field, { target: { value: "" } });
    expect(getSetting(SettingKeys.ffmpegOptions, {})).toEqual({ normalize_loudness: true, custom_command: null });
  });
});

describe("Agents section", () => {
  it("with the server off every skill row and the docs are disabled; the config file works", async () => {
    bridge.handle("get_config_path", () => "/cfg/app_config.json");
    bridge.handle("open_path", () => null);
    render(wrap(<SettingsDialog scrollTo="api" />));
    await settle();
    for (const name of [
      "Swagger docs",
      "Install skill for Claude Code",
      "Install skill for Codex",
      "Copy Agent Skill instructions",
    ])
      expect((screen.getByRole("button", { name: new RegExp(name) }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /Config file/ }));
    await settle();
    expect(bridge.calls.find((c) => c.command === "open_path")?.args).toEqual({ path: "/cfg/app_config.json" });
  });

  it("installs the skill with front matter and names the answered path", async () => {
    const base = "http://127.0.0.1:5055";
    bridge.handle("get_api_base_url", () => base);
    serveHttp(bridge, (r) => ({ status: 200, body: r.url === base + "/skill" ? "# API\n" : "wrong" }));
    bridge.handle("get_config_path", () => "/cfg/app_config.json");
    bridge.handle("get_agent_paths", () => ({ app: "/bin/app", server: "/bin/server" }));
    bridge.handle("plugin:path|resolve_directory", () => "/home/u/Documents");
    bridge.handle("plugin:fs|exists", () => true);
    bridge.handle("plugin:fs|mkdir", () => null);
    bridge.handle("install_agent_skill", () => "/home/u/.claude/skills/dividavido-transcribe/SKILL.md");
    render(wrap(<SettingsDialog scrollTo="api" />));
    await settle();
    expect(screen.getByText("API server is running")).toBeTruthy();
    expect(screen.getByText(base)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Install skill for Claude Code/ }));
    await settle();
    const call = bridge.calls.find((c) => c.command === "install_agent_skill")!;
    expect(call.args.target).toBe("claude");
    expect(String(call.args.contents).startsWith("---\nname: dividavido-transcribe\n")).toBe(true);
    expect(String(call.args.contents)).toContain("\n\n# API\n\n## The base URL changes every run");
    expect(currentToasts().map((t) => t.title)).toContain(
      "Skill installed to /home/u/.claude/skills/dividavido-transcribe/SKILL.md",
    );
  });

  it("a failed install shows the backend's error text", async () => {
    bridge.handle("get_api_base_url", () => "http://127.0.0.1:1");
    serveHttp(bridge, () => ({ status: 200, body: "x" }));
    bridge.handle("install_agent_skill", () => {
      throw { code: "io", message: "could not create the skills folder" };
    });
    render(wrap(<SettingsDialog scrollTo="api" />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Install skill for Codex/ }));
    await settle();
    expect(currentToasts().map((t) => t.title)).toContain("could not create the skills folder");
  });
});

describe("Launch at startup", () => {
  it.each([
    [false, "enable", "Could not enable launch at startup: no autostart folder"],
    [true, "disable", "Could not disable launch at startup: no autostart folder"],
  ] as const)("from %s, a failing %s names the error and reads the state again", async (initially, command, text) => {
    let reads = 0;
    bridge.handle("plugin:autostart|is_enabled", () => (reads++, initially));
    bridge.handle(`plugin:autostart|${command}`, () => {
      throw "no autostart folder";
    });
    render(wrap(<SettingsDialog scrollTo="general" />));
    await settle();
    const toggle = screen.getByRole("switch", { name: "Launch at startup" }) as HTMLInputElement;
    expect(toggle.checked).toBe(initially);
    fireEvent.click(toggle);
    await settle();
    expect(currentToasts().map((t) => t.title)).toContain(text);
    expect(reads).toBe(2);
    expect(toggle.checked).toBe(initially);
    expect(toggle.disabled).toBe(false);
  });
});
