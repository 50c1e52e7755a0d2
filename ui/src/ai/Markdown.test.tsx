// Model output is untrusted: what it may and may not put into the app's page.
import { fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "../core/bridge";
import { createFakeBridge } from "../core/fakeBridge";
import { Markdown, StreamingMarkdown } from "./Markdown";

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
    const { container } = render(
      <Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n**bold**"} />,
    );
    expect(container.querySelectorAll("td")).toHaveLength(2);
    const boxes = [...container.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')];
    expect(boxes.map((b) => [b.checked, b.className.includes("mantine-Checkbox-input")])).toEqual([
      [true, true],
      [false, true],
    ]);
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

describe("Markdown streamed piece by piece", () => {
  const docs: [string, string][] = [
    ["paragraphs and a heading", "# Summary\n\nFirst point.\nStill the first.\n\nSecond point."],
    ["a loose list stays one list", "- one\n\n- two\n\n  more of two\n\nAfter."],
    ["a numbered list across blank lines", "1. a\n\n2. b\n\n10) c"],
    ["a fence holding blank lines", "Code:\n\n```js\nlet a = 1;\n\n\nlet b = 2;\n```\n\nDone."],
    ["a longer fence with a shorter one inside", "````\n```\n\nstill code\n````\n\nText."],
    ["indented code after a blank line", "Para\n\n    code\n\n    more code\n\nEnd"],
    ["a table, a quote and a rule", "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n\n---\n\n**bold**"],
    ["blank lines at the start and the end", "\n\nText\n\n"],
  ];
  // The rendered blocks; the line breaks the renderer puts between them show nowhere.
  const html = (el: HTMLElement) => el.querySelector(".dz-markdown")!.innerHTML.replace(/>\n+</g, "><");
  it.each(docs)("%s renders as the whole text does", (_why, text) => {
    const whole = html(render(<Markdown text={text} />).container);
    const streamed = html(render(<StreamingMarkdown text={text} />).container);
    expect(streamed).toBe(whole);
  });

  it.each(docs)("%s renders as the whole at every piece", (_why, text) => {
    const { container, rerender } = render(<StreamingMarkdown text="" />);
    const whole = render(<Markdown text="" />);
    for (let n = 1; n <= text.length; n += 3) {
      rerender(<StreamingMarkdown text={text.slice(0, n)} />);
      whole.rerender(<Markdown text={text.slice(0, n)} />);
      expect(html(container), JSON.stringify(text.slice(0, n))).toBe(html(whole.container));
    }
  });

  it("keeps the finished blocks' elements when a piece comes", () => {
    const { container, rerender } = render(<StreamingMarkdown text={"Done.\n\n## Next\n\nwri"} />);
    const [first, heading] = [container.querySelector("p"), container.querySelector("h2")];
    rerender(<StreamingMarkdown text={"Done.\n\n## Next\n\nwriting on"} />);
    expect(container.querySelector("p")).toBe(first);
    expect(container.querySelector("h2")).toBe(heading);
    expect(container.textContent).toContain("writing on");
  });
});
