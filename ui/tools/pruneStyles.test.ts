// @vitest-environment node
import { hashedClasses, pruneStyles } from "./pruneStyles";

const squash = (css: string) => css.replace(/\s+/g, " ").trim();

describe("hashedClasses", () => {
  it("finds the hashed classes a script names, of seven and eight digits, and nothing longer", () => {
    const code = `const c={root:"m_77c9d27d",inner:"m_80f1301"};x="m_77c9d27dff";y="m_zzzzzzzz";z="${"m_1234567"}-x"`;
    expect([...hashedClasses(code)].sort()).toEqual(["m_77c9d27d", "m_80f1301"]);
  });
});

describe("pruneStyles", () => {
  const used = new Set(["m_aaaaaaaa", "m_bbbbbbb"]);
  it.each([
    ["a rule of an unused component goes", ".m_cccccccc{color:red}", ""],
    ["a rule of a used one stays", ".m_aaaaaaaa{color:red}", ".m_aaaaaaaa{color:red}"],
    ["a seven-digit class is told from an eight-digit one", ".m_bbbbbbb{a:1}.m_bbbbbbbb{a:2}", ".m_bbbbbbb{a:1}"],
    [
      "only the selectors naming unused classes leave a list",
      ".m_aaaaaaaa, .m_cccccccc:hover{color:red}",
      ".m_aaaaaaaa{color:red}",
    ],
    ["a selector needs every class it names", ".m_aaaaaaaa .m_cccccccc{color:red}", ""],
    ["but not those it excludes", ".m_aaaaaaaa:not(.m_cccccccc){color:red}", ".m_aaaaaaaa:not(.m_cccccccc){color:red}"],
    [
      "rules without hashed classes stay: variables, elements, the app's own",
      ":root{--x:1} body{margin:0} .row{gap:4px} [data-mantine-color-scheme=dark]{--y:2}",
      ":root{--x:1} body{margin:0} .row{gap:4px} [data-mantine-color-scheme=dark]{--y:2}",
    ],
    [
      "a media block left empty goes, and a layer holding only it",
      "@layer mantine{@media (min-width:1px){.m_cccccccc{a:1}}}.m_aaaaaaaa{a:1}",
      ".m_aaaaaaaa{a:1}",
    ],
    [
      "a media block with a used rule stays",
      "@media (min-width:1px){.m_cccccccc{a:1}.m_aaaaaaaa{a:2}}",
      "@media (min-width:1px){.m_aaaaaaaa{a:2}}",
    ],
    [
      "keyframes stay",
      "@keyframes m_spin{from{opacity:0}to{opacity:1}}",
      "@keyframes m_spin{from{opacity:0}to{opacity:1}}",
    ],
  ])("%s", (_name, css, expected) => {
    expect(squash(pruneStyles(css, used))).toBe(squash(expected));
  });
});
