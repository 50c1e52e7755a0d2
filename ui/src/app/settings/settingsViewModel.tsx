// The Settings dialog's shared view model: created when the dialog opens, read by every section.
// It holds the program version, the API server's state, the default projects folder and the
// processor count and the AI connection test, and refreshes the API state whenever the main
// window gains the focus.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useConnectionCheck, type ConnectionCheckState } from "../../ai/AiAssistantSection";
import { invoke, invokePlugin } from "../../core/commands";
import { SettingKeys, settingDefault } from "../../core/settings/keys";
import { getSetting } from "../../core/settings/store";

export interface SettingsViewModel {
  version: string;
  apiBaseUrl: string | null;
  isStartingApiServer: boolean;
  isStoppingApiServer: boolean;
  defaultProjectsPath: string | null;
  logicalProcessors: number | null;
  aiCheck: ConnectionCheckState; // the AI connection test
  refreshApiServerStatus(): Promise<void>;
  startApiServer(): Promise<void>;
  stopApiServer(): Promise<void>;
}

const Context = createContext<SettingsViewModel | null>(null);

export function useSettingsViewModel(): SettingsViewModel {
  const vm = useContext(Context);
  if (!vm) throw new Error("useSettingsViewModel outside SettingsViewModelProvider");
  return vm;
}

export function SettingsViewModelProvider({ children }: { children: ReactNode }) {
  const [version, setVersion] = useState("");
  const [apiBaseUrl, setApiBaseUrl] = useState<string | null>(null);
  const [isStartingApiServer, setStarting] = useState(false);
  const [isStoppingApiServer, setStopping] = useState(false);
  const [defaultProjectsPath, setDefaultProjectsPath] = useState<string | null>(null);
  const [logicalProcessors, setLogicalProcessors] = useState<number | null>(null);
  const aiCheck = useConnectionCheck();
  // Answers that arrive after the dialog closed are dropped.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refreshApiServerStatus = useCallback(async () => {
    try {
      const url = await invoke("get_api_base_url");
      if (alive.current) setApiBaseUrl(typeof url === "string" ? url : null);
    } catch (e) {
      console.error("failed to read the API server status:", e);
      if (alive.current) setApiBaseUrl(null);
    }
  }, []);

  const startApiServer = useCallback(async () => {
    setStarting(true);
    try {
      const minutes = getSetting<number>(
        SettingKeys.unloadTimeoutMinutes,
        settingDefault("unloadTimeoutMinutes") as number,
      );
      const url = await invoke("start_api_server", { unloadTimeoutMinutes: minutes });
      if (alive.current) setApiBaseUrl(url);
    } catch (e) {
      console.error("failed to start the API server:", e);
    } finally {
      if (alive.current) setStarting(false);
    }
  }, []);

  const stopApiServer = useCallback(async () => {
    setStopping(true);
    try {
      await invoke("stop_api_server");
      if (alive.current) setApiBaseUrl(null);
    } catch (e) {
      console.error("failed to stop the API server:", e);
    } finally {
      if (alive.current) setStopping(false);
    }
  }, []);

  useEffect(() => {
    invokePlugin("app", "version")
      .then((v) => alive.current && setVersion(v))
      .catch((e) => console.error("failed to read the program version:", e));
    invoke("get_default_projects_path")
      .then((p) => alive.current && setDefaultProjectsPath(p))
      .catch((e) => console.error("failed to read the default projects folder:", e));
    invokePlugin("os", "logical_processor_count")
      .then((n) => alive.current && setLogicalProcessors(n))
      .catch(() => alive.current && setLogicalProcessors(navigator.hardwareConcurrency || null));
    void refreshApiServerStatus();
    const onFocus = () => void refreshApiServerStatus();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refreshApiServerStatus]);

  const vm = useMemo<SettingsViewModel>(
    () => ({
      version,
      apiBaseUrl,
      isStartingApiServer,
      isStoppingApiServer,
      defaultProjectsPath,
      logicalProcessors,
      aiCheck,
      refreshApiServerStatus,
      startApiServer,
      stopApiServer,
    }),
    [
      version,
      apiBaseUrl,
      isStartingApiServer,
      isStoppingApiServer,
      defaultProjectsPath,
      logicalProcessors,
      aiCheck,
      refreshApiServerStatus,
      startApiServer,
      stopApiServer,
    ],
  );
  return <Context.Provider value={vm}>{children}</Context.Provider>;
}
