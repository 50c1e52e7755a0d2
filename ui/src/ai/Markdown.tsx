// Model output as Markdown. The text is untrusted: raw HTML is shown as text, never rendered;
// images are not loaded (only their description shows), and links open in the system browser
// instead of navigating the app's window.
import { memo, type ComponentProps, type ReactNode } from "react";
import { Checkbox } from "@mantine/core";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { invokePlugin } from "../core/commands";

function isWebLink(href: string | undefined): href is string {
  return !!href && /^(https?:|mailto:)/i.test(href);
}

const components: Components = {
  // A checklist's box shows its state on the design system's control; it cannot be ticked.
  input: ({ type, checked }: ComponentProps<"input">) =>
    type === "checkbox" ? (
      <Checkbox className="dz-md-task" size="xs" checked={!!checked} readOnly tabIndex={-1} />
    ) : null,
  img: ({ alt }) => (alt ? <span className="dz-md-image">{alt}</span> : null),
  a: ({ href, children }: ComponentProps<"a">) =>
    isWebLink(href) ? (
      <a
        href={href}
        rel="noreferrer noopener"
        onClick={(event) => {
          event.preventDefault();
          void invokePlugin("opener", "open_url", { url: href }).catch((e) =>
            console.error("failed to open the link:", e),
          );
        }}
      >
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
};

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A line after a blank one that still belongs to what came before: indented (a list item's
// continuation, indented code), or the next item of the same list.
const CONTINUES = /^(\s|[-*+](\s|$)|\d{1,9}[.)](\s|$))/;

// The text cut at the blank lines where one block ends and the next can only begin a new one, so
// each part renders as it would within the whole. Not inside a fenced code block.
export function markdownBlocks(text: string): string[] {
  const lines = text.split("\n");
  const out: string[] = [];
  let start = 0;
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const f = FENCE.exec(line);
    if (f) {
      if (fence === null) fence = f[1][0].repeat(f[1].length);
      else if (f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1]) fence = null;
      continue;
    }
    if (fence !== null || line.trim() !== "" || i + 1 >= lines.length) continue;
    const next = lines[i + 1];
    if (next.trim() === "" || CONTINUES.test(next)) continue;
    out.push(lines.slice(start, i).join("\n"));
    start = i + 1;
  }
  out.push(lines.slice(start).join("\n"));
  return out.filter((b, i) => b.trim() !== "" || i === out.length - 1);
}

const Block = memo(function Block({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml={false} components={components}>
      {text}
    </ReactMarkdown>
  );
});

// Text that grows while a model streams it: only the block still being written is parsed again
// when a piece comes; the blocks before it keep what they rendered.
export function StreamingMarkdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ?? "dz-markdown"} dir="auto">
      {markdownBlocks(text).map((block, i) => (
        <Block key={i} text={block} />
      ))}
    </div>
  );
}

export function Markdown({ text, className, after }: { text: string; className?: string; after?: ReactNode }) {
  return (
    // The model's language, not the app's, sets the direction: English in an Arabic window stays
    // left to right, with its full stop at the end.
    <div className={className ?? "dz-markdown"} dir="auto">
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml={false} components={components}>
        {text}
      </ReactMarkdown>
      {after}
    </div>
  );
}
