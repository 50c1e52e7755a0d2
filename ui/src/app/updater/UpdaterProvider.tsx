// Looks for a newer version when the main window starts, fetches it quietly and installs it on
// the user's word.
import { Progress, Stack, Text } from "@mantine/core";
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { invoke, invokePlugin, listen, type UpdateDownloadEvent } from "../../core/commands";
import { useErrorDialog } from "../../core/errorDialog";
import { Modal } from "../../core/design/Modal";
import { m } from "../../core/i18n/messages";
import { updateFailure } from "../../core/failures";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  date?: string;
  body?: string;
  download(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

function toDownloadEvent(e: UpdateDownloadEvent): DownloadEvent {
  if (e.event === "Started") return { event: "Started", data: { contentLength: e.data.contentLength ?? undefined } };
  return e;
}

export interface UpdaterFacility {
  check(): Promise<Update | null>;
  relaunch(): Promise<void>;
}

// The shell's updater: it answers none when this copy does not run from a user installation.
export const shellUpdater: UpdaterFacility = {
  async check() {
    const found = await invokePlugin("updater", "check");
    if (!found) return null;
    return {
      version: found.version,
      date: found.date,
      body: found.body,
      async download(onEvent) {
        const unlisten = onEvent
          ? await listen("updater://download", (e) => onEvent(toDownloadEvent(e.payload)))
          : undefined;
        try {
          await invokePlugin("updater", "download", { progress: onEvent !== undefined });
        } finally {
          unlisten?.();
        }
      },
      async install() {
        await invokePlugin("updater", "install");
      },
    };
  },
  async relaunch() {
    await invokePlugin("process", "relaunch");
  },
};

export interface UpdaterState {
  availableUpdate: boolean;
  manifest: { version: string; date?: string; body?: string } | null;
  updateReady: boolean;
  updating: boolean;
  progress: number | null;
  updateApp: () => Promise<void>;
}

const UpdaterContext = createContext<UpdaterState | null>(null);

export function useUpdater(): UpdaterState {
  const c = useContext(UpdaterContext);
  if (!c) throw new Error("useUpdater outside UpdaterProvider");
  return c;
}

async function ask(title: string, message: string, yes: string, no: string): Promise<boolean> {
  return invokePlugin("dialog", "ask", { title, message, kind: "info", yesButtonLabel: yes, noButtonLabel: no });
}

export function UpdaterProvider({
  children,
  facility = shellUpdater,
}: {
  children: ReactNode;
  facility?: UpdaterFacility;
}) {
  const { setState: setErrorDialog } = useErrorDialog();
  const [availableUpdate, setAvailable] = useState(false);
  const [manifest, setManifest] = useState<UpdaterState["manifest"]>(null);
  const [updateReady, setReady] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [total, setTotal] = useState<number | null>(null);
  const [received, setReceived] = useState<number | null>(null);
  const update = useRef<Update | null>(null);

  useEffect(() => {
    let live = true;
    facility
      .check()
      .then(async (found) => {
        if (!found || !live) return;
        update.current = found;
        setAvailable(true);
        setManifest({ version: found.version, date: found.date, body: found.body });
        try {
          await found.download();
          if (live) setReady(true);
        } catch (e) {
          console.warn("[updater] background download failed, will download on request:", e);
        }
      })
      .catch((e) => console.error("failed to check for updates:", e));
    return () => {
      live = false;
    };
  }, [facility]);

  const progress = total !== null && received !== null && total > 0 ? (received / total) * 100 : null;

  const updateApp = useCallback(async () => {
    const u = update.current;
    if (!u) return;
    try {
      if (updateReady) {
        if (
          !(await ask(m.restartToUpdate(), m.updateReadyBanner({ version: u.version }), m.restartToUpdate(), m.later()))
        )
          return;
        setUpdating(true);
        await invoke("stop_api_server").catch((e) => console.error("failed to stop the API server:", e));
        await u.install();
        setUpdating(false);
        await facility.relaunch();
        return;
      }
      if (!(await ask(m.confirmUpdate(), m.askForUpdateBody({ version: u.version }), m.updateNow(), m.later()))) return;
      setUpdating(true);
      setReceived(0);
      console.log(`Installing update ${u.version}, ${u.date}, ${u.body}`);
      await u.download((e) => {
        if (e.event === "Started") setTotal(e.data.contentLength ?? null);
        else if (e.event === "Progress") setReceived((r) => (r ?? 0) + e.data.chunkLength);
      });
      await invoke("stop_api_server").catch((e) => console.error("failed to stop the API server:", e));
      await u.install();
      setUpdating(false);
      setTotal(null);
      setReceived(null);
      if (await ask(m.updateFinished(), m.askRelaunch(), m.relaunchNow(), m.later())) {
        console.log("relaunch....");
        await facility.relaunch();
      }
      setAvailable(false);
    } catch (e) {
      console.error("update failed:", e);
      setUpdating(false);
      // A refused or failed install is routine: it says why in a sentence, not as a bug.
      setErrorDialog({ open: true, log: String(e), failure: updateFailure(String(e), u.version) });
    }
  }, [updateReady, facility, setErrorDialog]);

  return (
    <UpdaterContext.Provider value={{ availableUpdate, manifest, updateReady, updating, progress, updateApp }}>
      {children}
    </UpdaterContext.Provider>
  );
}

export function UpdateProgressDialog() {
  const { updating, progress, manifest } = useUpdater();
  if (!updating) return null;
  const value = progress ?? 0;
  return (
    <Modal title={m.updating()} size="sm" className="update-dialog">
      <Stack gap="xs">
        <Text size="sm" id="update-progress-label">
          {m.updatingModalBody({ version: manifest?.version ?? "" })}
        </Text>
        <Progress.Root size="lg" radius="xl">
          <Progress.Section value={value} animated={value < 100} aria-labelledby="update-progress-label" />
        </Progress.Root>
        <Text size="xs" c="dimmed" ta="end">
          {Math.round(value)}%
        </Text>
      </Stack>
    </Modal>
  );
}
