// The privacy policy shipped with the program, rendered like the changelog (no first-level
// headings). Raw HTML in the Markdown is dropped; links open in the system's handlers.
import ReactMarkdown from "react-markdown";
import remarkGfm from "remark-gfm";
import policy from "./privacy-policy.md?raw";
import { invokePlugin } from "../../core/commands";
import { SUPPORT_EMAIL } from "../errors/diagnostics";
import { changelogBody } from "../frame/Changelog";
import { Modal } from "../../core/design/Modal";
import { st } from "./messages";

export function privacyPolicyText(supportEmail: string = SUPPORT_EMAIL): string {
  return changelogBody(policy).replaceAll("{supportEmail}", supportEmail);
}

// Only the schemes the opener admits leave the page; nothing navigates the web view itself.
function openLink(href: string | undefined): void {
  if (!href || !/^(mailto:|https?:)/i.test(href)) return;
  invokePlugin("opener", "open_url", { url: href }).catch((e) => console.error("failed to open the link:", e));
}

export function PrivacyPolicyBody({ text = privacyPolicyText() }: { text?: string }) {
  return (
    <div className="privacy-policy">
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
  return (
    <Modal title={st("privacy_policy")} onClose={onClose} className="privacy-policy-dialog" size="lg">
      <PrivacyPolicyBody />
    </Modal>
  );
}
