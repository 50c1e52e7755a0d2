import { afterEach, describe, expect, it } from "vitest";
import { putEntryBlock } from "../fakeBridge";
import { applyDrawnFont, cssFamily } from "./drawnFont";

const drawn = () => document.documentElement.style.getPropertyValue("--dz-drawn-ui-font");

describe("the interface font from the entry page", () => {
  afterEach(() => {
    document.getElementById("dz-boot")?.remove();
    document.documentElement.style.removeProperty("--dz-drawn-ui-font");
  });

  it("names generic families bare and quotes the others", () => {
    expect(cssFamily("sans-serif")).toBe("sans-serif");
    expect(cssFamily("system-ui")).toBe("system-ui");
    expect(cssFamily("-apple-system")).toBe("-apple-system");
    expect(cssFamily("Segoe UI")).toBe('"Segoe UI"');
    // A name that tries to close its string stays one string.
    expect(cssFamily('Evil"; color: red; x:"')).toBe('"Evil\\"; color: red; x:\\""');
    expect(cssFamily("back\\slash")).toBe('"back\\\\slash"');
  });

  it("sets the families from the block and leaves the block for the settings", () => {
    putEntryBlock(JSON.stringify({ uiFont: ["Noto Sans", "Helvetica Neue", "Arial", "sans-serif"], settings: {} }));
    applyDrawnFont();
    expect(drawn()).toBe('"Noto Sans", "Helvetica Neue", "Arial", sans-serif');
    expect(document.getElementById("dz-boot")).not.toBeNull();
  });

  it.each([
    ["no block", null],
    ["a block that is not JSON", "{not json"],
    ["no font in it", JSON.stringify({ settings: {} })],
    ["an empty list", JSON.stringify({ uiFont: [] })],
    ["a list with a name that is not text", JSON.stringify({ uiFont: ["Roboto", 3] })],
    ["a list with an empty name", JSON.stringify({ uiFont: ["", "serif"] })],
    ["null", "null"],
  ])("keeps the style sheet's list with %s", (_why, text) => {
    if (text !== null) putEntryBlock(text);
    applyDrawnFont();
    expect(drawn()).toBe("");
  });
});
