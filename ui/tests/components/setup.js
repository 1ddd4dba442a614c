// Every component test starts with a fresh mock bridge, fake timers and no platform mark, and
// leaves nothing rendered behind.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

// jsdom lays nothing out, so it has no sizes to observe; the browser tests check where things
// land.
globalThis.ResizeObserver ??= class {
  observe() {}
  disconnect() {}
};

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.pellaro;
  delete document.documentElement.dataset.platform;
});
