// A session's answer preferences: the stored shape, its defaults and the reader that completes
// and translates whatever a session holds (older labels included).

export type AnswerFormat = "Full script" | "Script + bullets" | "Bullet points";
export type AnswerLength = "Short" | "Balanced" | "Long";
export type AnswerTone = "Simple" | "Formal";

export interface AnswerPrefs {
  format: AnswerFormat | string;
  length: AnswerLength | string;
  tone: AnswerTone | string;
  star: boolean;
  filler: boolean;
}

export const DEFAULT_ANSWER_PREFS: AnswerPrefs = Object.freeze({
  format: "Script + bullets",
  length: "Balanced",
  tone: "Simple",
  star: false,
  filler: false,
}) as AnswerPrefs;

const OLD_LABELS: Record<string, Record<string, string>> = {
  format: { "Bullets only": "Bullet points", "Script only": "Full script" },
  length: { Detailed: "Long" },
  tone: { Professional: "Formal", Casual: "Simple" },
};

/** Completes a stored value into full preferences; every reader goes through this. */
export function normalise_answer_prefs(value: unknown): AnswerPrefs {
  const out: Record<string, unknown> = { ...DEFAULT_ANSWER_PREFS };
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) if (v !== undefined) out[k] = v;
  }
  for (const key of ["format", "length", "tone"] as const) {
    const v = out[key];
    if (typeof v === "string" && OLD_LABELS[key][v]) out[key] = OLD_LABELS[key][v];
  }
  out.star = Boolean(out.star);
  out.filler = Boolean(out.filler);
  return out as unknown as AnswerPrefs;
}

export type PrefKey = "format" | "length" | "tone";

export const PREF_OPTIONS: Record<PrefKey, [string, string][]> = {
  format: [
    ["Full script", "An answer you can read word for word."],
    ["Script + bullets", "Opening line, then supporting bullets."],
    ["Bullet points", "Short bullets you can say in your own words."],
  ],
  length: [
    ["Short", "Quick answer with only the essentials."],
    ["Balanced", "Core answer with useful context."],
    ["Long", "More explanation and supporting detail."],
  ],
  tone: [
    ["Simple", "Plain words, no jargon."],
    ["Formal", "Precise, professional wording."],
  ],
};

export const PREF_PAGES: Record<PrefKey, { title: string; text: string }> = {
  format: { title: "How should answers be presented?", text: "Choose the format that fits how you want to answer." },
  length: { title: "How long should answers be?", text: "Shorter answers appear faster during live calls." },
  tone: { title: "How should the answers sound?", text: "Choose the tone used when generating answers." },
};

export function same_prefs(a: AnswerPrefs, b: AnswerPrefs): boolean {
  return a.format === b.format && a.length === b.length && a.tone === b.tone && a.star === b.star && a.filler === b.filler;
}
