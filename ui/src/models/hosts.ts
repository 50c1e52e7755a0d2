// The outside hosts behind the model catalogue. Each is a setting (`SettingKeys.modelHosts`), so
// that a test (or a company mirror) can point the catalogue, the model hub and the release mirror
// elsewhere.

export interface ModelHosts {
  // Host names (with a port when needed) of the public model hub and the public code host.
  hub: string;
  codeHost: string;
  // Base URLs: the maker's release mirror on the code host, and its content server.
  releaseMirror: string;
  contentServer: string;
}

export const DEFAULT_MODEL_HOSTS: ModelHosts = {
  hub: "huggingface.co",
  codeHost: "github.com",
  releaseMirror: "https://github.com/dividavido/zavozaduzo-models/releases/download/models-1",
  contentServer: "https://content.dividavido.app",
};

export const CATALOG_PATH = "/zavozaduzo/desktop/models/catalog.json";

function text(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim().replace(/\/+$/, "") : undefined;
}

// The stored value, field by field over the defaults.
export function readModelHosts(stored: unknown): ModelHosts {
  const o = stored && typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  return {
    hub: text(o.hub)?.toLowerCase() ?? DEFAULT_MODEL_HOSTS.hub,
    codeHost: text(o.codeHost)?.toLowerCase() ?? DEFAULT_MODEL_HOSTS.codeHost,
    releaseMirror: text(o.releaseMirror) ?? DEFAULT_MODEL_HOSTS.releaseMirror,
    contentServer: text(o.contentServer) ?? DEFAULT_MODEL_HOSTS.contentServer,
  };
}
