// "What's new": the shipped changelog without its front matter and first-level headings.
import { Fragment, type ReactNode } from "react";
import changelog from "../changelog.md?raw";
import { m } from "../../core/i18n/messages";
import { Modal } from "../../core/design/Modal";

export function changelogBody(text: string): string {
  const body = text.replace(/^---\r?\n[\s\S]*?\r?\n---(\r?\n|$)/, "");
  return body
    .trim()
    .split(/\r?\n/)
    .filter((line) => !/^#\s/.test(line))
    .join("\n")
    .trim();
}

// The few Markdown forms the changelog uses: headings, list items and paragraphs.
function renderMarkdown(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let list: string[] = [];
  const flush = () => {
    if (list.length)
      out.push(
        <ul key={out.length}>
          {list.map((item, i) => (
            <li key={i}>{item}</li>
          ))}
        </ul>,
      );
    list = [];
  };
  for (const line of text.split("\n")) {
    const heading = /^(#{2,6})\s+(.*)$/.exec(line);
    const item = /^[-*]\s+(.*)$/.exec(line);
    if (item) {
      list.push(item[1]);
      continue;
    }
    flush();
    if (heading) out.push(<h3 key={out.length}>{heading[2]}</h3>);
    else if (line.trim()) out.push(<p key={out.length}>{line}</p>);
  }
  flush();
  return out;
}

export function ChangelogDialog({ version, onClose }: { version: string; onClose: () => void }) {
  return (
    <Modal title={m.whatsNew()} subtitle={"v" + version} onClose={onClose}>
      <Fragment>{renderMarkdown(changelogBody(changelog))}</Fragment>
    </Modal>
  );
}
