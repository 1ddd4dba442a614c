import { act, render } from "@testing-library/react";
import { StrictMode } from "react";
import { vi } from "vitest";
import { installMockBridge } from "../mock-bridge.js";

/** Installs a fresh mock bridge on the window with these answers. */
export function mockBridge(answers = {}) {
  return installMockBridge(window, answers);
}

/** Renders in strict mode, as the page does, and lets the first answers arrive. */
export async function show(element) {
  const view = render(<StrictMode>{element}</StrictMode>);
  await settle();
  return view;
}

/** Lets pending answers arrive and runs the timers due within `ms` milliseconds. */
export async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

/** Runs `change` (answering a held call, emitting an event) and lets its effects settle. */
export async function step(change) {
  await act(async () => {
    change();
  });
  await settle();
}

export const PROFILE = {
  account_id: 7,
  username: "ada",
  email: null,
  profile_picture_url: null,
  preferred_language: null,
};
