import { describe, expect, it } from "vitest";
import { isolate } from "./bidi";
import { replaced_notice } from "./storeSync";

describe("isolated text", () => {
  it.each([
    ["plain", "Standup", "\u2068Standup\u2069"],
    ["an unclosed override stays inside", "\u202eexe.txt", "\u2068\u202eexe.txt\u2069"],
    // An isolate control of its own could end the isolate early and let the override out.
    ["a pop of its own is dropped", "\u2069\u202eexe.txt", "\u2068\u202eexe.txt\u2069"],
    ["isolate starts are dropped", "a\u2066b\u2067c\u2068d", "\u2068abcd\u2069"],
  ])("%s", (_name, text, want) => {
    expect(isolate(text)).toBe(want);
  });

  it("a title in a sentence of the page's own is isolated", () => {
    const said = replaced_notice(["\u202eexe.txt", "Plan"], true, false);
    expect(said).toContain('The sessions in progress, "\u2068\u202eexe.txt\u2069", "\u2068Plan\u2069", were saved into it whole.');
  });
});
