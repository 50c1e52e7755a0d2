// Mantine's stylesheet holds every component's rules, a third of them for components the app
// never imports, and the page parses and matches against all of them at every start. Its rules
// name their component by hashed classes (m_…) that the component's script holds as text, so a
// rule whose classes no script of the build holds cannot match anything.
import postcss from "postcss";
import type { Plugin } from "vite";

const HASHED_CLASS = /\bm_[0-9a-f]{6,8}(?![\w-])/g;

export function hashedClasses(code: string): Set<string> {
  return new Set(code.match(HASHED_CLASS) ?? []);
}

// The stylesheet without the rules and selectors that name a hashed class outside `used`.
export function pruneStyles(css: string, used: ReadonlySet<string>): string {
  const root = postcss.parse(css);
  root.walkRules((rule) => {
    // A keyframe's steps are not selectors.
    if (rule.parent?.type === "atrule" && /keyframes$/i.test((rule.parent as postcss.AtRule).name)) return;
    // A class the selector only excludes (`:not(.m_…)`) needs no script to match.
    const needed = (s: string) => s.replace(/:not\([^()]*\)/g, "").match(HASHED_CLASS) ?? [];
    const kept = rule.selectors.filter((s) => needed(s).every((c) => used.has(c)));
    if (kept.length === 0) rule.remove();
    else if (kept.length < rule.selectors.length) rule.selectors = kept;
  });
  // Media and layer blocks left empty; innermost first, so a block holding only empty ones goes too.
  const empties: postcss.AtRule[] = [];
  root.walkAtRules((a) => {
    if (a.nodes) empties.push(a);
  });
  for (const a of empties.reverse()) if (a.nodes?.length === 0) a.remove();
  return root.toString();
}

// After the build: every stylesheet of the bundle without the rules no script of it can use.
export function pruneUnusedStyles(): Plugin {
  return {
    name: "dz-prune-styles",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const used = new Set<string>();
      for (const file of Object.values(bundle))
        if (file.type === "chunk") for (const c of hashedClasses(file.code)) used.add(c);
      for (const file of Object.values(bundle))
        if (file.type === "asset" && file.fileName.endsWith(".css"))
          file.source = pruneStyles(
            typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source),
            used,
          );
    },
  };
}
