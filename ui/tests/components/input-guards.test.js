import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installInputGuards } from "../../src/inputGuards.js";

let uninstall;
let field;
let reached;

beforeEach(() => {
  uninstall = installInputGuards(window);
  field = document.createElement("input");
  document.body.append(field);
  reached = [];
  for (const type of ["keydown", "contextmenu", "wheel"]) field.addEventListener(type, () => reached.push(type));
});

afterEach(() => {
  uninstall();
  field.remove();
});

function press(init) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  field.dispatchEvent(event);
  return { prevented: event.defaultPrevented, reached: reached.includes("keydown") };
}

describe("key presses", () => {
  const blocked = [
    ["F5", { key: "F5" }],
    ["F12", { key: "F12" }],
    ["the browser back key", { key: "BrowserBack" }],
    ["Alt+Left", { key: "ArrowLeft", altKey: true }],
    ["Command+R", { key: "r", metaKey: true }],
    ["Control+P", { key: "p", ctrlKey: true }],
    ["Command+= (zoom in)", { key: "=", metaKey: true }],
    ["Command+0 (zoom reset)", { key: "0", metaKey: true }],
    ["Command+Option+I by its physical key", { key: "ˆ", code: "KeyI", metaKey: true, altKey: true }],
    ["Control+Shift+I", { key: "I", code: "KeyI", ctrlKey: true, shiftKey: true }],
    ["Command+Shift+Delete", { key: "Delete", metaKey: true, shiftKey: true }],
  ];
  const passing = [
    ["Command+C", { key: "c", metaKey: true }],
    ["Command+V", { key: "v", metaKey: true }],
    ["Command+A", { key: "a", metaKey: true }],
    ["Command+Z", { key: "z", metaKey: true }],
    ["Command+Q", { key: "q", metaKey: true }],
    ["Command+W", { key: "w", metaKey: true }],
    ["Command+M", { key: "m", metaKey: true }],
    ["Command+Shift+= (Shift decides alone)", { key: "=", metaKey: true, shiftKey: true }],
    ["Command+Option+P", { key: "π", code: "KeyP", metaKey: true, altKey: true }],
    ["a plain letter", { key: "r" }],
    ["Alt+Up", { key: "ArrowUp", altKey: true }],
  ];

  test.each(blocked)("%s is swallowed before any element sees it", (_, init) => {
    expect(press(init)).toEqual({ prevented: true, reached: false });
  });

  test.each(passing)("%s passes unchanged", (_, init) => {
    expect(press(init)).toEqual({ prevented: false, reached: true });
  });
});

test("the browser's context menu never opens, but the page still sees the click", () => {
  const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  field.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(true);
  expect(reached).toContain("contextmenu");
});

test.each([
  ["with Control", { ctrlKey: true }, true],
  ["with Command", { metaKey: true }, true],
  ["alone", {}, false],
])("the wheel %s zooms nothing only when a modifier is held", (_, init, prevented) => {
  const event = new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: 10, ...init });
  field.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(prevented);
});

test.each(["dragover", "drop"])("a %s over the page is refused", (type) => {
  const event = new Event(type, { bubbles: true, cancelable: true });
  field.dispatchEvent(event);
  expect(event.defaultPrevented).toBe(true);
});

test("removing the guards gives the keys back", () => {
  uninstall();
  expect(press({ key: "F5" })).toEqual({ prevented: false, reached: true });
  uninstall = installInputGuards(window);
});
