// Until the page-wide design provider is in place, the dialog brings its own.
import "@mantine/core/styles.css";
import { MantineProvider, MantineThemeContext } from "@mantine/core";
import { useContext, type ReactNode } from "react";
import { usePreference } from "./PreferenceProvider";

export function MantineFallback({ children }: { children: ReactNode }) {
  const theme = useContext(MantineThemeContext);
  const preference = usePreference();
  if (theme) return <>{children}</>;
  return <MantineProvider forceColorScheme={preference.resolvedTheme}>{children}</MantineProvider>;
}
