import { describe, expect, it } from "vitest";
import { answer_blocks, answer_reading, bold_spans, fence_left_open, kind_label, needs_providers, new_answer_reading, next_answer, prev_answer, read_more, reading_view, shown_index, split_answer_lead } from "./answerText";

describe("split_answer_lead", () => {
  it.each([
    ["**Answer:** I would cache it.\n- first", "I would cache it.", "- first"],
    ["**answer**: Plain start", "Plain start", ""],
    ["**Approach:**\nUse a heap", "Use a heap", ""],
    ["- only bullets\n- two", "", "- only bullets\n- two"],
    ["**Key Steps:**\n- a", "", "**Key Steps:**\n- a"],
    ["  Lead with spaces  \nrest", "Lead with spaces", "rest"],
    ["*no bold* line", "*no bold* line", ""],
    // An answer that begins with a code block has no lead: its fence opens the block.
    ["```python\nprint(1)\n```", "", "```python\nprint(1)\n```"],
    ["  ```\nx\n```\nAfter", "", "  ```\nx\n```\nAfter"],
  ])("%j gives lead %j and rest %j", (answer, lead, rest) => {
    expect(split_answer_lead(answer)).toEqual({ lead, rest });
  });
});

describe("answer_blocks", () => {
  it("renders the coding layout as sections, lists and a labelled code block", () => {
    const answer = [
      "Use two pointers.",
      "**Key Steps:**",
      "- Sort the list",
      "- Walk from both ends",
      "**Code:**",
      "```python",
      "def f(xs):",
      "    return xs  # done",
      "```",
      "**Explanation:**",
      "- **Time Complexity**: O(n log n)",
      "- **Space Complexity**: O(1)",
    ].join("\n");
    const { lead, rest } = split_answer_lead(answer);
    expect(lead).toBe("Use two pointers.");
    const blocks = answer_blocks(rest);
    expect(blocks.map((b) => b.type)).toEqual(["section", "list", "section", "code", "section", "list"]);
    expect(blocks[0]).toEqual({ type: "section", emoji: "\u{1F511}", label: "Key Steps" });
    expect(blocks[2]).toMatchObject({ emoji: "\u{1F4BB}", label: "Code" });
    expect(blocks[3]).toEqual({ type: "code", language: "python", lines: ["def f(xs):", "    return xs  # done"] });
    expect(blocks[4]).toMatchObject({ emoji: "\u{1F4A1}" });
    expect(blocks[5]).toMatchObject({ type: "list", items: [{ depth: 0, spans: [{ bold: true, text: "Time Complexity" }, { bold: false, text: ": O(n log n)" }] }, { depth: 0 }] });
  });

  it.each([
    ["- a", 0],
    ["  - a", 1],
    ["    * a", 2],
    ["      • a", 2],
  ])("bullet %j has depth %i", (line, depth) => {
    expect(answer_blocks(line)).toEqual([{ type: "list", items: [{ depth, spans: [{ bold: false, text: "a" }] }] }]);
  });

  it("keeps a list across blank lines, closes it at a paragraph and shows an unclosed fence as code", () => {
    const blocks = answer_blocks("- a\n\n- b\nNext **bold** part\n```\nx = 1");
    expect(blocks).toEqual([
      { type: "list", items: [{ depth: 0, spans: [{ bold: false, text: "a" }] }, { depth: 0, spans: [{ bold: false, text: "b" }] }] },
      { type: "paragraph", spans: [{ bold: false, text: "Next " }, { bold: true, text: "bold" }, { bold: false, text: " part" }] },
      { type: "code", language: "", lines: ["x = 1"] },
    ]);
  });

  it("an answer that begins with a code fence is a code block from its first line, read whole or in pieces", () => {
    const text = "```python\ndef f():\n    return 1\n```\nThat is all.";
    const want = { lead: "", blocks: [{ type: "code", language: "python", lines: ["def f():", "    return 1"] }, { type: "paragraph", spans: [{ bold: false, text: "That is all." }] }], hasRest: true };
    expect(reading_view(answer_reading(text))).toEqual(want);
    const r = new_answer_reading();
    for (const piece of text.match(/[\s\S]{1,3}/g)!) read_more(r, piece);
    expect(reading_view(r)).toEqual(want);
  });

  it.each([
    ["no code", false],
    ["```js\nx", true],
    ["```js\nx\n```", false],
    ["```\na\n```\ntext\n```py\nb", true],
    ["```js\r\nx\r\n```\r\n", false],
  ])("%j leaves a code block open: %s", (text, open) => {
    expect(fence_left_open(text)).toBe(open);
  });

  it("keeps code lines verbatim, bullets and labels included", () => {
    expect(answer_blocks("```js\n- not a bullet\n**Code:**\n```")).toEqual([{ type: "code", language: "js", lines: ["- not a bullet", "**Code:**"] }]);
  });

  it("interprets nothing but bold spans", () => {
    expect(bold_spans("a **b** *c* ****")).toEqual([
      { bold: false, text: "a " },
      { bold: true, text: "b" },
      { bold: false, text: " *c* ****" },
    ]);
  });
});

