// Settings > Agents: the local API server switch, its documentation, the agent skill and the
// config file.
import { Divider, Text } from "@mantine/core";
import { IconBrandClaude, IconBrandOpenai, IconClipboard, IconExternalLink, IconFileText } from "@tabler/icons-react";
import { invokePlugin } from "../../../core/commands";
import { copyAgentSkill, installAgentSkill, revealConfigFile } from "../agentActions";
import { st } from "../messages";
import { useSettingsViewModel } from "../settingsViewModel";
import { ActionRow, SettingsGroup, SwitchRow } from "./rows";

export function AgentsSection() {
  const vm = useSettingsViewModel();
  const url = vm.apiBaseUrl;
  const busy = vm.isStartingApiServer || vm.isStoppingApiServer;
  const status = vm.isStartingApiServer ? st("agents_starting") : vm.isStoppingApiServer ? st("agents_stopping") : url;
  return (
    <>
      <SettingsGroup description={st("agents_description")}>
        <SwitchRow
          label={url ? st("agents_running") : st("agents_off")}
          description={status ? [status] : []}
          checked={url !== null}
          disabled={busy}
          onChange={(on) => void (on ? vm.startApiServer() : vm.stopApiServer())}
        />
        <ActionRow
          label={st("agents_docs")}
          icon={<IconExternalLink size={18} />}
          disabled={url === null}
          onClick={() =>
            url &&
            void invokePlugin("opener", "open_url", { url: url + "/docs" }).catch((e) =>
              console.error("failed to open the API docs:", e),
            )
          }
        />
      </SettingsGroup>
      <SettingsGroup title={st("agents_skill")} description={st("agents_skillHint")}>
        <ActionRow
          label={st("agents_installClaude")}
          icon={<IconBrandClaude size={18} />}
          disabled={url === null}
          onClick={() => void installAgentSkill(url, "claude")}
        />
        <ActionRow
          label={st("agents_installCodex")}
          icon={<IconBrandOpenai size={18} />}
          disabled={url === null}
          onClick={() => void installAgentSkill(url, "codex")}
        />
        <ActionRow
          label={st("agents_copy")}
          icon={<IconClipboard size={18} />}
          disabled={url === null}
          onClick={() => void copyAgentSkill(url)}
        />
        <Text size="xs" c="dimmed">
          {st("agents_note")}
        </Text>
      </SettingsGroup>
      <Divider />
      <ActionRow
        label={st("agents_config")}
        icon={<IconFileText size={18} />}
        onClick={() => void revealConfigFile()}
      />
    </>
  );
}
