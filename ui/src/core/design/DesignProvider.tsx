// The theme around a window's root: Mantine with its styles, the colour scheme given by the
// caller (resolved from the theme setting and the system) and the text direction of the language.
import "@mantine/core/styles.css";
import "./design.css";
import { DirectionProvider, MantineProvider, useDirection, type MantineColorSchemeManager } from "@mantine/core";
import { useEffect, useMemo, type ReactNode } from "react";
import { appTheme } from "./theme";

export type Scheme = "light" | "dark";
export type Direction = "ltr" | "rtl";

// The scheme is ours to decide; Mantine must neither store it nor read it back from local storage.
function fixedScheme(scheme: Scheme): MantineColorSchemeManager {
  return { get: () => scheme, set: () => {}, subscribe: () => {}, unsubscribe: () => {}, clear: () => {} };
}

function DirectionSync({ dir }: { dir: Direction }) {
  const { dir: current, setDirection } = useDirection();
  useEffect(() => {
    if (current !== dir) setDirection(dir);
  }, [dir, current, setDirection]);
  return null;
}

let defaultEnv: "default" | "test" = "default";
// Component tests render every window's provider without transitions or portals.
export function setDesignEnvForTests(env: "default" | "test"): void {
  defaultEnv = env;
}

export interface DesignProviderProps {
  scheme: Scheme;
  dir: Direction;
  children: ReactNode;
  // "test" turns transitions and portals off for the component tests.
  env?: "default" | "test";
}

export function DesignProvider({ scheme, dir, children, env }: DesignProviderProps) {
  const manager = useMemo(() => fixedScheme(scheme), [scheme]);
  return (
    <DirectionProvider initialDirection={dir} detectDirection={false}>
      <DirectionSync dir={dir} />
      <MantineProvider theme={appTheme} forceColorScheme={scheme} colorSchemeManager={manager} env={env ?? defaultEnv}>
        {children}
      </MantineProvider>
    </DirectionProvider>
  );
}
