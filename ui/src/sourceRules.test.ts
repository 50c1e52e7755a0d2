// Rules of the source tree that the compiler does not see.
// Layers: core/ (the shared base) at the bottom, the feature folders above it and the frame
// (app/, roots/, main.tsx) on top. Imports point down only, and no two feature folders reach each
// other, directly or round a ring. Tests are leaves that nothing imports, so they may reach across
// layers to set up what they test.
// Names: the bridge is reached only through the typed tables of core/commands.ts, settings keys
// only through core/settings/keys.ts and page events only through core/pageEvents.ts.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, posix } from "node:path";
import { PageEvents } from "./core/pageEvents";
import { LEGACY_RECORDING_KEYS, MODELS_FOLDER_KEY, SettingKeys } from "./core/settings/keys";

const SRC = __dirname;
const CORE = "core";
const FRAME = new Set(["app", "roots", "main.tsx"]);

type Tree = Map<string, string>; // path below src/ (with "/") -> source text

const isTest = (path: string) => /\.test\.tsx?$/.test(path);
const top = (path: string) => path.split("/")[0];

// Relative import targets of one file, as paths below src/: static imports, re-exports,
// side-effect imports and dynamic imports.
const IMPORT =
  /(?:^|[^\w$.])(?:import|export)\s+(?:type\s+)?(?:[^"'`;]*?\s+from\s+)?["']([^"']+)["']|(?:^|[^\w$.])import\(\s*["']([^"']+)["']\s*\)/g;
export function importsOf(path: string, source: string): string[] {
  const out: string[] = [];
  for (const m of source.matchAll(IMPORT)) {
    const spec = (m[1] ?? m[2]).split("?")[0];
    if (!spec.startsWith(".")) continue;
    const target = posix.normalize(posix.join(posix.dirname(path), spec));
    if (!target.startsWith("..")) out.push(target);
  }
  return out;
}

// Folder rings among the features, each named once: "home -> queue -> home".
function rings(edges: Map<string, Set<string>>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const ring: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      ring.push(w);
    } while (w !== v);
    if (ring.length > 1) found.push(ring.sort());
  };
  for (const v of [...edges.keys()].sort()) if (!index.has(v)) visit(v);
  return found;
}

// Files that may reach the bridge itself, and the homes of the two name tables.
const BRIDGE_USERS = new Set(["core/commands.ts", "core/fakeBridge.ts"]);
const KEYS_HOME = "core/settings/keys.ts";
const EVENTS_HOME = "core/pageEvents.ts";

// Quoted literals of a source text ("…", '…' and `…` without substitutions).
function literals(source: string): string[] {
  return [...source.matchAll(/"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'|`([^`$\\]*)`/g)].map(
    (m) => m[1] ?? m[2] ?? m[3],
  );
}

export interface NameTables {
  settingKeys: string[];
  pageEvents: string[];
}

const TABLES: NameTables = {
  // A key spelt like a setting's name ("ai") is also how lists of names write that name.
  settingKeys: [...Object.values(SettingKeys), MODELS_FOLDER_KEY, ...LEGACY_RECORDING_KEYS].filter(
    (k) => !(k in SettingKeys),
  ),
  pageEvents: Object.values(PageEvents),
};

export function nameFaults(tree: Tree, tables: NameTables = TABLES): string[] {
  const faults: string[] = [];
  const keys = new Set(tables.settingKeys);
  const events = new Set(tables.pageEvents);
  for (const [path, source] of tree) {
    if (isTest(path)) continue;
    if (!BRIDGE_USERS.has(path) && importsOf(path, source).some((t) => t === "core/bridge")) {
      faults.push(`${path}: reaches the bridge itself; call through core/commands`);
    }
    for (const text of literals(source)) {
      if (path !== KEYS_HOME && keys.has(text))
        faults.push(`${path}: settings key "${text}" spelt out; use SettingKeys`);
      if (path !== EVENTS_HOME && events.has(text))
        faults.push(`${path}: page event "${text}" spelt out; use PageEvents`);
    }
  }
  return faults;
}

export function layerFaults(tree: Tree): string[] {
  const faults: string[] = [];
  const edges = new Map<string, Set<string>>();
  const why = new Map<string, string>();
  for (const [path, source] of tree) {
    if (isTest(path)) continue;
    const from = top(path);
    for (const target of importsOf(path, source)) {
      const to = top(target);
      if (to === from) continue;
      if (from === CORE) faults.push(`${path}: core imports ${target}`);
      else if (FRAME.has(from)) continue;
      else if (FRAME.has(to)) faults.push(`${path}: a feature imports the frame: ${target}`);
      else if (to !== CORE) {
        if (!edges.has(from)) edges.set(from, new Set());
        edges.get(from)!.add(to);
        if (!why.has(`${from}>${to}`)) why.set(`${from}>${to}`, path);
      }
    }
  }
  for (const ring of rings(edges)) {
    const inRing = new Set(ring);
    const links = ring.flatMap((a) =>
      [...(edges.get(a) ?? [])].filter((b) => inRing.has(b)).map((b) => `${why.get(`${a}>${b}`)} -> ${b}`),
    );
    faults.push(`feature folders import each other: ${ring.join(", ")} (${links.join("; ")})`);
  }
  return faults;
}

export function readTree(root: string = SRC): Tree {
  const tree: Tree = new Map();
  const walk = (dir: string, prefix: string) => {
    for (const name of readdirSync(dir).sort()) {
      const full = join(dir, name);
      const rel = prefix ? `${prefix}/${name}` : name;
      if (statSync(full).isDirectory()) walk(full, rel);
      else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) tree.set(rel, readFileSync(full, "utf8"));
    }
  };
  walk(root, "");
  return tree;
}

