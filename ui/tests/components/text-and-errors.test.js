import { describe, expect, test } from "vitest";
import { errorCode, errorMessage } from "../../src/commands.js";
import { formatBytes, formatCountdown } from "../../src/format.js";

describe("formatBytes", () => {
  test.each([
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2 + 1024 ** 2 / 4, "5.3 MB"],
    [1024 ** 4, "1.0 TB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
  ])("%s bytes is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatCountdown", () => {
  test.each([
    [1800, "30:00"],
    [65, "1:05"],
    [9, "0:09"],
    [0, "0:00"],
  ])("%s seconds is %s", (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text);
  });
});

describe("reading a failed command", () => {
  test.each([
    ["an error record", { code: "network", message: "Can't reach Pellaro." }, "Can't reach Pellaro.", "network"],
    ["the shell's plain-text refusal", "Command update_install not found", "Command update_install not found", null],
    ["a record without a code", { message: "Something broke" }, "Something broke", null],
    ["a script error", new TypeError("x is undefined"), "x is undefined", null],
  ])("%s", (_, failure, message, code) => {
    expect(errorMessage(failure)).toBe(message);
    expect(errorCode(failure)).toBe(code);
  });
});
