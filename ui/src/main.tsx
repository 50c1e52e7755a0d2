// The loader: the CSP recorder first, then the application and its style sheet.
import "./app/cspRecorder";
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
