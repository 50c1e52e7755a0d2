// The model catalogue: its format and validation, derived values and the remote copy.
export const MODEL_TAGS = ["recommended", "accurate", "fast", "small", "dictation"] as const;
export type ModelTag = (typeof MODEL_TAGS)[number];

export interface CatalogModel {
  id: string;
  name: string;
  url: string;
  languages: string[];
  publisher: { name: string; url?: string };
  description: Record<string, string>;
  sha256?: string;
  mirrors: string[];
  tags: ModelTag[];
  license?: string;
  size?: number;
  minAppVersion?: string;
}

export interface HelperModel {
  id: string;
  filename: string;
  url: string;
  size: number;
  sha256: string;
}

export interface Catalog {
  models: CatalogModel[];
  helperModels: HelperModel[];
  defaults: Record<string, string>;
}

export const EMPTY_CATALOG: Catalog = { models: [], helperModels: [], defaults: {} };

const ID_RULE = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const SHA256_RULE = /^[0-9a-fA-F]{64}$/;

function text(value: unknown): string | undefined {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : undefined;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parseUrl(value: string): URL | undefined {
  try {
    return new URL(value);
  } catch {
    return undefined;
  }
}

// The URL's last path segment, as written (not decoded).
export function urlFileName(url: string | URL): string {
  const u = typeof url === "string" ? parseUrl(url) : url;
  if (!u) return "";
  const segments = u.pathname.split("/");
  return segments[segments.length - 1] ?? "";
}

function isModelFileName(name: string): boolean {
  return /\.(bin|gguf)$/i.test(name);
}

function modelUrl(value: unknown): string | undefined {
  const s = text(value);
  if (!s) return undefined;
  const u = parseUrl(s);
  if (!u || u.protocol !== "https:" || !isModelFileName(urlFileName(u))) return undefined;
  return s;
}

function positiveSafeInteger(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 ? value : undefined;
}

function readLanguages(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  for (const entry of value) {
    if (typeof entry !== "string") continue;
    const code = entry.trim().toLowerCase();
    if ((code === "*" || /^[a-z]{2,3}$/.test(code)) && !out.includes(code)) out.push(code);
  }
  return out;
}

function readModel(raw: unknown): CatalogModel | undefined {
  if (!isObject(raw)) return undefined;
  const id = text(raw.id);
  const name = text(raw.name);
  const url = modelUrl(raw.url);
  if (!id || !ID_RULE.test(id) || !name || !url) return undefined;
  const languages = readLanguages(raw.languages);
  if (languages.length === 0) return undefined;

  if (!isObject(raw.publisher)) return undefined;
  const publisherName = text(raw.publisher.name);
  if (!publisherName) return undefined;
  const publisher: CatalogModel["publisher"] = { name: publisherName };
  const publisherUrl = text(raw.publisher.url);
  const pu = publisherUrl ? parseUrl(publisherUrl) : undefined;
  if (publisherUrl && pu && (pu.protocol === "https:" || pu.protocol === "http:")) publisher.url = publisherUrl;

  if (!isObject(raw.description)) return undefined;
  const description: Record<string, string> = {};
  for (const [locale, value] of Object.entries(raw.description)) {
    const t = text(value);
    if (t) description[locale] = t;
  }
  if (!description["en-US"]) return undefined;

  const model: CatalogModel = { id, name, url, languages, publisher, description, mirrors: [], tags: [] };
  if (raw.sha256 !== undefined && raw.sha256 !== null) {
    if (typeof raw.sha256 !== "string" || !SHA256_RULE.test(raw.sha256)) return undefined;
    model.sha256 = raw.sha256.toLowerCase();
    // Mirrors are only trusted when the digest can tell their file apart.
    if (Array.isArray(raw.mirrors)) {
      for (const m of raw.mirrors) {
        const mirror = modelUrl(m);
        if (mirror && mirror !== url && !model.mirrors.includes(mirror)) model.mirrors.push(mirror);
      }
    }
  }
  if (Array.isArray(raw.tags)) model.tags = MODEL_TAGS.filter((t) => (raw.tags as unknown[]).includes(t));
  const license = text(raw.license);
  if (license) model.license = license;
  const size = positiveSafeInteger(raw.size);
  if (size) model.size = size;
  const minAppVersion = text(raw.minAppVersion);
  if (minAppVersion) model.minAppVersion = minAppVersion;
  return model;
}

function readHelper(raw: unknown): HelperModel | undefined {
  if (!isObject(raw)) return undefined;
  const id = text(raw.id);
  const filename = text(raw.filename);
  const urlText = text(raw.url);
  const u = urlText ? parseUrl(urlText) : undefined;
  const size = positiveSafeInteger(raw.size);
  const sha256 = typeof raw.sha256 === "string" && SHA256_RULE.test(raw.sha256) ? raw.sha256.toLowerCase() : undefined;
  if (!id || !ID_RULE.test(id) || !filename || !ID_RULE.test(filename) || !urlText || u?.protocol !== "https:") {
    return undefined;
  }
  if (!size || !sha256) return undefined;
  return { id, filename, url: urlText, size, sha256 };
}

// Drops what does not fit; no surviving model rejects the whole document.
export function validateCatalog(doc: unknown): Catalog | null {
  if (!isObject(doc) || !Array.isArray(doc.models)) return null;
  const models: CatalogModel[] = [];
  const seen = new Set<string>();
  for (const raw of doc.models) {
    const model = readModel(raw);
    if (!model || seen.has(model.id.toLowerCase())) continue;
    seen.add(model.id.toLowerCase());
    models.push(model);
  }
  if (models.length === 0) return null;

  const helperModels: HelperModel[] = [];
  const helperIds = new Set<string>();
  for (const raw of Array.isArray(doc.helperModels) ? doc.helperModels : []) {
    const helper = readHelper(raw);
    if (!helper || helperIds.has(helper.id)) continue;
    helperIds.add(helper.id);
    helperModels.push(helper);
  }

  const defaults: Record<string, string> = {};
  if (isObject(doc.defaults)) {
    const ids = new Set(models.map((m) => m.id));
    for (const [rawKey, value] of Object.entries(doc.defaults)) {
      const trimmed = rawKey.trim();
      const key = /^[A-Z]{2}$/.test(trimmed) ? trimmed : trimmed.toLowerCase();
      const keyOk = key === "*" || /^[a-z]{2,3}$/.test(key) || /^[A-Z]{2}$/.test(key);
      if (keyOk && typeof value === "string" && ids.has(value)) defaults[key] = value;
    }
  }
  return { models, helperModels, defaults };
}

// This build's server loads ggml (".bin") files only; a GGUF model would download and then fail
// to load, so such entries are not offered. Nothing is left when no model remains.
export const isLoadableModelFile = (name: string) => /\.bin$/i.test(name);

export function loadableCatalog(catalog: Catalog): Catalog | null {
  const models = catalog.models.filter((m) => isLoadableModelFile(urlFileName(m.url)));
  if (models.length === 0) return null;
  const ids = new Set(models.map((m) => m.id));
  return {
    models,
    helperModels: catalog.helperModels.filter((h) => isLoadableModelFile(h.filename)),
    defaults: Object.fromEntries(Object.entries(catalog.defaults).filter(([, id]) => ids.has(id))),
  };
}

// Every language of every model but "*", once each, sorted.
export function catalogLanguages(catalog: Catalog): string[] {
  const all = new Set<string>();
  for (const m of catalog.models) for (const l of m.languages) if (l !== "*") all.add(l);
  return [...all].sort();
}

export function installedFileName(model: Pick<CatalogModel, "id" | "url">): string {
  const match = /\.(bin|gguf)$/i.exec(urlFileName(model.url));
  return `${model.id}.${match ? match[1].toLowerCase() : "bin"}`;
}

function versionParts(v: string): number[] | null {
  const parts = v.split(".");
  if (!parts.every((p) => /^\d+$/.test(p))) return null;
  return parts.map((p) => Number.parseInt(p, 10));
}

// Whether version `a` is newer than `b`.
export function isVersionNewer(a: string, b: string | null | undefined): boolean {
  const pa = versionParts(a);
  if (!pa) return false;
  if (!b) return true;
  const pb = versionParts(b);
  if (!pb) return true;
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export function defaultModel(catalog: Catalog): CatalogModel | undefined {
  const id = catalog.defaults["*"];
  return id ? catalog.models.find((m) => m.id === id) : undefined;
}

// Speaker recognition needs the "diarize" helper; this build's server runs none of the published
// ones (they are GGUF files), so the switches are shown off and disabled with the reason.
export function speakerRecognitionAvailable(catalog: Catalog): boolean {
  return catalog.helperModels.some((h) => h.id === "diarize");
}

export function helperModel(catalog: Catalog, id: "vad" | "diarize"): HelperModel {
  const helper = catalog.helperModels.find((h) => h.id === id);
  if (!helper) throw new Error(`The model catalog has no helper model "${id}"`);
  return helper;
}

export interface HttpFetch {
  (url: string, init: { method: string; signal: AbortSignal }): Promise<{ ok: boolean; json(): Promise<unknown> }>;
}

// The maker's copy; nothing when it cannot be had within 10 seconds or does not validate.
export async function fetchRemoteCatalog(
  contentServer: string,
  fetcher: HttpFetch,
  timeoutMs = 10_000,
): Promise<Catalog | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetcher(`${contentServer}/zavozaduzo/desktop/models/catalog.json`, {
      method: "GET",
      signal: controller.signal,
    });
    if (!res.ok) return null;
    return validateCatalog(await res.json());
  } catch (error) {
    console.warn("[models] using the bundled catalog:", error);
    return null;
  } finally {
    clearTimeout(timer);
  }
}
