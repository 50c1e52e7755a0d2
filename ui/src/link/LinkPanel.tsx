// The "From link" panel: pasted links listed and fetched as audio with yt-dlp, then queued.
import { useSyncExternalStore, type ClipboardEvent, type KeyboardEvent } from "react";
import { ActionIcon, Button, TextInput } from "@mantine/core";
import {
  IconBrandFacebook,
  IconBrandInstagram,
  IconBrandTiktok,
  IconBrandX,
  IconBrandYoutube,
  IconLink,
  IconPlus,
  IconX,
} from "@tabler/icons-react";
import { Icon } from "../core/design/Icon";
import { ProgressBar } from "../core/design/ProgressBar";
import { Tooltip } from "../core/design/Tooltip";
import { t } from "../core/i18n/translate";
import { SettingKeys } from "../core/settings/keys";
import { useSession, useSettingValue } from "../queue/SessionProvider";
import type { LinkTab } from "./linkTab";
import { linkTabFor } from "./services";
import "./messages";
import "./link.css";

const SITES = [
  { name: "YouTube", icon: IconBrandYoutube },
  { name: "TikTok", icon: IconBrandTiktok },
  { name: "Instagram", icon: IconBrandInstagram },
  { name: "X", icon: IconBrandX },
  { name: "Facebook", icon: IconBrandFacebook },
];

// The session's link tab, for the home screen to start its yt-dlp check.
export function useLinkTab(): LinkTab {
  const { services, queue } = useSession();
  return linkTabFor(services, queue);
}

export default function LinkPanel() {
  const { services } = useSession();
  const tab = useLinkTab();
  const state = useSyncExternalStore(tab.subscribe, tab.getState);
  const modelPath = useSettingValue<string | null>(services, SettingKeys.modelPath, null);
  const { audioUrl, queuedLinks, pendingLinks, downloadingAudio, ytdlpProgress, batch } = state;

  if (downloadingAudio) {
    const progress = ytdlpProgress ?? 0;
    return (
      <div data-panel="link" className="link-panel fetching">
        <div className="link-fetch-head">
          <span className="link-fetch-label">{t("Downloading... {progress}%", { progress })}</span>
          {batch && batch.total > 1 && (
            <span className="link-fetch-count" data-testid="link-count">
              {t("{current} of {total}", { current: batch.index + 1, total: batch.total })}
            </span>
          )}
        </div>
        <ProgressBar
          value={progress > 0 ? progress : null}
          label={t("Downloading... {progress}%", { progress })}
          size={8}
        />
        {batch && (
          <Tooltip label={batch.url}>
            <span className="link-fetch-url" dir="ltr" data-testid="link-current">
              {batch.url}
            </span>
          </Tooltip>
        )}
        <Button variant="default" className="link-cancel" onClick={() => tab.cancelYtDlpDownload()}>
          {t("Cancel")}
        </Button>
      </div>
    );
  }

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    if (tab.paste(e.clipboardData.getData("text"))) e.preventDefault();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (modelPath) void tab.downloadAudio();
    }
  };
  return (
    <div data-panel="link" className="link-panel">
      <div className="link-entry">
        <TextInput
          className="link-input"
          aria-label={t("Paste a video or audio link")}
          placeholder={queuedLinks.length > 0 ? t("Paste another link") : t("Paste a video or audio link")}
          leftSection={<Icon icon={IconLink} size={16} />}
          rightSection={
            audioUrl.trim() ? (
              <Tooltip label={t("Add to the list")}>
                <ActionIcon variant="subtle" aria-label={t("Add to the list")} onClick={() => tab.queueLinks()}>
                  <Icon icon={IconPlus} size={16} />
                </ActionIcon>
              </Tooltip>
            ) : null
          }
          value={audioUrl}
          onChange={(e) => tab.setAudioUrl(e.currentTarget.value)}
          onPaste={onPaste}
          onKeyDown={onKeyDown}
          dir="ltr"
          data-testid="link-input"
        />
        <Button
          className="link-go"
          disabled={!modelPath || pendingLinks.length === 0}
          onClick={() => void tab.downloadAudio()}
          data-testid="link-go"
        >
          {pendingLinks.length > 1 ? t("Transcribe ({count})", { count: pendingLinks.length }) : t("Transcribe")}
        </Button>
      </div>
      {queuedLinks.length > 0 && (
        <ul className="link-list" data-testid="link-list">
          {queuedLinks.map((url) => (
            <li key={url}>
              <span className="link-list-url" dir="ltr" title={url}>
                {url}
              </span>
              <ActionIcon
                variant="subtle"
                color="gray"
                size="sm"
                aria-label={t("Remove")}
                onClick={() => tab.removeQueuedLink(url)}
              >
                <Icon icon={IconX} size={14} />
              </ActionIcon>
            </li>
          ))}
        </ul>
      )}
      <div className="link-sites">
        <span>{t("Works with")}</span>
        {SITES.map((site) => (
          <span key={site.name} className="link-site" title={site.name} aria-label={site.name} role="img">
            <Icon icon={site.icon} size={18} />
          </span>
        ))}
        <span>{t("+1000 more")}</span>
      </div>
    </div>
  );
}
