import { windowKind } from "./Root";

describe("windowKind", () => {
  it.each([
    ["", "main"],
    ["?window=dictation-indicator", "dictation-indicator"],
    ["?window=meeting-prompt", "meeting-prompt"],
    ["?window=other", "main"],
  ])("%s -> %s", (search, kind) => {
    expect(windowKind(search)).toBe(kind);
  });
});
