import { describe, expect, it } from "vitest";
import { errorMessage, hostKeyOf } from "./errors";
import type { HostKey } from "./types";

const key: HostKey = {
  host: "bastion.example.com",
  port: 22,
  algorithm: "ssh-ed25519",
  fingerprint: "SHA256:abc",
  key: "AAAAC3Nza",
};

describe("errorMessage", () => {
  it.each<[string, unknown, string]>([
    ["a text", "No such session", "No such session"],
    ["an Error", new TypeError("bad value"), "bad value"],
    ["a CommandError", { message: "invalid input: x", host_key: null }, "invalid input: x"],
    ["a non-text message field", { message: 42 }, "42"],
    ["an object without message", { code: 7 }, '{"code":7}'],
    ["a number", 404, "404"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["a BigInt", 10n, "10"],
  ])("reads %s", (_case, error, text) => {
    expect(errorMessage(error)).toBe(text);
  });
});

describe("hostKeyOf", () => {
  it.each<[string, unknown, HostKey | undefined]>([
    ["a failure with a key", { message: "unknown host", host_key: key }, key],
    ["a failure with a null key", { message: "changed", host_key: null }, undefined],
    ["a failure without the field", { message: "refused" }, undefined],
    ["a non-object key", { host_key: "ssh-ed25519 AAA" }, undefined],
    ["an array key", { host_key: [key] }, undefined],
    ["a text failure", "refused", undefined],
    ["null", null, undefined],
  ])("reads %s", (_case, error, expected) => {
    expect(hostKeyOf(error)).toBe(expected);
  });
});
