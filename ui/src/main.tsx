// The loader: the CSP recorder first, then the application and its style sheet.
import "./app/cspRecorder";
// Mantine's sheet heads the entry's styles, whatever module imports it first: ours override it at
// equal specificity only when they come after it.
import "@mantine/core/styles.css";
import "./core/design/design.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { startWindow } from "./app/startup";
import { Root, windowKind } from "./roots/Root";

void startWindow(windowKind(window.location.search)).finally(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Root search={window.location.search} />
    </StrictMode>,
  ),
);
