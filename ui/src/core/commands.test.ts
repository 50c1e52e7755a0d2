// The command table against the backend, and the faults that its types keep out.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { emit, invoke, invokePlugin, listen } from "./commands";

const ROOT = join(__dirname, "..", "..", "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.(cpp|hpp)$/.test(name) ? [full] : [];
  });
}

// Names registered with `table.sync("name", ...)`, `table.async("name", ...)` or
// `cmd::prepared(table, "name", ...)`, comments left out.
export function registeredCommands(cpp: string): string[] {
  const code = cpp.replace(/\/\/[^\n]*/g, "");
  return [...code.matchAll(/\b(?:table\s*\.\s*a?sync\s*\(|prepared\s*\(\s*table\s*,)\s*"([A-Za-z0-9_]+)"/g)].map(
    (m) => m[1],
  );
}

function tableCommands(): string[] {
  const text = readFileSync(join(__dirname, "commands.ts"), "utf8");
  const body = text.match(/export interface Commands \{([\s\S]*?)\n\}/)?.[1] ?? "";
  return [...body.matchAll(/^\s+(\w+): Spec</gm)].map((m) => m[1]);
}

describe("command table", () => {
  it.each([
    ['table.sync("get_argv", f);', ["get_argv"]],
    ['table.async(\n      "load_model", [](cmd::App& app) {});', ["load_model"]],
    ['// table.sync("name", ...)\ntable.sync("is_online", f);', ["is_online"]],
    ['cmd::prepared(table, "start_record", f);', ["start_record"]],
    ['app.add_plugin_command("os", "arch", f);', []],
  ])("reads the registrations of %j", (cpp, names) => {
    expect(registeredCommands(cpp)).toEqual(names);
  });

  it("names every command the backend registers", () => {
    const table = new Set(tableCommands());
    const backend = sources(join(ROOT, "src")).flatMap((f) => registeredCommands(readFileSync(f, "utf8")));
    // A scan that found nothing would pass for any backend.
    expect(table.has("zavozaduzo") && backend.includes("zavozaduzo")).toBe(true);
    expect(backend.filter((name) => !table.has(name))).toEqual([]);
  });
});

// Compiled by the test command's type check, never run: each marked line is a fault that the
// tables must refuse, so a loosened signature fails the type check as an unused expectation.
export function refusedAtCompileTime(): void {
  // @ts-expect-error a command the backend does not have
  void invoke("get_argvs");
  // @ts-expect-error a required argument left out
  void invoke("load_model", { modelPath: "/m.bin" });
  // @ts-expect-error arguments for a command that takes none
  void invoke("get_argv", { all: true });
  // @ts-expect-error an argument of the wrong type
  void invoke("open_path", { path: 3 });
  // @ts-expect-error a plugin command outside the table
  void invokePlugin("fs", "chmod", { path: "/" });
  // @ts-expect-error a plugin that does not exist
  void invokePlugin("shell", "execute", {});
  // @ts-expect-error an event outside the table
  void listen("zavozaduzo_progres", () => {});
  // @ts-expect-error a payload for an event that carries none
  void emit("abort_download", 1);
  // @ts-expect-error an event's payload left out
  void emit("abort_zavozaduzo");
  // @ts-expect-error the models folder is answered as text
  const folder: Promise<number> = invoke("get_models_folder");
  void folder;
  // Optional arguments may be left out; answers carry the table's type.
  const online: Promise<boolean> = invoke("is_online");
  const entries: Promise<[string, unknown][]> = invokePlugin("store", "entries", { path: "app_config.json" });
  void listen("new_segment", (e) => void e.payload.text.trim());
  void [online, entries];
}
