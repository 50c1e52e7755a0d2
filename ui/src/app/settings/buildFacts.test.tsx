// What the privacy policy, the Phone footer, "Contact us" and the display-language chooser say
// follows this build's facts and the settings, not a fixed text.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { setBridge } from "../../core/bridge";
import { DesignForTests } from "../../core/design/DesignForTests";
import { createFakeBridge, type FakeBridge } from "../../core/fakeBridge";
import { identity } from "../../core/identity";
import { resetLocaleForTests, setLocale } from "../../core/i18n/locales";
import { t, tCount, tDuration } from "../../core/i18n/translate";
import { getSetting, resetSettingsForTests } from "../../core/settings/store";
import { relayConfigured } from "./buildFacts";
import { PreferenceProvider } from "./PreferenceProvider";
import { privacyPolicyText } from "./PrivacyPolicy";
import { GeneralSection } from "./sections/GeneralSection";
import { PrivacySection } from "./sections/PrivacySection";

vi.setConfig({ testTimeout: 30_000 });

let bridge: FakeBridge;
const builtAddress = identity.supportEmail;
beforeEach(() => {
  localStorage.clear();
  resetLocaleForTests();
  resetSettingsForTests({}, true);
  bridge = createFakeBridge();
  setBridge(bridge);
  for (const c of ["plugin:store|set", "plugin:opener|open_url", "plugin:window|set_theme", "keepawake_stop"])
    bridge.handle(c, () => null);
  bridge.handle("plugin:autostart|is_enabled", () => false);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  identity.supportEmail = builtAddress;
  vi.restoreAllMocks();
});

describe("privacy policy", () => {
  const NO_KEY = "This build carries no analytics key";
  const KEY = "This build carries an analytics key";
  const RELAY = "through the relay of the rendezvous you configured";
  const NO_RELAY = "No relay is configured";
  const MAIL = "[help@example.test](mailto:help@example.test)";
  const NO_MAIL = "This build has no support address.";
  it.each([
    [
      "the default build: no key, no relay, no address",
      { analytics: false, relay: false, supportEmail: null },
      [NO_KEY, NO_RELAY, NO_MAIL],
      [KEY, RELAY, MAIL, "Anonymous analytics |", "Phone relay |"],
    ],
    [
      "a build with a key, a relay and an address",
      { analytics: true, relay: true, supportEmail: "help@example.test" },
      [KEY, RELAY, MAIL, "| Anonymous analytics |", "| Phone relay |"],
      [NO_KEY, NO_RELAY, NO_MAIL],
    ],
  ])("%s", (_why, facts, says, never) => {
    const text = privacyPolicyText(facts);
    for (const s of says) expect(text).toContain(s);
    for (const s of never) expect(text).not.toContain(s);
    // No marker of a block survives, and every section keeps its heading.
    expect(text).not.toMatch(/^:::/m);
    expect(text.match(/^## /gm)).toHaveLength(9);
  });

  it("a block naming an unknown fact is a fault of the text, not silently dropped", () => {
    expect(() =>
      privacyPolicyText({ analytics: false, relay: false, supportEmail: null }, "::: weather\nsunny\n:::\n"),
    ).toThrow(/unknown fact "weather"/);
  });

  it.each([
    [null, false],
    [{}, false],
    [{ rendezvousUrl: "   " }, false],
    [{ rendezvousUrl: 42 }, false],
    [{ rendezvousUrl: "https://127.0.0.1:9/" }, true],
  ])("handoff.network %j: relay configured %s", (network, relay) => {
    expect(relayConfigured(network)).toBe(relay);
  });
});

describe("Contact us", () => {
  it.each([
    ["an address: a mail to it", "help@example.test", "help@example.test", "mailto:help@example.test"],
    ["none: says so and drafts nothing", "", "This build has no support address.", null],
  ])("%s", async (_why, address, description, opened) => {
    identity.supportEmail = address;
    render(
      <PreferenceProvider>
        <PrivacySection />
      </PreferenceProvider>,
      { wrapper: DesignForTests },
    );
    await act(async () => {});
    expect(screen.getByText(description)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Contact us")));
    const open = bridge.calls.find((c) => c.command === "plugin:opener|open_url");
    expect(open ? open.args.url : null).toBe(opened);
  });
});

describe("display language chooser", () => {
  it("is searchable by English name, code and own name, and switches the display language", async () => {
    render(
      <PreferenceProvider>
        <GeneralSection />
      </PreferenceProvider>,
      { wrapper: DesignForTests },
    );
    await act(async () => {});
    const field = screen.getByLabelText("Display language") as HTMLInputElement;
    expect(field.value).toBe("English");
    for (const [query, label] of [
      ["spanish", "español"],
      ["tr-", "Türkçe"],
      ["ITAL", "italiano"],
    ]) {
      await act(async () => field.focus());
      await act(async () => fireEvent.change(field, { target: { value: query } }));
      const options = within(screen.getByRole("listbox"))
        .queryAllByRole("option")
        .map((o) => o.textContent);
      expect(options).toEqual([label]);
    }
    await act(async () => fireEvent.click(screen.getByRole("option", { name: "italiano" })));
    await act(async () => {});
    expect(getSetting("general.displayLanguage", null)).toBe("it-IT");
  });
});

describe("counted texts", () => {
  it.each([
    ["en-US", 1, "Transcribed in 1 second."],
    ["en-US", 12, "Transcribed in 12 seconds."],
    ["fr-FR", 0, "Transcrit en 0 seconde."],
    ["ar-SA", 1, "تم التحويل إلى نص في ثانية واحدة."],
    ["ar-SA", 2, "تم التحويل إلى نص في ثانيتين."],
    ["ar-SA", 5, "تم التحويل إلى نص في 5 ثوانٍ."],
    ["ar-SA", 11, "تم التحويل إلى نص في 11 ثانية."],
  ] as const)("%s, %i", (locale, n, text) => {
    setLocale(locale, { reload: false });
    expect(tCount("Transcribed in {count} seconds.", n)).toBe(text);
  });

  it.each([
    ["en-US", 3, 10, "Batch finished · 3 files in 10 seconds"],
    ["en-US", 2, 61, "Batch finished · 2 files in 1 minute"],
    ["ar-SA", 2, 125, "اكتملت الدفعة · ملفان خلال دقيقتين"],
  ] as const)("%s batch of %i in %i s", (locale, files, seconds, text) => {
    setLocale(locale, { reload: false });
    expect(
      t("Batch finished · {files} in {duration}", {
        files: tCount("{count} files", files),
        duration: tDuration(seconds),
      }),
    ).toBe(text);
  });
});
