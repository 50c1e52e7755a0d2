// Settings > Privacy: analytics, saving projects, the privacy policy and the support address.
import { IconMail, IconShield } from "@tabler/icons-react";
import { useState } from "react";
import { invokePlugin } from "../../../core/commands";
import { SettingKeys } from "../../../core/settings/keys";
import { useSetting } from "../../../core/settings/store";
import { m } from "../../../core/i18n/messages";
import { supportEmail } from "../../errors/diagnostics";
import { usePreference } from "../PreferenceProvider";
import { PrivacyPolicyDialog } from "../PrivacyPolicy";
import { st } from "../messages";
import { ActionRow, SettingsGroup, SwitchRow } from "./rows";

export function PrivacySection() {
  const preference = usePreference();
  const [save, setSave] = useSetting<boolean>(SettingKeys.saveTranscripts, true);
  const [policy, setPolicy] = useState(false);
  const address = supportEmail();
  return (
    <SettingsGroup>
      <SwitchRow
        label={st("privacy_analytics")}
        description={preference.analyticsEnabled ? [] : [st("privacy_analyticsHint")]}
        checked={preference.analyticsEnabled}
        onChange={preference.setAnalyticsEnabled}
      />
      <SwitchRow
        label={st("privacy_saveProjects")}
        description={st("privacy_saveProjectsHint")}
        checked={save !== false}
        onChange={setSave}
      />
      <ActionRow label={st("privacy_policy")} icon={<IconShield size={18} />} onClick={() => setPolicy(true)} />
      <ActionRow
        label={st("privacy_contact")}
        description={address ?? m.noSupportAddress()}
        icon={<IconMail size={18} />}
        disabled={!address}
        onClick={() =>
          address &&
          void invokePlugin("opener", "open_url", { url: "mailto:" + address }).catch((e) =>
            console.error("failed to open the mail draft:", e),
          )
        }
      />
      {policy && <PrivacyPolicyDialog onClose={() => setPolicy(false)} />}
    </SettingsGroup>
  );
}
