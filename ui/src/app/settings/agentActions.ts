// The Agents section's actions over the bridge: copy or install the skill, reveal the config file.
import { invoke, invokePlugin, type AgentTarget } from "../../core/commands";
import { httpFetch } from "../../core/http";
import { resolveProjectsFolder } from "../../core/projects/projects";
import { SettingKeys } from "../../core/settings/keys";
import { getSetting } from "../../core/settings/store";
import { toast } from "../../core/toast";
import { supportEmail } from "../errors/diagnostics";
import { buildSkillText, withSkillFrontMatter, type SkillSources } from "./agentSkill";
import { st } from "./messages";

// The skill names the platform's default dictation shortcut, not the user's own.
export function defaultDictationShortcut(
  platform: string = typeof navigator !== "undefined" ? navigator.platform : "",
): string {
  return platform.toUpperCase().includes("MAC") ? "Alt+Space" : "Ctrl+Space";
}

export function skillSources(): SkillSources {
  return {
    fetchServerSkill: async (url) => {
      const response = await httpFetch(url);
      if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
      return response.text();
    },
    projectsSetting: () => getSetting<string | null>(SettingKeys.projectsPath, null),
    resolveProjectsFolder,
    configPath: () => invoke("get_config_path"),
    agentPaths: () => invoke("get_agent_paths"),
    dictationShortcut: defaultDictationShortcut(),
    supportEmail: supportEmail(),
  };
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export async function copyAgentSkill(baseUrl: string | null, sources: SkillSources = skillSources()): Promise<void> {
  if (!baseUrl) return;
  try {
    const text = await buildSkillText(baseUrl, sources);
    await invokePlugin("clipboard-manager", "write_text", { text });
    toast.success(st("agents_copied"));
  } catch (e) {
    console.error("failed to copy the agent skill:", e);
    toast.error(st("agents_unreachable"));
  }
}

export async function installAgentSkill(
  baseUrl: string | null,
  target: AgentTarget,
  sources: SkillSources = skillSources(),
): Promise<void> {
  if (!baseUrl) return;
  try {
    const contents = withSkillFrontMatter(await buildSkillText(baseUrl, sources));
    const path = await invoke("install_agent_skill", { target, contents });
    toast.success(st("agents_installed", { path }));
  } catch (e) {
    console.error("failed to install the agent skill:", e);
    toast.error(errorText(e));
  }
}

export async function revealConfigFile(): Promise<void> {
  try {
    const path = await invoke("get_config_path");
    await invoke("open_path", { path });
  } catch (e) {
    console.error("failed to reveal the config file:", e);
    toast.error(errorText(e));
  }
}
