// Standing instructions for the language model, built from the current session at the moment of
// each ask. The native side refits the five parts into the context window and rebuilds the text
// from them with the same order, headers and separator, so `system` must always equal the join.
import { normalise_answer_prefs, type AnswerPrefs } from "../answerPrefs";

export interface PromptParts {
  head: string;
  notes: string | null;
  style: string;
  instructions: string | null;
  tail: string | null;
}

/** The session fields the builder reads; any session record fits. */
export interface PromptSession {
  type?: string;
  title?: string;
  description?: string;
  answerPrefs?: unknown;
  instructions?: string;
  language?: string;
}

export const CALL_ROLE_TEXT =
  'You are a real-time assistant helping the user during a live call. You hear a transcript of the conversation: lines starting with "Them:" are the other side, lines starting with "Me:" are the user.';
export const SPEAK_AS_USER_TEXT =
  "Answer the question the other side just asked, as the user would say it out loud. Never mention that you are an AI or that you saw a transcript.";
export const NEWEST_QUESTION_RULE =
  'The newest question is the one to answer. Earlier lines of the transcript are background only: a topic from an earlier question must not carry over unless the new question refers back to it. Lines starting with "Earlier suggested answer" are answers you suggested earlier in this call; when the new question is a follow-up (for example "explain that more simply" or "what about ...?"), it refers to the latest of them unless it clearly refers to something else.';
export const NO_INVENTION_RULE =
  'Do not invent the user\'s experience. Use only the facts in the background notes and in the user\'s own lines ("Me:"). If they do not cover what is asked about the user\'s past, jobs, projects, numbers or qualifications, answer in general terms the user can adapt, or say briefly what detail is missing; never make up employers, projects, dates or figures. A fact from the notes may be repeated as it is written, but do not add to it: no technologies, methods, results, team sizes or lessons that the notes do not tie to that job or project. To use an idea the notes do not connect to the user\'s own work, say it as a general approach ("A common way is...", "I would..."), never as something done before ("at <company> we used...", "in my experience"). If the question assumes something the notes do not support, say so politely instead of going along with it. A company or product named inside a question is that question\'s topic, not the user\'s employer, unless the notes say so.';
export const CODING_LAYOUT_RULE =
  "If the question asks you to write or explain code or an algorithm, ignore the format above and use this layout: one plain sentence with the approach (no label), then a line **Key Steps:** followed by bullets, then a line **Code:** followed by one fenced code block (three backticks and the language name) in the most fitting language with short comments, then a line **Explanation:** followed by two bullets, **Time Complexity** and **Space Complexity** (Big-O).";
export const QUESTION_SHAPE_RULE =
  'Shape the answer to the kind of question: for "how do you..." and system-design questions give bullets that each start with a short bold lead-in (First, Next, Then, Finally, or the name of the part: needs, storage, caching); for "tell me about yourself" give a short professional introduction; for technical-knowledge questions explain the concept clearly, spell out acronyms once, and for a comparison name both sides with a bold lead-in each plus one short everyday analogy; for experience questions answer in the first person with concrete things done; for situational questions say what you would do, step by step.';

const FORMAT_SCRIPT =
  'Formatting: plain text. Never use bullets, lists, headings or tables (except in the code layout below). Do not write "Answer:" or repeat the question; the screen already shows them.';
const FORMAT_GENERAL =
  'Formatting: use only **bold**, lines starting with "- " for bullets, and fenced code blocks when code is asked for; no headings, tables or numbered lists. Do not write "Answer:" or repeat the question; the screen already shows them.';
const SHAPE_SCRIPT =
  "Reply with one short spoken script: a single paragraph of plain sentences the user can read out word for word (unless the STAR instruction below applies).";
const FILLERS =
  'Write it the way people actually speak, with spoken fillers: start with "Well," or "So," and include at least three more such as "you know", "actually", "honestly", "right?" or "I mean", so it sounds natural when read aloud.';
const SHAPE_BULLETS =
  'Reply with short bullet points only, each starting with "- ", with no opening sentence. Each bullet is a fragment the user can say in their own words.';
const SHAPE_LEAD =
  'The first line of the reply must be one plain spoken sentence the user can say, with no "- " at its start. After it, give bullet points (each starting with "- ") with the supporting facts.';
