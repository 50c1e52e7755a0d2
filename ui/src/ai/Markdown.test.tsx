// Model output is untrusted: what it may and may not put into the app's page.
import { fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { Markdown } from "./Markdown";

afterEach(() => setBridge(undefined));

describe("Markdown of model output", () => {
  it.each([
    ["a script stays text", "Hi <script>window.bad = 1</script>", "script"],
    ["an inline handler stays text", '<img src="x" onerror="window.bad=1">', "img"],
    ["a remote image is not loaded", "![a chart](https://example.invalid/chart.png)", "img"],
    ["an iframe stays text", '<iframe src="https://example.invalid"></iframe>', "iframe"],
  ])("%s", (_why, text, tag) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector(tag)).toBeNull();
  });

  it("shows an image's description in its place", () => {
    const { container } = render(<Markdown text="![a chart](https://example.invalid/chart.png)" />);
    expect(container.textContent).toContain("a chart");
  });

  it("renders tables, checklists and emphasis", () => {
    const { container } = render(<Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n**bold**"} />);
    expect(container.querySelectorAll("td")).toHaveLength(2);
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(container.querySelector("strong")?.textContent).toBe("bold");
  });

  it.each([
    ["javascript: links lose their target", "[x](javascript:alert(1))", null],
    ["data: links lose their target", "[x](data:text/html,hi)", null],
    ["web links keep it", "[x](https://example.invalid/a)", "https://example.invalid/a"],
  ])("%s", (_why, text, href) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("a")?.getAttribute("href") ?? null).toBe(href);
  });

  it("opens a web link in the system browser, not in the app's window", async () => {
    const bridge = createFakeBridge();
    bridge.handle("plugin:opener|open_url", () => null);
    setBridge(bridge);
    const { container } = render(<Markdown text="[site](https://example.invalid/a)" />);
    const link = container.querySelector("a")!;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    fireEvent(link, click);
    expect(click.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect(bridge.calls).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://example.invalid/a" } }]);
  });
});
