// The main window's frame: skip link, Settings dialog, sidebar, toolbar, content and bottom bar.
import { afterNextFrame } from "../../core/afterFrame";
import { Slot } from "../../core/slot";
import { Suspense, useEffect, useRef, useState, type ReactNode } from "react";
import { useSession } from "../../queue/SessionProvider";
import { m } from "../../core/i18n/messages";
import { onPageEvent, openSettings, PageEvents, toggleSidebar } from "../../core/pageEvents";
import { usePreference } from "../settings/PreferenceProvider";
import { SettingKeys } from "../../core/settings/keys";
import { getSetting, setSetting } from "../../core/settings/store";
import { invokePlugin } from "../../core/commands";
import { ActionIcon } from "@mantine/core";
import {
  IconDeviceMobile,
  IconLanguage,
  IconLayoutSidebarLeftCollapse,
  IconLayoutSidebarLeftExpand,
  IconMoon,
  IconSettings,
  IconSun,
} from "@tabler/icons-react";
import { Icon } from "../../core/design/Icon";
import { BottomBarSlotContext } from "../../core/design/BottomBar";
import { ChangelogDialog } from "./Changelog";
import { AppearanceDialog, LanguageDialog } from "./Dialogs";
import { Modal } from "../../core/design/Modal";
import { Tooltip } from "../../core/design/Tooltip";
import { Sidebar } from "./Sidebar";
import { UpdateBanner } from "../updater/UpdateBanner";
import { readSidebarExpanded, readSidebarWidth, shouldAutoCollapse, storeSidebarExpanded } from "./sidebarState";

export interface MainLayoutProps {
  home: ReactNode;
  session: ReactNode;
  settings: (scrollTo: string) => ReactNode;
  models?: ReactNode;
}

export function MainLayout({ home, session: sessionView, settings, models }: MainLayoutProps) {
  const session = useSession();
  const preference = usePreference();
  const [expanded, setExpanded] = useState(readSidebarExpanded);
  const [width, setWidth] = useState(readSidebarWidth);
  const [settingsTarget, setSettingsTarget] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"language" | "appearance" | "changelog" | null>(null);
  const [version, setVersion] = useState("");
  const main = useRef<HTMLElement>(null);
  // The bar's element reaches the screens through a slot: mounting it renders the player alone.
  const [bottomSlot] = useState(() => new Slot<HTMLElement>());

  // A stored true goes back to false whenever the main layout mounts.
  useEffect(() => {
    if (getSetting<unknown>(SettingKeys.modelPromptDismissed, false) === true)
      setSetting(SettingKeys.modelPromptDismissed, false);
  }, []);

  // For the changelog; its answer renders the frame again, so it is asked once the first frame is drawn.
  useEffect(
    () =>
      afterNextFrame(() =>
        invokePlugin("app", "version")
          .then(setVersion)
          .catch((e) => console.error("failed to read the program version:", e)),
      ),
    [],
  );

  useEffect(
    () =>
      onPageEvent(PageEvents.toggleSidebar, () =>
        setExpanded((e) => {
          storeSidebarExpanded(!e);
          return !e;
        }),
      ),
    [],
  );

  // The Settings dialog opens at the event's target; while open it does not move.
  useEffect(() => {
    if (window.location.hash === "#settings") setSettingsTarget("");
    return onPageEvent<{ scrollTo?: string }>(PageEvents.openSettings, (detail) =>
      setSettingsTarget((current) => current ?? detail?.scrollTo ?? ""),
    );
  }, []);

  const jobCount = session.state.jobs.length;
  const previousJobs = useRef(jobCount);
  useEffect(() => {
    if (shouldAutoCollapse(previousJobs.current, jobCount, expanded)) toggleSidebar();
    previousJobs.current = jobCount;
  }, [jobCount, expanded]);

  // A recording keeps the home screen (its record panel, listeners and hold) in place even when
  // a drop meanwhile queued files.
  const showHome = session.mode === "idle" || session.isRecording;

  return (
    <div className="app-frame">
      <a
        href="#main-content"
        className="skip-link"
        onClick={(e) => {
          e.preventDefault();
          main.current?.focus();
        }}
      >
        {m.skipToContent()}
      </a>
      {settingsTarget !== null && (
        // The dialog's content may be a chunk still loading: the dialog opens once it is there, so
        // that its focus trap finds the first section to focus.
        <Suspense fallback={null}>
          <Modal
            title={m.settingsTitle()}
            onClose={() => setSettingsTarget(null)}
            className="settings-dialog"
            size="wide"
          >
            {settings(settingsTarget)}
          </Modal>
        </Suspense>
      )}
      {dialog === "language" && <LanguageDialog onClose={() => setDialog(null)} />}
      {dialog === "appearance" && <AppearanceDialog onClose={() => setDialog(null)} />}
      {dialog === "changelog" && <ChangelogDialog version={version} onClose={() => setDialog(null)} />}
      <Sidebar
        expanded={expanded}
        width={width}
        setWidth={setWidth}
        onCollapse={() => {
          setExpanded(false);
        }}
      />
      <div className="frame-main">
        <header className="toolbar">
          <Tooltip label={m.toggleRecents()}>
            <ActionIcon aria-label={m.toggleRecents()} aria-pressed={expanded} onClick={toggleSidebar}>
              <Icon
                icon={expanded ? IconLayoutSidebarLeftCollapse : IconLayoutSidebarLeftExpand}
                className="dz-flip-rtl"
              />
            </ActionIcon>
          </Tooltip>
          <span className="toolbar-spacer" />
          <Tooltip label={m.phone()}>
            <ActionIcon aria-label={m.phone()} onClick={() => openSettings("phone")}>
              <Icon icon={IconDeviceMobile} />
            </ActionIcon>
          </Tooltip>
          <Tooltip label={m.appearance()}>
            <ActionIcon aria-label={m.appearance()} data-action="appearance" onClick={() => setDialog("appearance")}>
              <Icon icon={preference.resolvedTheme === "dark" ? IconMoon : IconSun} />
            </ActionIcon>
          </Tooltip>
          <Tooltip label={m.language()}>
            <ActionIcon aria-label={m.language()} data-action="language" onClick={() => setDialog("language")}>
              <Icon icon={IconLanguage} />
            </ActionIcon>
          </Tooltip>
          <Tooltip label={m.openSettings()}>
            <ActionIcon aria-label={m.openSettings()} data-action="settings" onClick={() => openSettings("")}>
              <Icon icon={IconSettings} />
            </ActionIcon>
          </Tooltip>
        </header>
        {/* Window-wide notices take a row of their own under the toolbar, never covering the content. */}
        <div className="frame-notices">
          <UpdateBanner />
          {models}
        </div>
        <BottomBarSlotContext.Provider value={bottomSlot}>
          <main id="main-content" ref={main} tabIndex={-1} className="content">
            {showHome ? home : sessionView}
            {session.dragging && !showHome && <div className="drop-overlay">{m.dropToQueue()}</div>}
          </main>
        </BottomBarSlotContext.Provider>
        <div className="bottom-bar" ref={bottomSlot.set} />
      </div>
    </div>
  );
}
