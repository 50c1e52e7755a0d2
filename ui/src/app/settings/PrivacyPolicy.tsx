// The privacy policy shipped with the program, rendered like the changelog (no first-level
// headings). Raw HTML in the Markdown is dropped; links open in the system's handlers.
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import policy from "./privacy-policy.md?raw";
import { invokePlugin } from "../../core/commands";
import { changelogBody } from "../frame/Changelog";
import { Modal } from "../../core/design/Modal";
import { useBuildFacts, type BuildFacts } from "./buildFacts";
import { st } from "./messages";

// A block between "::: name" and ":::" stays only when the fact it names holds, so the policy never
// promises what this build or this installation does not do.
function holds(name: string, facts: BuildFacts): boolean {
  switch (name) {
    case "analytics":
      return facts.analytics;
    case "no-analytics":
      return !facts.analytics;
    case "relay":
      return facts.relay;
    case "no-relay":
      return !facts.relay;
    case "support":
      return facts.supportEmail !== null;
    case "no-support":
      return facts.supportEmail === null;
    default:
      throw new Error(`the privacy policy names an unknown fact "${name}"`);
  }
}

export function privacyPolicyText(facts: BuildFacts, source: string = policy): string {
  const kept = source.replace(/^::: ([\w-]+)\n([\s\S]*?)^:::\n?/gm, (_, name: string, body: string) =>
    holds(name, facts) ? body : "",
  );
  return changelogBody(kept).replaceAll("{supportEmail}", facts.supportEmail ?? "");
}

// Only the schemes the opener admits leave the page; nothing navigates the web view itself.
function openLink(href: string | undefined): void {
  if (!href || !/^(mailto:|https?:)/i.test(href)) return;
  invokePlugin("opener", "open_url", { url: href }).catch((e) => console.error("failed to open the link:", e));
}

export function PrivacyPolicyBody({ text }: { text: string }) {
  return (
    // The policy is written in English: laid out as English in a right-to-left window too.
    <div className="privacy-policy" dir="ltr" lang="en">
      <ReactMarkdown
        remarkPlugins={[remarkGfm]}
        skipHtml
        components={{
          a: ({ href, children }) => (
            <a
              href={href}
              onClick={(e) => {
                e.preventDefault();
                openLink(href);
              }}
            >
              {children}
            </a>
          ),
        }}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}

export function PrivacyPolicyDialog({ onClose }: { onClose: () => void }) {
  const facts = useBuildFacts();
  return (
    <Modal title={st("privacy_policy")} onClose={onClose} className="privacy-policy-dialog" size="lg">
      {facts && <PrivacyPolicyBody text={privacyPolicyText(facts)} />}
    </Modal>
  );
}
