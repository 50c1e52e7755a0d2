// Reset: every setting, the old model file, the page's local storage; then a fresh start.
import { clearProviderKeys } from "../../ai/aiSettings";
import { invokePlugin } from "../../core/commands";
import { clearStore } from "../../core/settings/store";

type ResetHook = () => Promise<void> | void;
const resetHooks: ResetHook[] = [];

// Other stores that a reset must empty add a hook; the AI provider keys have theirs below.
export function onResetApp(hook: ResetHook): () => void {
  resetHooks.push(hook);
  return () => {
    const i = resetHooks.indexOf(hook);
    if (i >= 0) resetHooks.splice(i, 1);
  };
}

onResetApp(clearProviderKeys);

function oldModelPath(): string | null {
  const raw = localStorage.getItem("model_path");
  if (!raw) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    return typeof parsed === "string" && parsed ? parsed : null;
  } catch {
    return raw;
  }
}

export async function resetApp(navigate: (to: string) => void = (to) => window.location.assign(to)): Promise<void> {
  const modelPath = oldModelPath();
  try {
    await clearStore();
    for (const hook of [...resetHooks]) await hook();
  } catch (e) {
    console.error("failed to clear the settings during reset:", e);
  }
  if (modelPath) {
    try {
      await invokePlugin("fs", "remove", { path: modelPath });
    } catch (e) {
      console.error("failed to remove the old model file during reset:", e);
    }
  }
  try {
    localStorage.clear();
  } catch (e) {
    console.error("failed to clear local storage during reset:", e);
  }
  navigate("/");
}
