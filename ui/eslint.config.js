// Lint rules for the front end: the faults ESLint, typescript-eslint and the rules of hooks find.
// Layout is Prettier's. The React Compiler's rules stay off: the build has no compiler, and their
// findings here are advice on render cost, not faults.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      // A missing dependency is a stale value at run time; a deliberate one says so where it stands.
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore names a value left out on purpose (a rest split, a placeholder argument).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
  {
    files: ["**/*.cjs"],
    languageOptions: { sourceType: "commonjs", globals: { module: "writable", require: "readonly" } },
  },
);
