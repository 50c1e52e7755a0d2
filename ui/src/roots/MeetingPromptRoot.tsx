// The meeting prompt window's page: the shared theme around its card.
import { DesignProvider } from "../core/design/DesignProvider";
import { getSetting } from "../core/settings/store";
import { SettingKeys } from "../core/settings/keys";
import { resolveTheme, systemPrefersDark } from "../app/theme";
import { getLocale, textDirection } from "../core/i18n/locales";

export default function MeetingPromptRoot() {
  const scheme = resolveTheme(getSetting(SettingKeys.theme, "auto"), systemPrefersDark());
  return (
    <DesignProvider scheme={scheme} dir={textDirection(getLocale())}>
      <div data-root="MeetingPrompt" />
    </DesignProvider>
  );
}
