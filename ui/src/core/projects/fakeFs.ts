// An in-memory file tree behind the fake bridge's "plugin:fs|..." commands, for tests. `failNext`
// makes the next call of a command fail once, for the faults a real disk cannot show on cue.
import type { FakeBridge } from "../fakeBridge";

type Node = { kind: "file"; content: string } | { kind: "dir" };

export interface FakeFs {
  nodes: Map<string, Node>;
  file(path: string, content?: string): void;
  dir(path: string): void;
  read(path: string): string | undefined;
  list(): string[];
  failNext(command: string, when?: (args: Record<string, unknown>) => boolean): void;
}

const parent = (p: string) => p.slice(0, Math.max(1, p.lastIndexOf("/")));

export function installFakeFs(bridge: FakeBridge): FakeFs {
  const nodes = new Map<string, Node>([["/", { kind: "dir" }]]);
  const failures: { command: string; when?: (a: Record<string, unknown>) => boolean }[] = [];
  const ensureDirs = (p: string) => {
    const parts = p.split("/").filter(Boolean);
    let cur = "";
    for (const part of parts) {
      cur += "/" + part;
      if (!nodes.has(cur)) nodes.set(cur, { kind: "dir" });
    }
  };
  const fs: FakeFs = {
    nodes,
    file(path, content = "") {
      ensureDirs(parent(path));
      nodes.set(path, { kind: "file", content });
    },
    dir(path) {
      ensureDirs(path);
    },
    read(path) {
      const n = nodes.get(path);
      return n?.kind === "file" ? n.content : undefined;
    },
    list() {
      return [...nodes.keys()].sort();
    },
    failNext(command, when) {
      failures.push({ command, when });
    },
  };
  const handle = (command: string, body: (a: Record<string, unknown>) => unknown) =>
    bridge.handle(`plugin:fs|${command}`, async (args) => {
      const i = failures.findIndex((f) => f.command === command && (!f.when || f.when(args)));
      if (i >= 0) {
        failures.splice(i, 1);
        throw `injected ${command} failure`;
      }
      return body(args);
    });
  const children = (p: string) => [...nodes.keys()].filter((k) => k !== p && parent(k) === p);
  const recursive = (a: Record<string, unknown>) =>
    a.recursive === true || (a.options as { recursive?: boolean } | undefined)?.recursive === true;
  handle("exists", (a) => nodes.has(a.path as string));
  handle("mkdir", (a) => {
    const p = a.path as string;
    if (recursive(a)) return void ensureDirs(p);
    if (nodes.has(p)) throw `File exists: ${p}`;
    if (nodes.get(parent(p))?.kind !== "dir") throw `No such file or directory: ${p}`;
    nodes.set(p, { kind: "dir" });
  });
  handle("read_dir", (a) => {
    const p = a.path as string;
    if (nodes.get(p)?.kind !== "dir") throw `No such file or directory: ${p}`;
    return children(p).map((c) => ({
      name: c.slice(c.lastIndexOf("/") + 1),
      isDirectory: nodes.get(c)!.kind === "dir",
      isFile: nodes.get(c)!.kind === "file",
      isSymlink: false,
    }));
  });
  handle("read_text_file", (a) => {
    const n = nodes.get(a.path as string);
    if (n?.kind !== "file") throw `No such file or directory: ${a.path}`;
    return n.content;
  });
  handle("write_text_file", (a) => {
    const p = a.path as string;
    if (nodes.get(parent(p))?.kind !== "dir") throw `No such file or directory: ${p}`;
    nodes.set(p, { kind: "file", content: a.contents as string });
  });
  handle("write_text_file_atomically", (a) => {
    const p = a.path as string;
    if (nodes.get(parent(p))?.kind !== "dir")
      throw `could not create a temporary file for ${p}: No such file or directory`;
    if (nodes.get(p)?.kind === "dir") throw `failed to write ${p}: the path is a folder`;
    nodes.set(p, { kind: "file", content: a.contents as string });
  });
  handle("copy_file", (a) => {
    const from = nodes.get(a.fromPath as string);
    if (from?.kind !== "file") throw `No such file or directory: ${a.fromPath}`;
    nodes.set(a.toPath as string, { ...from });
  });
  handle("rename", (a) => {
    const from = a.oldPath as string;
    const to = a.newPath as string;
    if (!nodes.has(from)) throw `No such file or directory: ${from}`;
    for (const k of [...nodes.keys()]) {
      if (k === from || k.startsWith(from + "/")) {
        const n = nodes.get(k)!;
        nodes.delete(k);
        nodes.set(to + k.slice(from.length), n);
      }
    }
  });
  handle("remove", (a) => {
    const p = a.path as string;
    if (!nodes.has(p)) throw `No such file or directory: ${p}`;
    if (nodes.get(p)!.kind === "dir" && children(p).length > 0 && !recursive(a)) throw `Directory not empty: ${p}`;
    for (const k of [...nodes.keys()]) if (k === p || k.startsWith(p + "/")) nodes.delete(k);
  });
  return fs;
}
