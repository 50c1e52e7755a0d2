// The verdict on "dividavido://download?url=" links: a catalogue model, an unverified file on one
// of the two known hosts, or refused.
import type { CatalogModel } from "./catalog";

export type Verdict =
  | { kind: "catalog"; url: string; model: CatalogModel }
  | { kind: "unverified"; url: string }
  | { kind: "refused"; reason: "invalid" | "insecure" | "host"; url: string | null };

export function isDownloadLink(link: string): boolean {
  const s = link.trim().toLowerCase();
  return s.startsWith("dividavido://download/?") || s.startsWith("dividavido://download?");
}

// The model URL: everything after "url=" (at the start of the query or after "&") to the end.
export function modelUrlFromLink(link: string): string | null {
  const q = link.indexOf("?");
  if (q < 0) return null;
  const query = link.slice(q + 1);
  let start: number;
  if (query.startsWith("url=")) {
    start = "url=".length;
  } else {
    const at = query.indexOf("&url=");
    if (at < 0) return null;
    start = at + "&url=".length;
  }
  let value = query.slice(start).trim();
  if (/^https?%3a/i.test(value)) {
    try {
      value = decodeURIComponent(value);
    } catch {
      return null;
    }
  }
  return value === "" ? null : value;
}

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

function sameFile(a: URL, b: string): boolean {
  const u = parse(b);
  return !!u && u.hostname === a.hostname && u.pathname === a.pathname;
}

export function linkVerdict(url: string | null, models: CatalogModel[], allowedHosts: string[]): Verdict {
  const u = url === null ? null : parse(url);
  if (url === null || !u) return { kind: "refused", reason: "invalid", url };
  if (u.protocol !== "https:") return { kind: "refused", reason: "insecure", url };
  if (u.username !== "" || u.password !== "" || u.port !== "") return { kind: "refused", reason: "host", url };
  const model = models.find((m) => sameFile(u, m.url) || m.mirrors.some((mirror) => sameFile(u, mirror)));
  if (model) return { kind: "catalog", url, model };
  if (allowedHosts.map((h) => h.toLowerCase().replace(/:\d+$/, "")).includes(u.hostname))
    return { kind: "unverified", url };
  return { kind: "refused", reason: "host", url };
}

// Against the compiled-in models first; an unverified link is checked again against the models
// that only the remote catalogue knows.
export async function resolveLinkVerdict(
  link: string,
  bundled: CatalogModel[],
  allowedHosts: string[],
  fetchRemoteModels: () => Promise<CatalogModel[] | null>,
): Promise<Verdict> {
  const url = modelUrlFromLink(link);
  const first = linkVerdict(url, bundled, allowedHosts);
  if (first.kind !== "unverified") return first;
  const remote = await fetchRemoteModels();
  if (!remote) return first;
  const known = new Set(bundled.map((m) => m.id));
  const fresh = remote.filter((m) => !known.has(m.id));
  return fresh.length > 0 ? linkVerdict(url, fresh, allowedHosts) : first;
}
