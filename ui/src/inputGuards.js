// Keeps the page from behaving like a browser tab: no context menu, no reload, zoom, find, print,
// developer tools or history keys, no zooming by wheel and no file opened by dropping it. Editing
// shortcuts (copy, cut, paste, select all, undo) and the window's own (quit, close, minimise) pass.

const ALWAYS_BLOCKED = new Set(["F3", "F5", "F7", "F12", "BrowserBack", "BrowserForward", "BrowserRefresh"]);
const WITH_ALT = new Set(["KeyI", "KeyJ", "KeyC", "KeyU"]);
const WITH_SHIFT = new Set(["i", "j", "c", "k", "r", "delete"]);
const PLAIN = new Set(["p", "s", "o", "f", "g", "r", "u", "j", "h", "n", "t", "=", "+", "-", "0"]);

/** Whether the page swallows this key press. */
export function isBlockedKey(event) {
  if (ALWAYS_BLOCKED.has(event.key)) return true;
  if (event.altKey && (event.key === "ArrowLeft" || event.key === "ArrowRight")) return true;
  const command = event.ctrlKey || event.metaKey;
  if (!command) return false;
  if (event.altKey) return WITH_ALT.has(event.code);
  const key = String(event.key).toLowerCase();
  if (event.shiftKey) return WITH_SHIFT.has(key);
  return PLAIN.has(key);
}

/** Installs the guards on `target` (the window); returns a function that removes them. */
export function installInputGuards(target = window) {
  const preventDefault = (event) => event.preventDefault();
  const onKeyDown = (event) => {
    if (!isBlockedKey(event)) return;
    event.preventDefault();
    event.stopPropagation();
  };
  const onWheel = (event) => {
    if (event.ctrlKey || event.metaKey) event.preventDefault();
  };
  const listeners = [
    ["contextmenu", preventDefault, { capture: true }],
    ["keydown", onKeyDown, { capture: true }],
    ["wheel", onWheel, { capture: true, passive: false }],
    ["dragover", preventDefault, false],
    ["drop", preventDefault, false],
  ];
  for (const [type, listener, options] of listeners) target.addEventListener(type, listener, options);
  return () => {
    for (const [type, listener, options] of listeners) target.removeEventListener(type, listener, options);
  };
}