describe("paging and labels", () => {
  it.each([
    [3, null, 2],
    [3, 7, 2],
    [3, 0, 0],
    [0, null, -1],
    [2, -1, -1],
  ])("count %i picked %s shows %i", (count, picked, shown) => {
    expect(shown_index(count, picked)).toBe(shown);
  });

  it.each([
    [3, null, 1, 2],
    [3, 0, 0, 1],
    [3, 2, 1, 2],
    [0, null, 0, -1],
  ])("count %i from %s: previous %i, next %i", (count, picked, prev, next) => {
    expect(prev_answer(count, picked)).toBe(prev);
    expect(next_answer(count, picked)).toBe(next);
  });

  it.each([
    ["screenshot", false, "Screenshot"],
    ["chat", true, "Chat + screenshot"],
    ["chat", false, "Chat"],
    ["answer", true, "Answer"],
  ])("kind %s with image %s reads %s", (kind, img, label) => {
    expect(kind_label(kind, img)).toBe(label);
  });
});

describe("ask errors that Providers fixes", () => {
  it.each([
    ["transport: Failed to connect to 127.0.0.1 port 8081 after 0 ms: Couldn't connect to server", true],
    ["transport: Could not resolve host: api.example.test", true],
    ["HTTP 401: invalid api key", true],
    ["HTTP 403: forbidden", true],
    ["no API key stored for provider 'openai-chat'", true],
    ["key store: Couldn't access platform storage: no Secret Service is reachable", true],
    ["configuration: an API key is required", true],
    ["provider setup: the API key contains control characters (such as a line break); enter it again in Providers.", true],
    ["No chat provider is active. Add one in Providers.", true],
    // Not the provider's settings: the application itself, the server's load, the user's own input.
    ["transport: could not start the answer", false],
    ["transport: the answer stopped unexpectedly", false],
    ["HTTP 500: boom", false],
    ["HTTP 4010: odd", false],
    ["No screenshot is attached.", false],
    ["Nothing has been heard yet. Wait for the other side to speak.", false],
    ["", false],
  ])("%s: %s", (error, expected) => {
    expect(needs_providers(error)).toBe(expected);
  });
});

describe("an answer read as it arrives", () => {
  const full = "Intro **bold**\n- a\n  - b\n\nNext part\n```py\nx = 1\ny = 2\n```\n**Explanation:**\n- done";
  // Starts whose lead line is decided late: a label, blanks before it or after it, none at all.
  const starts = [
    full,
    "**Answer:**\n\nThe first real line\n" + full,
    "  \n\n**Approach**: Sort first\n" + full,
    "\n\n- a bullet first\n" + full,
    "**Key Steps:**\n- step\n",
    "**Ans\nwer:** not a label\nrest",
    "One line without a break",
  ];

  it("gives in pieces of every size what the whole text read at once gives, closed blocks kept as they were", () => {
    for (const text of starts) {
      const whole = split_answer_lead(text);
      for (const step of [1, 3, 7, 40]) {
        const r = new_answer_reading();
        const kept = new Map<number, unknown>();
        for (let at = 0; at < text.length; at += step) {
          read_more(r, text.slice(at, at + step));
          // At every point the view is that of the text so far.
          const so_far = split_answer_lead(text.slice(0, at + step));
          const view = reading_view(r);
          expect(view.lead).toBe(so_far.lead);
          expect(view.blocks).toEqual(answer_blocks(so_far.rest));
          expect(view.hasRest).toBe(/\S/.test(so_far.rest));
          // A block once closed is the same object at every later reading.
          r.rest.closed.forEach((b, i) => {
            if (kept.has(i)) expect(b).toBe(kept.get(i));
            kept.set(i, b);
          });
        }
        expect(reading_view(r)).toEqual({ lead: whole.lead, blocks: answer_blocks(whole.rest), hasRest: /\S/.test(whole.rest) });
        expect(r.length).toBe(text.length);
      }
    }
  });

  it("reads only the new text of a long answer, however long it has grown", () => {
    const long = "The lead line.\n" + Array.from({ length: 20_000 }, (_, i) => `Line ${i} of the answer.`).join("\n") + "\n";
    const r = answer_reading(long);
    const closed = r.rest.closed.slice();
    read_more(r, "The line being wri");
    expect(r.rest.closed).toHaveLength(closed.length);
    r.rest.closed.forEach((b, i) => expect(b).toBe(closed[i]));
    expect(reading_view(r).blocks.at(-1)).toEqual({ type: "paragraph", spans: [{ bold: false, text: "The line being wri" }] });
    expect(reading_view(r).lead).toBe("The lead line.");
  });
});
