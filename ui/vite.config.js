import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build is embedded into the launcher as exactly four files (page, script, stylesheet, logo):
// nothing may be inlined into the page, split into further chunks or left beside them.
export default defineConfig({
  plugins: [react()],
  base: "/",
  // Development builds of the launcher load the interface from here instead of the embedded files.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
    copyPublicDir: false,
    reportCompressedSize: false,
  },
});
