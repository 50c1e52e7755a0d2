// The one theme of all three windows: palette, spacing, radius, type scale and fonts.
import { createTheme, type MantineColorsTuple } from "@mantine/core";

// The accent: the green of the application mark; shade 7 keeps 4.5:1 with white text.
const accent: MantineColorsTuple = [
  "#e9f6f0",
  "#d3ebe0",
  "#a6d6c0",
  "#76c09e",
  "#50ad82",
  "#3d9e73",
  "#36916a",
  "#2f7e5c",
  "#276a4e",
  "#1d5540",
];

// Neutral greys for the dark scheme: Mantine's "dark" shades, a touch cooler.
const dark: MantineColorsTuple = [
  "#c9c9cf",
  "#b4b4bb",
  "#909099",
  "#6b6b74",
  "#45454d",
  "#34343a",
  "#26262b",
  "#1c1c20",
  "#151518",
  "#0f0f11",
];

export const appTheme = createTheme({
  primaryColor: "accent",
  primaryShade: { light: 7, dark: 6 },
  colors: { accent, dark },
  // The body font comes from a variable that switches to Noto Kufi Arabic in right-to-left pages.
  fontFamily: "var(--dz-ui-font)",
  fontFamilyMonospace: 'ui-monospace, "DejaVu Sans Mono", monospace',
  headings: { fontFamily: "var(--dz-ui-font)", fontWeight: "600" },
  defaultRadius: "md",
  radius: { xs: "4px", sm: "6px", md: "8px", lg: "12px", xl: "16px" },
  spacing: { xs: "6px", sm: "10px", md: "14px", lg: "20px", xl: "28px" },
  fontSizes: { xs: "12px", sm: "13px", md: "14px", lg: "16px", xl: "20px" },
  lineHeights: { xs: "1.4", sm: "1.45", md: "1.5", lg: "1.55", xl: "1.6" },
  cursorType: "pointer",
  focusRing: "auto",
  components: {
    Tooltip: { defaultProps: { withArrow: true, openDelay: 300 } },
    Modal: { defaultProps: { centered: true, radius: "lg" } },
    Button: { defaultProps: { size: "sm" } },
    ActionIcon: { defaultProps: { variant: "subtle", color: "gray", size: "lg" } },
  },
});
