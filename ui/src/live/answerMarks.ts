// How an answer is kept with its session: its text as it stood, followed by a mark that says how it
// ended when it did not end whole. Every mark the saved answers carry is here.
import { CLOSED_MARK, type TimelineEntry } from "../sessions";

/** The answer list entry as the native side reports it (`ask_poll`). */
export interface AskEntry {
  id: number;
  kind: string;
  question: string;
  answer: string;
  has_image: boolean;
  done: boolean;
  error: string | null;
  at_ms: number;
  context_note: string | null;
  interrupted: boolean;
}

/** A newer question replaced the answer. */
export const STOPPED_SUFFIX = "\n\n(Stopped before it finished.)";
/** How the native side begins the error of an answer the chat server broke off part way. */
export const CUT_OFF_PREFIX = "The answer was cut off: ";
export const CUT_OFF_SUFFIX = "\n\n(Cut off before it finished.)";
/**
 * How the native side begins the error of a reply that ended as a whole answer does but is not one:
 * the model's length limit, the provider's content filter, the model's refusal. The saved mark says
 * the same in brackets: "(Cut short: the provider's content filter stopped it.)".
 */
export const CUT_SHORT_PREFIX = "The answer was cut short: ";
export const CUT_SHORT_SUFFIX = "\n\n(Cut short: the model reached its answer length limit.)";
/** The native side's error of a reply that ended with no text; saved as "(The model returned no text.)". */
export const NO_TEXT_ERROR = "The model returned no text.";
/** Any other failure after the answer started: "(The answer failed: " + the error + ")". */
export const FAILED_MARK_PREFIX = "(The answer failed: ";
/** The mark of an answer that was still coming when the session ended. */
export const SESSION_END_MARK = "(Cut off when the session ended.)";
/** The mark of an answer that was still coming when the answers were cleared off the screen. */
export const CLEARED_MARK = "(Stopped when the answers were cleared.)";

/** The mark an answer's error leaves on its saved text (none for no error). */
export function error_mark(error: string | null | undefined): string | null {
  if (typeof error !== "string" || !error.trim()) return null;
  if (error.startsWith(CUT_OFF_PREFIX)) return CUT_OFF_SUFFIX.trimStart();
  if (error.startsWith(CUT_SHORT_PREFIX)) return `(Cut short: ${error.slice(CUT_SHORT_PREFIX.length).trim()})`;
  if (error.trim() === NO_TEXT_ERROR) return `(${NO_TEXT_ERROR})`;
  return `${FAILED_MARK_PREFIX}${error.trim()})`;
}

/** `text` followed by `mark` after a blank line, or the mark alone when there is no text. */
function marked(text: string, mark: string): string {
  return text.trim() ? `${text}\n\n${mark}` : mark;
}

/**
 * The saved form of a finished answer: nothing for one still running, or one that ended whole
 * with no text and no error. Every question asked is kept: an answer that failed, that the server
 * broke off or that the model cut short keeps the text that arrived (even none), followed by the
 * mark of what happened. `stoppedMark`: the answer was still coming when the session ended or the
 * answers were cleared: it is kept with the text that had arrived, followed by this mark; one a
 * newer question replaced is kept when it has text.
 */
export function answer_entry(e: AskEntry, stoppedMark: string | null = null): TimelineEntry | null {
  if (!e.done) return null;
  const text = typeof e.answer === "string" ? e.answer : "";
  let answer: string;
  const failed = error_mark(e.error);
  if (failed !== null) answer = marked(text, failed);
  else if (e.interrupted && stoppedMark !== null) answer = marked(text, stoppedMark);
  else if (!text.trim()) return null;
  else answer = e.interrupted ? text + STOPPED_SUFFIX : text;
  return {
    id: `ai-${e.id}`,
    at: e.at_ms,
    kind: "ai",
    question: e.question,
    answer,
    source: e.kind as TimelineEntry["source"],
  };
}

// Every mark a saved answer can end with: the fixed ones whole, the others by how they begin.
const WHOLE_MARKS = [STOPPED_SUFFIX.trimStart(), CUT_OFF_SUFFIX.trimStart(), `(${NO_TEXT_ERROR})`, SESSION_END_MARK, CLEARED_MARK, CLOSED_MARK];
const MARK_STARTS = ["(Cut short: ", FAILED_MARK_PREFIX];

/**
 * A saved answer's text and the mark it ends with (null when it has none), so that the mark is
 * shown as what it is, after the answer, and never read as part of it (inside a code block the
 * answer left open, say). The mark stands alone or after a blank line, and ends the text.
 */
export function split_mark(saved: string): { text: string; mark: string | null } {
  const end = saved.trimEnd();
  if (!end.endsWith(")")) return { text: saved, mark: null };
  // Where a mark could begin: the text's start, or after a blank line.
  const starts_paragraph = (at: number) => at === 0 || (at >= 2 && end.slice(at - 2, at) === "\n\n");
  let best = -1;
  for (const m of WHOLE_MARKS) {
    const at = end.length - m.length;
    if (at >= 0 && end.endsWith(m) && starts_paragraph(at)) best = Math.max(best, at);
  }
  for (const m of MARK_STARTS) {
    const after = end.lastIndexOf(`\n\n${m}`);
    const at = after >= 0 ? after + 2 : end.startsWith(m) ? 0 : -1;
    // The last paragraph that is a mark: the answer's own text may quote one.
    if (at >= 0 && starts_paragraph(at)) best = Math.max(best, at);
  }
  if (best < 0) return { text: saved, mark: null };
  return { text: end.slice(0, Math.max(0, best - 2)), mark: end.slice(best) };
}
