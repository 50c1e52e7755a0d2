// The main window's application: providers outermost first, the root's effects, the session
// and the frame.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, invokePlugin, listen } from "../core/commands";
import { SessionProvider, useSession } from "../queue/SessionProvider";
import { SummaryServiceProvider } from "../ai/SummaryServiceProvider";
import { createMainServices } from "../queue/services";
import type { ToastKind, ToastOptions } from "../core/toast";
import { ErrorDialogProvider, useErrorDialog } from "../core/errorDialog";
import { ErrorDialog } from "./errors/ErrorDialog";
import { explainFailure } from "../core/failures";
import { ErrorBoundary } from "./frame/ErrorBoundary";
import { MainLayout } from "./frame/MainLayout";
import { LoadingIndicatorProvider, ToastHost } from "./frame/ToastHost";
import { textDirection } from "../core/i18n/locales";
import { m } from "../core/i18n/messages";
import { handOverDownloadLink, LaunchFilesContext, type FileEntry } from "../core/launch";
import { parseLaunchArgs, parseSecondLaunch } from "./launch";
import { installPlayerToggleKey } from "../core/pageEvents";
import * as projects from "../core/projects/projects";
import { SettingKeys } from "../core/settings/keys";
import { PreferenceProvider, usePreference } from "./settings/PreferenceProvider";
import { getSetting, setSetting, subscribeSetting, useSetting } from "../core/settings/store";
import { toast } from "../core/toast";
import { UpdateProgressDialog, UpdaterProvider } from "./updater/UpdaterProvider";
import { DesignProvider } from "../core/design/DesignProvider";
import { usePhoneTranscripts } from "./phone/savePhoneTranscript";
import "./app.css";
import { identity } from "../core/identity";

// Whether the tray holds our icon now: without one (no tray host on this desktop) hiding the
// window on close would leave no way back to it.
let trayShown = false;

// Tray, document direction and meeting detection follow their settings.
function MainRootEffects({ children }: { children: ReactNode }) {
  const preference = usePreference();
  const closeToTray = preference.closeToTray === true;
  const displayLanguage = String(preference.displayLanguage);
  const meetingDetection = preference.meetingDetectionEnabled === true;

  useEffect(() => {
    invoke("set_tray", { enabled: closeToTray, labels: { show: m.trayShow(), hide: m.trayHide(), quit: m.trayQuit() } })
      .then(() => void (trayShown = closeToTray))
      .catch((e) => {
        trayShown = false;
        console.error("failed to update the tray:", e);
      });
  }, [closeToTray, displayLanguage]);

  // A panel that quits takes the icon with it, and the next one brings it back.
  useEffect(() => {
    const off = listen("tray_shown", (e) => void (trayShown = e.payload === true));
    return () => void off.then((u) => u()).catch(() => {});
  }, []);

  useEffect(() => {
    const dir = textDirection(displayLanguage);
    for (const el of [document.documentElement, document.body]) el.setAttribute("dir", dir);
    document.documentElement.setAttribute("lang", displayLanguage);
  }, [displayLanguage]);

  useEffect(() => {
    invoke("set_meeting_detection_enabled", { enabled: meetingDetection }).catch((e) =>
      console.error("Failed to sync meeting detection:", e),
    );
  }, [meetingDetection]);

  useEffect(() => installPlayerToggleKey(), []);
  // Finished phone transcriptions become projects whatever the window shows.
  usePhoneTranscripts();
  return <>{children}</>;
}

// The theme follows the resolved colour scheme and the direction of the display language.
function ThemedWindow({ children }: { children: ReactNode }) {
  const preference = usePreference();
  return (
    <DesignProvider scheme={preference.resolvedTheme} dir={textDirection(String(preference.displayLanguage))}>
      {children}
    </DesignProvider>
  );
}

function LaunchFilesProvider({ children }: { children: ReactNode }) {
  const [files, setFiles] = useState<FileEntry[]>([]);
  useEffect(() => {
    invoke("get_argv")
      .then((argv) => {
        const r = parseLaunchArgs(argv);
        if (r.downloadLink) handOverDownloadLink(r.downloadLink);
        setFiles(r.files);
      })
      .catch((e) => console.error("failed to read the launch arguments:", e));
    const off = listen("single-instance", (e) => {
      const r = parseSecondLaunch(e.payload ?? []);
      if (r.downloadLink) handOverDownloadLink(r.downloadLink);
      if (r.files.length > 0) setFiles(r.files);
    });
    return () => void off.then((u) => u()).catch(() => {});
  }, []);
  return <LaunchFilesContext.Provider value={{ files, setFiles }}>{children}</LaunchFilesContext.Provider>;
}

