// Publishes the main window's session: the queue, the home tab, drag state and file picking.
import {
  createContext,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { invoke, listen } from "../core/commands";
import { launchFilePath, useLaunchFiles, type FileEntry } from "../core/launch";
import { collectPaths } from "./collect";
import { t } from "../core/i18n/translate";
import { AUDIO_EXTENSIONS, VIDEO_EXTENSIONS, isSupportedMedia } from "../core/media";
import { useSettingValue } from "../core/settings/useSettingValue";
import { TranscriptionQueue, type EnqueueEntry, type QueueState } from "./queue";
import type { MainServices } from "./services";
import { SettingKeys } from "../core/settings/keys";

export type HomePanel = "none" | "record" | "link";

export interface Session {
  mode: "idle" | "working" | "done";
  queue: TranscriptionQueue;
  state: QueueState;
  services: MainServices;
  dragging: boolean;
  panel: HomePanel;
  setPanel(panel: HomePanel): void;
  collectingFolder: boolean;
  isRecording: boolean;
  setRecording(on: boolean): void;
  browse(): Promise<void>;
  startNew(): void;
  addPaths(paths: string[]): Promise<void>;
  // Files picked or dropped while no model is selected: queued once one is.
  waiting: EnqueueEntry[];
}

const SessionContext = createContext<Session | null>(null);

export function useSession(): Session {
  const s = useContext(SessionContext);
  if (!s) throw new Error("useSession outside SessionProvider");
  return s;
}

export { useSettingValue };

export function SessionProvider({ services, children }: { services: MainServices; children: ReactNode }) {
  const queueRef = useRef<TranscriptionQueue | null>(null);
  if (!queueRef.current) queueRef.current = new TranscriptionQueue(services);
  const queue = queueRef.current;
  const state = useSyncExternalStore(queue.subscribe, queue.getState);
  const [dragging, setDragging] = useState(false);
  const [panel, setPanelState] = useState<HomePanel>("none");
  const [collectingFolder, setCollectingFolder] = useState(false);
  const [isRecording, setRecording] = useState(false);
  const recordingRef = useRef(false);
  recordingRef.current = isRecording;

  const [waiting, setWaiting] = useState<EnqueueEntry[]>([]);
  const modelPath = useSettingValue<string | null>(services, SettingKeys.modelPath, null);
  const addPaths = async (paths: string[]) => {
    const advanced = services.getSetting<{ includeSubFolders?: boolean }>(SettingKeys.advancedOptions) ?? {};
    const entries = await collectPaths(paths, "file", advanced.includeSubFolders === true, setCollectingFolder);
    if (entries.length === 0) return;
    // Without a model the run could only fail: the files wait on the home screen beside the download.
    if (!services.getSetting<string | null>(SettingKeys.modelPath)) {
      const media = entries.filter((e) => isSupportedMedia(e.path));
      if (media.length === 0) return queue.enqueue(entries);
      setWaiting((w) => [...w, ...media]);
      return;
    }
    queue.enqueue(entries);
  };
  useEffect(() => {
    if (!modelPath || waiting.length === 0) return;
    setWaiting([]);
    queue.enqueue(waiting);
  }, [modelPath, waiting, queue]);
  const addRef = useRef(addPaths);
  addRef.current = addPaths;

  // Files given on the command line, at start or to a second launch, are queued like picked ones;
  // each list once.
  const { files: launchFiles } = useLaunchFiles();
  const queuedLaunch = useRef<FileEntry[] | null>(null);
  useEffect(() => {
    if (launchFiles.length === 0 || queuedLaunch.current === launchFiles) return;
    queuedLaunch.current = launchFiles;
    if (!recordingRef.current) setPanelState("none");
    void addRef.current(launchFiles.map(launchFilePath));
  }, [launchFiles]);

  useEffect(() => {
    void queue.attach();
    const offs: Promise<() => void>[] = [
      listen("drag-enter", () => setDragging(true)),
      listen("drag-leave", () => setDragging(false)),
      listen("drag-drop", (e) => {
        setDragging(false);
        const paths = e.payload?.paths ?? [];
        if (paths.length === 0) return;
        if (!recordingRef.current) setPanelState("none");
        void addRef.current(paths);
      }),
    ];
    return () => {
      queue.detach();
      for (const off of offs) void off.then((u) => u()).catch(() => {});
    };
  }, [queue]);

  const session = useMemo<Session>(
    () => ({
      mode:
        state.jobs.length === 0
          ? "idle"
          : state.running || state.jobs.some((j) => j.status === "queued")
            ? "working"
            : "done",
      queue,
      state,
      services,
      dragging,
      panel,
      setPanel: (p) => {
        if (recordingRef.current) return;
        setPanelState(p);
      },
      collectingFolder,
      isRecording,
      setRecording,
      browse: async () => {
        const extensions = [...AUDIO_EXTENSIONS, ...VIDEO_EXTENSIONS];
        let paths: string[] | null = null;
        try {
          paths = await invoke("pick_media_paths", { extensions });
        } catch (e) {
          console.warn("native picker unavailable:", e);
        }
        if (!paths)
          paths = await services.openDialog({
            multiple: true,
            filters: [{ name: t("Audio or Video files"), extensions }],
          });
        if (!paths || paths.length === 0) return;
        setPanelState("none");
        await addRef.current(paths);
      },
      startNew: () => {
        queue.reset();
        setPanelState("none");
      },
      addPaths: (paths) => addRef.current(paths),
      waiting,
    }),
    [state, queue, services, dragging, panel, collectingFolder, isRecording, waiting],
  );
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}
