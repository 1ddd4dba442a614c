// Component tests: jsdom, the interface's own JSX transform, and the mock bridge in place of the
// shell's. The browser tests (*.e2e.test.mjs) and the output check's tests run under node --test.
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["tests/components/**/*.test.{js,jsx}"],
    setupFiles: ["tests/components/setup.js"],
    // Generous bounds: a loaded machine must not fail a test; fake timers keep the tests exact.
    testTimeout: 60000,
    hookTimeout: 60000,
    // Few workers: each starts its own jsdom, and Vitest gives a worker a fixed minute to start,
    // which a machine busy with other builds did not grant a worker per core.
    maxWorkers: 2,
  },
});
