// Model output as Markdown. The text is untrusted: raw HTML is shown as text, never rendered;
// images are not loaded (only their description shows), and links open in the system browser
// instead of navigating the app's window.
import type { ComponentProps, ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { invokePlugin } from "../core/commands";

function isWebLink(href: string | undefined): href is string {
  return !!href && /^(https?:|mailto:)/i.test(href);
}

const components: Components = {
  img: ({ alt }) => (alt ? <span className="dz-md-image">{alt}</span> : null),
  a: ({ href, children }: ComponentProps<"a">) =>
    isWebLink(href) ? (
      <a
        href={href}
        rel="noreferrer noopener"
        onClick={(event) => {
          event.preventDefault();
          void invokePlugin("opener", "open_url", { url: href }).catch((e) => console.error("failed to open the link:", e));
        }}
      >
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
};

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