export function isHiddenStart(argv: string[]): boolean {
  return argv.length === 2 && argv[1] === "--hidden";
}

// What the session does once at mount: the crash notice, showing the window, and the close request.
function SessionEffects() {
  const { state } = useSession();
  // The close handler is installed once; it reads the queue as it is when the close comes.
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    invoke("is_crashed_recently")
      .then(async (crashed) => {
        if (!crashed) return;
        void invokePlugin("dialog", "message", {
          title: identity.productName,
          message: m.crashedRecently(),
          kind: "info",
        }).catch((e) => console.error("failed to show the crash notice:", e));
        await invoke("rename_crash_file");
      })
      .catch((e) => console.error("failed to check the crash marker:", e));
    // A start at login ("--hidden" alone) stays in the background until the user asks for it.
    invoke("get_argv")
      .catch(() => [] as string[])
      .then((argv) => {
        if (isHiddenStart(argv)) return;
        return invokePlugin("window", "show").then(() => invokePlugin("window", "set_focus"));
      })
      .catch((e) => console.error("failed to show the window:", e));
  }, []);

  useEffect(() => {
    invokePlugin("window", "intercept_close", { enabled: true }).catch((e) =>
      console.error("failed to intercept close:", e),
    );
    const off = listen("close-requested", async () => {
      if (getSetting<unknown>(SettingKeys.closeToTray, false) === true && trayShown) {
        invokePlugin("window", "hide").catch((e) => console.error("failed to hide the window:", e));
        return;
      }
      const s = stateRef.current;
      const workLost = s.running || s.jobs.some((j) => j.status === "done" && !j.savedPath && !j.hydrated);
      if (workLost) {
        const yes = await invokePlugin("dialog", "ask", {
          title: identity.productName,
          message: m.exitUnsaved(),
          kind: "warning",
        }).catch(() => false);
        if (!yes) return;
      }
      await invokePlugin("process", "exit", { code: 0 });
    });
    return () => void off.then((u) => u()).catch(() => {});
  }, []);
  return null;
}

// The window's one summary service, over the session's queue.
function SummaryHost({ children }: { children: ReactNode }) {
  const { queue } = useSession();
  return <SummaryServiceProvider queue={queue}>{children}</SummaryServiceProvider>;
}

interface ScreenProps {
  home: ReactNode;
  sessionView: ReactNode;
  settings: (t: string) => ReactNode;
  // The model check at start, the download notice and the "No models installed" card: they live
  // as long as the window, whatever the content area shows.
  models?: ReactNode;
}

function Session({ home, sessionView, settings, models }: ScreenProps) {
  const { setState: setErrorDialog } = useErrorDialog();
  const [, touch] = useSetting(SettingKeys.projectsPath, null);
  void touch;
  const services = useMemo(
    () =>
      createMainServices({
        getSetting: <T,>(key: string) => getSetting<T | undefined>(key, undefined),
        setSetting,
        onSettingsChange: (fn) => {
          const keys = Object.values(SettingKeys);
          const offs = keys.map((k) => subscribeSetting(k, fn));
          return () => offs.forEach((o) => o());
        },
        toast: (kind: ToastKind, title: string, options?: ToastOptions) => void toast[kind](title, options),
        openErrorDialog: (message: string, options?: { code?: string; retry?: () => void }) =>
          setErrorDialog({
            open: true,
            log: message,
            ...(options?.code ? { failure: explainFailure(message, options.code) ?? undefined } : {}),
            ...(options?.retry ? { retry: options.retry } : {}),
          }),
        projects,
      }),
    [setErrorDialog],
  );
  return (
    <SessionProvider services={services}>
      <SessionEffects />
      <SummaryHost>
        <MainLayout home={home} session={sessionView} settings={settings} models={models} />
      </SummaryHost>
    </SessionProvider>
  );
}

export function MainApp({ home, sessionView, settings, models }: ScreenProps) {
  return (
    <PreferenceProvider>
      <ThemedWindow>
        <MainRootEffects>
          <ErrorBoundary>
            <ErrorDialogProvider>
              <UpdaterProvider>
                <LoadingIndicatorProvider>
                  <ErrorDialog />
                  <UpdateProgressDialog />
                  <LaunchFilesProvider>
                    <Session home={home} sessionView={sessionView} settings={settings} models={models} />
                  </LaunchFilesProvider>
                  <ToastHost />
                </LoadingIndicatorProvider>
              </UpdaterProvider>
            </ErrorDialogProvider>
          </ErrorBoundary>
        </MainRootEffects>
      </ThemedWindow>
    </PreferenceProvider>
  );
}
