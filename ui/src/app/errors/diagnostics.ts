// The bug report: diagnostics text, log excerpt and the mail draft to the support address.
import { invoke, invokePlugin } from "../../core/commands";
import { SettingKeys } from "../../core/settings/keys";
import { getSetting } from "../../core/settings/store";
import { identity } from "../../core/identity";

// The maker's contact address: the build setting DZ_SUPPORT_EMAIL, the same one the crash draft
// uses. Null when the build names none; then nothing drafts a mail to nowhere.
export function supportEmail(): string | null {
  return identity.supportEmail?.trim() || null;
}

const SUMMARY_MAX = 90;
const TAIL_MAX = 1500;

// Cuts on code points, so a surrogate pair is never split.
function codePoints(s: string): string[] {
  return Array.from(s);
}

export function logExcerptBlock(excerpt: string): string {
  return "<details>\n<summary>logs</summary>\n\n```console\n" + excerpt + "\n```\n</details>\n";
}

function fieldsMessage(line: string): string | undefined {
  const parsed: unknown = JSON.parse(line);
  const fields = parsed && typeof parsed === "object" ? (parsed as { fields?: unknown }).fields : undefined;
  const message = fields && typeof fields === "object" ? (fields as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : undefined;
}

export function cleanLogLine(raw: string): string {
  const line = raw.trim();
  if (line.startsWith("{")) {
    try {
      return (fieldsMessage(line) ?? "").trim();
    } catch {
      return "";
    }
  }
  return line
    .replace(/^\d{4}-\d{2}-\d{2}[T ][\d:.]+Z?\s*/, "")
    .replace(/^\[?(TRACE|DEBUG|INFO|WARN|ERROR)\]?:?\s*/i, "")
    .replace(/^(error|panicked at):?\s*/i, "")
    .replace(/\s+/g, " ")
    .trim();
}

export function bugSummary(text: string): string {
  for (const raw of text.split("\n")) {
    const cleaned = cleanLogLine(raw);
    const lower = cleaned.toLowerCase();
    if (codePoints(cleaned).length <= 3 || lower === "no message found" || lower === "invalid json") continue;
    const cps = codePoints(cleaned);
    return cps.length > SUMMARY_MAX
      ? cps
          .slice(0, SUMMARY_MAX - 1)
          .join("")
          .trimEnd() + "…"
      : cleaned;
  }
  return "App reports bug";
}

export function buildBugReportMailto(text: string, supportEmail: string): string {
  const summary = bugSummary(text);
  const cps = codePoints(text);
  const tail = cps.length <= TAIL_MAX ? text : "…\n" + cps.slice(cps.length - TAIL_MAX).join("");
  const body = [summary, "", "What happened:", "", "", "---", tail].join("\n");
  const subject = "Bug report: " + summary;
  // RFC 6068: spaces are %20 in a mailto query, not "+".
  return `mailto:${supportEmail}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

export function logErrorExcerpt(logs: string): string {
  const lines = logs.split("\n").filter((l) => l.toLowerCase().includes("error"));
  return lines
    .slice(-10)
    .map((line) => {
      try {
        const message = fieldsMessage(line);
        return message ? message : "No message found";
      } catch {
        return "Invalid JSON";
      }
    })
    .join("\n");
}

export async function diagnosticsText(): Promise<string> {
  const [name, version, commit, arch, platform, osVersion, osType, features, avx2] = await Promise.all([
    invokePlugin("app", "name"),
    invokePlugin("app", "version"),
    invoke("get_commit_hash"),
    invokePlugin("os", "arch"),
    invokePlugin("os", "platform"),
    invokePlugin("os", "version"),
    invokePlugin("os", "os_type"),
    invoke("get_build_features"),
    invoke("is_avx2_enabled"),
  ]);
  const modelsFolder = await invoke("get_models_folder");
  const entries = await invokePlugin("fs", "read_dir", { path: modelsFolder });
  const models = entries.map((e) => e.name).filter((n) => n.endsWith(".bin"));
  const modelPath = getSetting<string | null>(SettingKeys.modelPath, null);
  const defaultModel = modelPath ? modelPath.slice(modelPath.lastIndexOf("/") + 1) : "Not Found";
  return [
    `App Version: ${name} ${version}`,
    `Commit Hash: ${commit}`,
    `Arch: ${arch}`,
    `Platform: ${platform}`,
    `Kernel Version: ${osVersion}`,
    `OS: ${osType}`,
    `OS Version: ${osVersion}`,
    `Models: ${models.join(", ")}`,
    `Default Model: ${defaultModel}`,
    `Build features: ${features.join(", ")}`,
    `AVX2: ${avx2}`,
  ].join("\n");
}

export async function collectDiagnostics(): Promise<string> {
  try {
    const text = await diagnosticsText();
    const logs = await invoke("get_logs");
    return text + "\n\n\n" + logExcerptBlock(logErrorExcerpt(logs));
  } catch (e) {
    console.error("failed to collect diagnostics:", e);
    return "Couldn't collect logs " + String(e);
  }
}

// "Copy Logs" of Settings: the whole log inside the excerpt block.
export async function copyLogsText(): Promise<string> {
  return logExcerptBlock(await invoke("get_logs"));
}