const STAR_OPENING =
  "STAR method: when the question is a behavioral one (it asks about a past situation or experience), structure the answer with the STAR method instead of the shape above: ";
const STAR_BODY_BULLETS =
  'exactly four bullets, each starting with "- " and a bold label, in this order: "- **Situation:** ...", "- **Task:** ...", "- **Action:** ...", "- **Result:** ...", each a short fragment and nothing else.';
const STAR_BODY_LINES =
  "one opening sentence, then four separate lines, each on its own new line (no bullet markers), that start with the bold labels **Situation:**, **Task:**, **Action:**, **Result:**";
const STAR_CLOSING = " For every other kind of question ignore the STAR instruction.";

function amount(length: string, script: boolean): string {
  if (length === "Short") return script ? "2 to 3 sentences" : "about 3 points";
  if (length === "Long") return script ? "7 to 10 sentences" : "about 5 points";
  return script ? "4 to 6 sentences" : "about 4 points";
}

/** The preference paragraph; `prefs` is already completed by normalise_answer_prefs. */
export function answer_style_text(prefs: AnswerPrefs): string {
  const script = prefs.format === "Full script";
  const out: string[] = [script ? FORMAT_SCRIPT : FORMAT_GENERAL];
  if (script) {
    out.push(SHAPE_SCRIPT);
    if (prefs.filler) out.push(FILLERS);
  } else if (prefs.format === "Bullet points") {
    out.push(SHAPE_BULLETS);
  } else {
    out.push(SHAPE_LEAD);
  }
  if (prefs.star) {
    const body =
      prefs.format === "Bullet points"
        ? STAR_BODY_BULLETS
        : STAR_BODY_LINES + (script ? ", each one or two flowing spoken sentences." : ".");
    out.push(STAR_OPENING + body + STAR_CLOSING);
  }
  out.push(CODING_LAYOUT_RULE, QUESTION_SHAPE_RULE);
  const a = amount(prefs.length, script);
  if (prefs.length === "Short") out.push(`Keep it brief: ${a}, one short sentence each.`);
  else if (prefs.length === "Long") out.push(`Give more explanation and supporting detail: ${a}, each with one or two sentences.`);
  else out.push(`Keep the length balanced: ${a}.`);
  out.push(prefs.tone === "Formal" ? "Use precise, professional wording." : "Use plain words and avoid jargon; explain any technical term the first time it appears.");
  return out.join(" ");
}

function non_empty(v: unknown): v is string {
  return typeof v === "string" && v !== "";
}

export function build_prompt_parts(session: PromptSession | null | undefined): PromptParts {
  const head = [CALL_ROLE_TEXT, SPEAK_AS_USER_TEXT, NEWEST_QUESTION_RULE, NO_INVENTION_RULE];
  const parts: PromptParts = { head: "", notes: null, style: "", instructions: null, tail: null };
  if (session) {
    const kind = session.type === "interview" ? "a job interview" : session.type === "mock" ? "a mock interview" : "a call";
    const title = session.title;
    const named = non_empty(title) && !title.startsWith("Untitled");
    head.push(`The call is ${kind}${named ? ` (${title})` : ""}.`);
    if (non_empty(session.description)) parts.notes = session.description;
    if (session.answerPrefs !== undefined) parts.style = answer_style_text(normalise_answer_prefs(session.answerPrefs));
    if (non_empty(session.instructions)) parts.instructions = session.instructions;
    if (non_empty(session.language) && session.language !== "English") parts.tail = `Answer in ${session.language}.`;
  }
  parts.head = head.join("\n\n");
  return parts;
}

export function join_prompt_parts(parts: PromptParts): string {
  const list = [parts.head];
  if (non_empty(parts.notes)) list.push("Background notes:\n" + parts.notes);
  if (non_empty(parts.style)) list.push(parts.style);
  if (non_empty(parts.instructions)) list.push("Extra instructions from the user:\n" + parts.instructions);
  if (non_empty(parts.tail)) list.push(parts.tail);
  return list.join("\n\n");
}

export function build_system_prompt(session: PromptSession | null | undefined): string {
  return join_prompt_parts(build_prompt_parts(session));
}

/** The session every ask speaks for: the current one, else the first of the list, else none. */
export function current_session<T extends { id: string }>(sessions: readonly T[], currentId: string | null | undefined): T | undefined {
  return sessions.find((s) => s.id === currentId) ?? sessions[0];
}
