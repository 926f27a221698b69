import { describe, expect, it } from "vitest";
import { answer_entry, CLEARED_MARK, SESSION_END_MARK, split_mark, type AskEntry } from "./answerMarks";
import { CLOSED_MARK } from "../sessions";

const entry = (over: Partial<AskEntry>): AskEntry => ({
  id: 7,
  kind: "chat",
  question: "What is the budget?",
  answer: "",
  has_image: false,
  done: true,
  error: null,
  at_ms: 1000,
  context_note: null,
  interrupted: false,
  ...over,
});

const STALL = "The AI stopped sending text for 20 seconds, so this answer was stopped. Try again, or check the provider.";

describe("the saved form of an answer", () => {
  // [case, entry, mark given for an answer stopped here, saved answer (null: nothing saved)]
  const cases: [string, Partial<AskEntry>, string | null, string | null][] = [
    ["whole", { answer: "Four hundred." }, null, "Four hundred."],
    ["still running", { answer: "Four", done: false }, null, null],
    ["stall after text", { answer: "The budget is", error: STALL }, null, `The budget is\n\n(The answer failed: ${STALL})`],
    ["provider error mid-stream", { answer: "The budget is", error: "provider error: The server is overloaded" }, null, "The budget is\n\n(The answer failed: provider error: The server is overloaded)"],
    [
      "an event that is not JSON",
      { answer: "The budget is", error: "The server's answer was broken: one of its events could not be read as JSON." },
      null,
      "The budget is\n\n(The answer failed: The server's answer was broken: one of its events could not be read as JSON.)",
    ],
    ["failed before any text", { error: "HTTP 500: boom" }, null, "(The answer failed: HTTP 500: boom)"],
    ["no text", { error: "The model returned no text." }, null, "(The model returned no text.)"],
    ["length limit", { answer: "The first step", error: "The answer was cut short: the model reached its answer length limit." }, null, "The first step\n\n(Cut short: the model reached its answer length limit.)"],
    ["content filter", { answer: "The first step", error: "The answer was cut short: the provider's content filter stopped it." }, null, "The first step\n\n(Cut short: the provider's content filter stopped it.)"],
    ["refusal", { answer: "The first step", error: "The answer was cut short: the model refused to answer." }, null, "The first step\n\n(Cut short: the model refused to answer.)"],
    ["refusal before any text", { error: "The answer was cut short: the model refused to answer." }, null, "(Cut short: the model refused to answer.)"],
    ["cut off", { answer: "The first", error: "The answer was cut off: the server closed the connection before the answer was complete." }, null, "The first\n\n(Cut off before it finished.)"],
    ["cut off before any text", { error: "The answer was cut off: the server closed the connection before the answer was complete." }, null, "(Cut off before it finished.)"],
    ["replaced by a newer question", { answer: "The first", interrupted: true }, null, "The first\n\n(Stopped before it finished.)"],
    ["replaced before any text", { interrupted: true }, null, null],
    ["stopped by the session's end", { answer: "The first", interrupted: true }, SESSION_END_MARK, `The first\n\n${SESSION_END_MARK}`],
    ["cleared before any text", { interrupted: true }, CLEARED_MARK, CLEARED_MARK],
    // The mark says what ended it: the failure, also when the session's end came after it.
    ["failed, then the session ended", { answer: "The first", error: "provider error: overloaded" }, SESSION_END_MARK, "The first\n\n(The answer failed: provider error: overloaded)"],
  ];
  it.each(cases)("%s", (_name, over, stopped, saved) => {
    const got = answer_entry(entry(over), stopped);
    if (saved === null) {
      expect(got).toBeNull();
      return;
    }
    expect(got).toEqual({ id: "ai-7", at: 1000, kind: "ai", question: "What is the budget?", answer: saved, source: "chat" });
  });

  // Every saved form splits back into the text that came and the mark after it, so the mark can be
  // shown apart from the answer (outside a code block the text left open).
  it.each(cases.filter((c) => c[3] !== null))("%s splits back into its text and its mark", (_name, over, _stopped, saved) => {
    const text = over.answer ?? "";
    const { text: got, mark } = split_mark(saved!);
    expect(got).toBe(saved === text ? saved : text.trim() ? text : "");
    expect(mark).toBe(saved === text ? null : saved!.slice(text.trim() ? text.length + 2 : 0));
  });
});

describe("a saved answer's mark", () => {
  it.each([
    ["no mark", "Four hundred.", "Four hundred.", null],
    ["brackets that are no mark", "It costs (about) four hundred.\n\n(see the sheet)", "It costs (about) four hundred.\n\n(see the sheet)", null],
    ["a mark inside a sentence is text", "I said (Cut off before it finished.) once", "I said (Cut off before it finished.) once", null],
    ["an open code block", "```python\nfor x in xs:\n\n(Cut off before it finished.)", "```python\nfor x in xs:", "(Cut off before it finished.)"],
    ["the closing mark of a killed Velquin", `Four\n\n${CLOSED_MARK}`, "Four", CLOSED_MARK],
    ["a failure whose words hold a blank line", "Four\n\n(The answer failed: HTTP 500: one\n\ntwo)", "Four", "(The answer failed: HTTP 500: one\n\ntwo)"],
    ["a quoted mark, then the real one", "He wrote:\n\n(The answer failed: x)\n\nthen more\n\n(Stopped before it finished.)", "He wrote:\n\n(The answer failed: x)\n\nthen more", "(Stopped before it finished.)"],
  ])("%s", (_name, saved, text, mark) => {
    expect(split_mark(saved)).toEqual({ text, mark });
  });
});
