import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import SessionRoot from "./components/SessionRoot.jsx";
import VersionGate from "./components/VersionGate.jsx";
import { installInputGuards } from "./inputGuards.js";
import "./styles.css";

installInputGuards();

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <VersionGate>
      <SessionRoot />
    </VersionGate>
  </StrictMode>,
);