const tree = (files: Record<string, string>): Tree => new Map(Object.entries(files));

describe("import reading", () => {
  it.each([
    ['import { a } from "../core/x";', ["core/x"]],
    ['import type { A } from "../core/x";', ["core/x"]],
    ['import {\n  a,\n  b,\n} from "./y";', ["home/y"]],
    ['import "./app.css";', ["home/app.css"]],
    ['export { a } from "../queue/q";', ["queue/q"]],
    ['export * from "../queue/q";', ["queue/q"]],
    ['const R = lazy(() => import("../roots/MainRoot"));', ["roots/MainRoot"]],
    ['import url from "../core/font.woff2?url";', ["core/font.woff2"]],
    ['import { createRoot } from "react-dom/client";', []],
    ['export const A = "./not-an-import";', []],
    ['const s = "x"; export { s };', []],
  ])("%s", (source, targets) => {
    expect(importsOf("home/file.ts", source)).toEqual(targets);
  });
});

describe("layer rules", () => {
  it.each<[string, Record<string, string>, RegExp[]]>([
    [
      "core importing a feature",
      { "core/a.ts": 'import { q } from "../queue/q";', "queue/q.ts": "" },
      [/^core\/a\.ts: core imports queue\/q$/],
    ],
    ["core importing the frame", { "core/a.ts": 'import { m } from "../app/MainApp";' }, [/core imports app\/MainApp/]],
    [
      "a feature importing app/",
      { "models/p.tsx": 'import { x } from "../app/errors/ErrorDialog";' },
      [/^models\/p\.tsx: a feature imports the frame/],
    ],
    [
      "a feature importing roots/",
      { "home/p.tsx": 'import R from "../roots/Root";' },
      [/a feature imports the frame: roots\/Root/],
    ],
    [
      "two features importing each other",
      { "home/h.ts": 'import { q } from "../queue/q";', "queue/q.ts": 'import { h } from "../home/h";' },
      [/^feature folders import each other: home, queue \(home\/h\.ts -> queue; queue\/q\.ts -> home\)$/],
    ],
    [
      "a ring of three",
      {
        "a/x.ts": 'import "../b/y";',
        "b/y.ts": 'export * from "../c/z";',
        "c/z.ts": 'const l = () => import("../a/x");',
      },
      [/^feature folders import each other: a, b, c /],
    ],
    [
      "features in a line over core, the frame over all",
      {
        "core/t.ts": 'import { u } from "./i18n/u";',
        "core/i18n/u.ts": "",
        "transcript/p.tsx": 'import { e } from "../export/e";\nimport { t } from "../core/t";',
        "export/e.ts": 'import { t } from "../core/t";',
        "app/MainApp.tsx": 'import { p } from "../transcript/p";\nimport { t } from "../core/t";',
        "roots/Root.tsx": 'import { M } from "../app/MainApp";',
      },
      [],
    ],
    ["a test reaching across layers", { "core/i18n/t.test.ts": 'import { F } from "../../export/formats";' }, []],
  ])("%s", (_, files, expected) => {
    const faults = layerFaults(tree(files));
    expect(faults).toHaveLength(expected.length);
    expected.forEach((re, i) => expect(faults[i]).toMatch(re));
  });

  it("hold for the source tree", () => {
    const src = readTree();
    // A scan that found nothing would pass for any tree.
    expect(src.has("core/bridge.ts") && src.has("app/MainApp.tsx")).toBe(true);
    expect(layerFaults(src)).toEqual([]);
  });
});

describe("name rules", () => {
  const tables: NameTables = { settingKeys: ["model.path", "models_folder"], pageEvents: ["dividavido:open-settings"] };
  it.each<[string, Record<string, string>, RegExp[]]>([
    [
      "a settings key spelt out",
      { "queue/q.ts": 'const p = s.getSetting("model.path");' },
      [/^queue\/q\.ts: settings key "model\.path" spelt out/],
    ],
    [
      "a key in single quotes and in a template",
      { "home/h.ts": "get('models_folder'); get(`model.path`);" },
      [/"models_folder"/, /"model\.path"/],
    ],
    [
      "a page event spelt out",
      { "transcript/p.tsx": 'window.addEventListener("dividavido:open-settings", f);' },
      [/page event "dividavido:open-settings"/],
    ],
    [
      "the bridge reached directly",
      { "models/m.ts": 'import { currentBridge } from "../core/bridge";' },
      [/^models\/m\.ts: reaches the bridge itself/],
    ],
    [
      "names through their tables",
      {
        "core/settings/keys.ts": 'export const SettingKeys = { modelPath: "model.path" };',
        "core/pageEvents.ts": 'export const PageEvents = { openSettings: "dividavido:open-settings" };',
        "core/commands.ts": 'import { currentBridge } from "./bridge";',
        "queue/q.ts": 's.getSetting(SettingKeys.modelPath); const other = "model.pathway";',
      },
      [],
    ],
    [
      "tests may spell names out",
      { "queue/q.test.ts": 'bridge.handle("plugin:store|get", () => ["model.path"]);' },
      [],
    ],
  ])("%s", (_, files, expected) => {
    const faults = nameFaults(tree(files), tables);
    expect(faults).toHaveLength(expected.length);
    expected.forEach((re, i) => expect(faults[i]).toMatch(re));
  });

  it("hold for the source tree", () => {
    expect(TABLES.settingKeys).toContain("model.path");
    expect(TABLES.pageEvents).toContain("dividavido:player-seek");
    expect(nameFaults(readTree())).toEqual([]);
  });
});
