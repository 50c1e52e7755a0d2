// The selected model's metadata, asked of the backend whenever the model setting changes, shared by
// every reader (the queue, the language picker, the settings screens). A reader that must not act
// on the previous model's answer waits for `selectedModelMetadataReady`.
import { useSyncExternalStore } from "react";
import { invoke, type ModelCapabilities, type ModelMetadata } from "./commands";
import { SettingKeys } from "./settings/keys";
import { getSetting, subscribeSetting } from "./settings/store";

interface Entry {
  path: string | null;
  metadata: ModelMetadata | null;
  ready: Promise<ModelMetadata | null>;
}

let entry: Entry | null = null;
const listeners = new Set<() => void>();

function publish(next: Entry): void {
  entry = next;
  for (const l of [...listeners]) l();
}

// Asks again when the setting names another file than the one asked for.
function follow(): Entry {
  const path = getSetting<string | null>(SettingKeys.modelPath, null) || null;
  if (entry && entry.path === path) return entry;
  if (!path) {
    publish({ path: null, metadata: null, ready: Promise.resolve(null) });
    return entry!;
  }
  const ready = invoke("get_model_metadata", { modelPath: path }).then(
    (m) => m ?? null,
    (e) => {
      console.error("failed to read model metadata:", e);
      return null;
    },
  );
  const asked: Entry = { path, metadata: null, ready };
  publish(asked);
  void ready.then((metadata) => {
    if (entry === asked) publish({ ...asked, metadata });
  });
  return asked;
}

// Follows the setting until the returned function is called.
export function watchModelMetadata(): () => void {
  follow();
  return subscribeSetting(SettingKeys.modelPath, () => void follow());
}

export function selectedModelMetadata(): ModelMetadata | null {
  return follow().metadata;
}

export function selectedModelMetadataReady(): Promise<ModelMetadata | null> {
  return follow().ready;
}

export async function selectedModelCapabilities(): Promise<ModelCapabilities | null> {
  return (await selectedModelMetadataReady())?.capabilities ?? null;
}

// Replaces the kept answer for the current model (a reader that read it itself).
export function setSelectedModelMetadata(metadata: ModelMetadata | null): void {
  const current = follow();
  publish({ ...current, metadata, ready: Promise.resolve(metadata) });
}

export function subscribeModelMetadata(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useSelectedModelMetadata(): ModelMetadata | null {
  return useSyncExternalStore(subscribeModelMetadata, () => entry?.metadata ?? null);
}

// Tests only.
export function resetModelMetadataForTests(): void {
  entry = null;
  listeners.clear();
}
