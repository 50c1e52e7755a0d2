import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./roots/Root";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root search={window.location.search} />
  </StrictMode>,
);
