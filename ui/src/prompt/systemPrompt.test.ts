import { describe, expect, it } from "vitest";
import {
  CALL_ROLE_TEXT,
  CODING_LAYOUT_RULE,
  NEWEST_QUESTION_RULE,
  NO_INVENTION_RULE,
  QUESTION_SHAPE_RULE,
  SPEAK_AS_USER_TEXT,
  answer_style_text,
  build_prompt_parts,
  build_system_prompt,
  current_session,
  join_prompt_parts,
} from "./systemPrompt";
import { normalise_answer_prefs } from "../answerPrefs";

const FIXED_HEAD = [CALL_ROLE_TEXT, SPEAK_AS_USER_TEXT, NEWEST_QUESTION_RULE, NO_INVENTION_RULE].join("\n\n");
const TONE_SIMPLE = "Use plain words and avoid jargon; explain any technical term the first time it appears.";

describe("build_prompt_parts", () => {
  it("without a session holds the fixed head only and system equals head", () => {
    const parts = build_prompt_parts(undefined);
    expect(parts).toEqual({ head: FIXED_HEAD, notes: null, style: "", instructions: null, tail: null });
    expect(build_system_prompt(null)).toBe(FIXED_HEAD);
  });

  it("builds the eight-paragraph interview example", () => {
    const session = { type: "interview", title: "Acme", description: "Senior backend role", answerPrefs: {}, instructions: "", language: "French" };
    const paras = build_system_prompt(session).split("\n\n");
    expect(paras).toHaveLength(8);
    expect(paras.slice(0, 4)).toEqual(FIXED_HEAD.split("\n\n"));
    expect(paras[4]).toBe("The call is a job interview (Acme).");
    expect(paras[5]).toBe("Background notes:\nSenior backend role");
    const style = paras[6];
    expect(style.startsWith('Formatting: use only **bold**')).toBe(true);
    expect(style).toContain('The first line of the reply must be one plain spoken sentence');
    expect(style).toContain(CODING_LAYOUT_RULE + " " + QUESTION_SHAPE_RULE + " Keep the length balanced: about 4 points. " + TONE_SIMPLE);
    expect(style.endsWith(TONE_SIMPLE)).toBe(true);
    expect(paras[7]).toBe("Answer in French.");
  });

  it.each([
    ["regular", "Untitled call", "The call is a call."],
    ["interview", "Untitled interview", "The call is a job interview."],
    ["mock", "Beta Corp", "The call is a mock interview (Beta Corp)."],
    ["regular", "untitled sync", "The call is a call (untitled sync)."],
    ["something", "", "The call is a call."],
  ])("type %s titled %j gives the call line %j", (type, title, line) => {
    const head = build_prompt_parts({ type, title }).head.split("\n\n");
    expect(head).toHaveLength(5);
    expect(head[4]).toBe(line);
  });

  it.each([
    ["English", null],
    ["", null],
    [undefined, null],
    ["Hindi", "Answer in Hindi."],
    ["english", "Answer in english."],
  ])("language %j gives tail %j", (language, tail) => {
    expect(build_prompt_parts({ type: "regular", title: "x", language }).tail).toBe(tail);
  });

  it("gives no preference sentence to a session without answerPrefs", () => {
    const parts = build_prompt_parts({ type: "regular", title: "A" });
    expect(parts.style).toBe("");
    expect(build_system_prompt({ type: "regular", title: "A" }).split("\n\n")).toHaveLength(5);
  });

  it("keeps system as the join of parts with notes and instructions under their headers", () => {
    const s = { type: "regular", title: "T", description: "bg", answerPrefs: { format: "Bullet points" }, instructions: "Be brief", language: "German" };
    const parts = build_prompt_parts(s);
    expect(parts.notes).toBe("bg");
    expect(parts.instructions).toBe("Be brief");
    const sys = build_system_prompt(s);
    expect(sys).toBe(join_prompt_parts(parts));
    expect(sys.endsWith(`${parts.style}\n\nExtra instructions from the user:\nBe brief\n\nAnswer in German.`)).toBe(true);
  });

  it("sends a white-space description as notes", () => {
    const parts = build_prompt_parts({ type: "regular", title: "T", description: "   " });
    expect(parts.notes).toBe("   ");
    expect(join_prompt_parts(parts)).toContain("Background notes:\n   ");
  });
});

