import { describe, expect, it } from "vitest";
import { validateCatalog, type CatalogModel } from "./catalog";
import { isDownloadLink, linkVerdict, modelUrlFromLink, resolveLinkVerdict } from "./linkVerdict";

const SHA = "ab".repeat(32);
const HOSTS = ["hub.test", "code.test"];

function model(id: string, url: string, extra: Record<string, unknown> = {}): CatalogModel {
  return validateCatalog({
    models: [
      {
        id,
        name: `Model ${id}`,
        url,
        languages: ["*"],
        publisher: { name: "P" },
        description: { "en-US": "d" },
        ...extra,
      },
    ],
  })!.models[0];
}

const bundled = [
  model("tiny", "https://hub.test/org/tiny/resolve/main/ggml-tiny.bin"),
  model("turbo", "https://hub.test/org/turbo/resolve/main/ggml-turbo.bin", {
    sha256: SHA,
    mirrors: ["https://code.test/rel/download/v1/ggml-turbo.bin"],
  }),
];

describe("download links", () => {
  it.each([
    ["dividavido://download?url=https://x", true],
    ["  DIVIDAVIDO://Download/?url=x ", true],
    ["dividavido://downloads?url=x", false],
    ["dividavido://open?url=x", false],
  ])("%s is a download link: %s", (link, yes) => {
    expect(isDownloadLink(link)).toBe(yes);
  });

  it.each([
    ["dividavido://download?url=https://hub.test/a.bin", "https://hub.test/a.bin"],
    ["dividavido://download?x=1&url=https://hub.test/a.bin?b=1&c=2", "https://hub.test/a.bin?b=1&c=2"],
    ["dividavido://download?url=https%3A%2F%2Fhub.test%2Fa.bin", "https://hub.test/a.bin"],
    ["dividavido://download?url=HTTP%3a%2F%2Fhub.test%2Fa.bin", "HTTP://hub.test/a.bin"],
    ["dividavido://download?url=https%3A%2F%E0%A4%A", null],
    ["dividavido://download?xurl=https://hub.test/a.bin", null],
    ["dividavido://download?url=   ", null],
    ["dividavido://download", null],
  ])("model URL of %s", (link, url) => {
    expect(modelUrlFromLink(link)).toBe(url);
  });
});

describe("link verdict", () => {
  it.each([
    ["no URL", null, "refused", "invalid"],
    ["not a URL", "hub.test/a.bin", "refused", "invalid"],
    ["http", "http://hub.test/org/tiny/resolve/main/ggml-tiny.bin", "refused", "insecure"],
    ["user name", "https://me@hub.test/org/tiny/resolve/main/ggml-tiny.bin", "refused", "host"],
    ["port", "https://hub.test:8443/org/tiny/resolve/main/ggml-tiny.bin", "refused", "host"],
    ["catalogue URL", "https://hub.test/org/tiny/resolve/main/ggml-tiny.bin", "catalog", "tiny"],
    [
      "catalogue URL with another query",
      "https://HUB.test/org/tiny/resolve/main/ggml-tiny.bin?download=true#x",
      "catalog",
      "tiny",
    ],
    ["a mirror", "https://code.test/rel/download/v1/ggml-turbo.bin", "catalog", "turbo"],
    ["unknown file on the hub", "https://hub.test/someone/else/resolve/main/m.bin", "unverified", ""],
    ["unknown file on the code host", "https://code.test/someone/m.gguf", "unverified", ""],
    ["the same file on another host", "https://evil.test/org/tiny/resolve/main/ggml-tiny.bin", "refused", "host"],
  ])("%s", (_why, url, kind, detail) => {
    const v = linkVerdict(url, bundled, HOSTS);
    expect(v.kind).toBe(kind);
    if (v.kind === "refused") expect(v.reason).toBe(detail);
    if (v.kind === "catalog") expect(v.model.id).toBe(detail);
  });

  it("decodes a percent-encoded http link and refuses it as insecure", () => {
    const url = modelUrlFromLink(
      "dividavido://download?url=http%3A%2F%2Fhub.test%2Forg%2Ftiny%2Fresolve%2Fmain%2Fggml-tiny.bin",
    );
    expect(linkVerdict(url, bundled, HOSTS)).toMatchObject({ kind: "refused", reason: "insecure" });
  });

  it.each([
    ["remote knows a new model", [model("fresh", "https://hub.test/new/m.bin")], "catalog", 1],
    ["remote only repeats bundled ids", [model("tiny", "https://hub.test/new/m.bin")], "unverified", 1],
    ["remote unavailable", null, "unverified", 1],
  ])("unverified links consult the remote catalogue: %s", async (_why, remote, kind, fetches) => {
    let calls = 0;
    const v = await resolveLinkVerdict(
      "dividavido://download?url=https://hub.test/new/m.bin",
      bundled,
      HOSTS,
      async () => {
        calls++;
        return remote;
      },
    );
    expect(v.kind).toBe(kind);
    expect(calls).toBe(fetches);
  });

  it("does not fetch the remote catalogue for other verdicts", async () => {
    let calls = 0;
    const fetchRemote = async () => {
      calls++;
      return [];
    };
    await resolveLinkVerdict(
      "dividavido://download?url=https://hub.test/org/tiny/resolve/main/ggml-tiny.bin",
      bundled,
      HOSTS,
      fetchRemote,
    );
    await resolveLinkVerdict("dividavido://download?url=https://evil.test/m.bin", bundled, HOSTS, fetchRemote);
    expect(calls).toBe(0);
  });
});
