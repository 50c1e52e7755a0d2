// The provider keys never reach the settings file: they go to the credential store and back.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { resetApp } from "../app/settings/reset";
import { setBridge } from "../core/bridge";
import { createFakeBridge, type FakeBridge } from "../core/fakeBridge";
import { getSetting, resetSettingsForTests } from "../core/settings/store";
import { currentAiSettings, loadAiSettings, resetAiSettingsForTests, saveAiSettings } from "./aiSettings";
import { defaultAiSettings } from "./tasks";

let bridge: FakeBridge;
let vault: Record<string, string>;

beforeEach(() => {
  bridge = createFakeBridge();
  vault = {};
  bridge.handle("plugin:credentials|get", (a) => vault[a.name as string] ?? "");
  bridge.handle("plugin:credentials|set", (a) => {
    if (a.value) vault[a.name as string] = a.value as string;
    else delete vault[a.name as string];
    return null;
  });
  bridge.handle("plugin:credentials|clear", () => {
    vault = {};
    return null;
  });
  bridge.handle("plugin:store|clear", () => null);
  setBridge(bridge);
  resetAiSettingsForTests();
});

const stored = () => getSetting<{ connection: Record<string, unknown> } | undefined>("ai", undefined);

describe("provider keys", () => {
  it("are written to the credential store and empty in the settings", async () => {
    resetSettingsForTests({}, false);
    const s = defaultAiSettings();
    s.connection.claudeApiKey = "sk-ant-secret";
    s.connection.openaiApiKey = "sk-open";
    saveAiSettings(s);
    await vi.waitFor(() => expect(vault).toEqual({ claudeApiKey: "sk-ant-secret", openaiApiKey: "sk-open" }));
    expect(stored()?.connection.claudeApiKey).toBe("");
    expect(stored()?.connection.openaiApiKey).toBe("");
    expect(JSON.stringify(getSetting("ai", null))).not.toContain("sk-");
    expect(currentAiSettings().connection.claudeApiKey).toBe("sk-ant-secret");
  });

  it("are filled in from the credential store when read", async () => {
    vault.claudeApiKey = "sk-ant-kept";
    const s = defaultAiSettings();
    s.connection.model = "claude-x";
    resetSettingsForTests({ ai: s }, false);
    const loaded = await loadAiSettings();
    expect(loaded.connection).toMatchObject({ claudeApiKey: "sk-ant-kept", openaiApiKey: "", model: "claude-x" });
  });

  it("a key an older version left in the file is moved into the credential store", async () => {
    const s = defaultAiSettings();
    s.connection.openaiApiKey = "sk-old";
    resetSettingsForTests({ ai: s }, false);
    expect((await loadAiSettings()).connection.openaiApiKey).toBe("sk-old");
    await vi.waitFor(() => expect(vault.openaiApiKey).toBe("sk-old"));
    expect(stored()?.connection.openaiApiKey).toBe("");
  });

  it("the settings of older versions are converted once, their keys moved out of the file", async () => {
    resetSettingsForTests(
      {
        "summarize.llm": { platform: "claude", claudeApiKey: "sk-ant-legacy", enabled: true },
        "summarize.autoOnFinish": true,
      },
      false,
    );
    const loaded = await loadAiSettings();
    expect(loaded.tasks.summary).toMatchObject({ enabled: true, autoOnFinish: true });
    await vi.waitFor(() => expect(vault.claudeApiKey).toBe("sk-ant-legacy"));
    expect(stored()?.connection.claudeApiKey).toBe("");
    expect(JSON.stringify(getSetting("summarize.llm", null))).not.toContain("sk-ant");
  });

  it("a change saved while the keys are still being read neither wipes nor hides them", async () => {
    vault.claudeApiKey = "sk-ant-kept";
    resetSettingsForTests({ ai: defaultAiSettings() }, false);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    bridge.handle("plugin:credentials|get", async (a) => {
      await gate;
      return vault[a.name as string] ?? "";
    });
    const loading = loadAiSettings();
    const early = currentAiSettings();
    expect(early.connection.claudeApiKey).toBe("");
    saveAiSettings({ ...early, tasks: { ...early.tasks, summary: { ...early.tasks.summary, enabled: true } } });
    release();
    const loaded = await loading;
    expect(loaded.connection.claudeApiKey).toBe("sk-ant-kept");
    expect(loaded.tasks.summary.enabled).toBe(true);
    expect(currentAiSettings()).toEqual(loaded);
    saveAiSettings({ ...loaded, connection: { ...loaded.connection, model: "claude-y" } });
    await new Promise((r) => setTimeout(r, 0));
    expect(vault.claudeApiKey).toBe("sk-ant-kept");
  });

  it("the reset removes them from the credential store", async () => {
    resetSettingsForTests({}, false);
    vault.claudeApiKey = "sk-ant-x";
    await resetApp(() => {});
    expect(vault).toEqual({});
    expect(bridge.calls.map((c) => c.command)).toContain("plugin:credentials|clear");
  });
});