describe("answer_style_text", () => {
  const style = (p: Record<string, unknown>) => answer_style_text(normalise_answer_prefs(p));

  it("full script with filler, star and short, in order", () => {
    const text = style({ format: "Full script", filler: true, star: true, length: "Short" });
    const order = [
      "Formatting: plain text.",
      "Reply with one short spoken script",
      "Write it the way people actually speak",
      "STAR method:",
      "**Result:**, each one or two flowing spoken sentences. For every other kind of question ignore the STAR instruction.",
      CODING_LAYOUT_RULE,
      QUESTION_SHAPE_RULE,
      "Keep it brief: 2 to 3 sentences, one short sentence each.",
      TONE_SIMPLE,
    ];
    let at = -1;
    for (const piece of order) {
      const next = text.indexOf(piece, at + 1);
      expect(next, piece).toBeGreaterThan(at);
      at = next;
    }
    expect(text).not.toContain("\n");
  });

  it.each([
    [{ format: "Bullet points", filler: true }, "Reply with short bullet points only", false],
    [{ format: "Script + bullets", filler: true }, "The first line of the reply", false],
    [{ format: "Odd value", filler: false }, "The first line of the reply", false],
    [{ format: "Full script", filler: false }, "Reply with one short spoken script", false],
    [{ format: "Full script", filler: true }, "Reply with one short spoken script", true],
  ])("%j gives the shape %j and fillers %s", (prefs, shape, fillers) => {
    const text = style(prefs);
    expect(text).toContain(shape);
    expect(text.includes("spoken fillers")).toBe(fillers);
  });

  it.each([
    ["Script + bullets", "**Result:**. For every other kind"],
    ["Bullet points", '"- **Result:** ...", each a short fragment and nothing else. For every other kind'],
  ])("star body for %s", (format, ending) => {
    expect(style({ format, star: true })).toContain(ending);
    expect(style({ format, star: false })).not.toContain("STAR");
  });

  it.each([
    ["Short", "Full script", "Keep it brief: 2 to 3 sentences, one short sentence each."],
    ["Long", "Full script", "Give more explanation and supporting detail: 7 to 10 sentences, each with one or two sentences."],
    ["Balanced", "Full script", "Keep the length balanced: 4 to 6 sentences."],
    ["Short", "Bullet points", "Keep it brief: about 3 points, one short sentence each."],
    ["Long", "Script + bullets", "Give more explanation and supporting detail: about 5 points, each with one or two sentences."],
    ["Whatever", "Bullet points", "Keep the length balanced: about 4 points."],
  ])("length %s with %s", (length, format, sentence) => {
    expect(style({ length, format })).toContain(sentence);
  });

  it("reads older labels like the current ones", () => {
    expect(style({ format: "Bullets only", length: "Detailed", tone: "Professional" })).toBe(
      style({ format: "Bullet points", length: "Long", tone: "Formal" }),
    );
    expect(style({ tone: "Formal" }).endsWith("Use precise, professional wording.")).toBe(true);
  });
});

describe("current_session", () => {
  const list = [{ id: "a" }, { id: "b" }];
  it.each([
    ["b", "b"],
    ["zzz", "a"],
    ["", "a"],
  ])("id %j picks %j", (id, want) => {
    expect(current_session(list, id)?.id).toBe(want);
  });
  it("is nothing for an empty list", () => {
    expect(current_session([], "a")).toBeUndefined();
  });
});
