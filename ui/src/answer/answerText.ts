// The model's lightly formatted answer as blocks: a lead line, paragraphs, labelled sections,
// bullet lists with depth and fenced code blocks (also one still streaming without its closing fence).

export type Span = { bold: boolean; text: string };

export type AnswerBlock =
  | { type: "paragraph"; spans: Span[] }
  | { type: "section"; emoji: string; label: string }
  | { type: "list"; items: { depth: number; spans: Span[] }[] }
  | { type: "code"; language: string; lines: string[] };

export const SECTION_EMOJI: Record<string, string> = {
  "key steps": "\u{1F511}",
  code: "\u{1F4BB}",
  explanation: "\u{1F4A1}",
};

const LEAD_LABEL = /^\s*\*\*(Approach|Answer):?\*\*:?\s*/i;
const BULLET_START = /^\s*[-*•]\s/;
const BOLD_LABEL = /^\*\*[^*]+:\*\*/;
const FENCE = /^\s*```\s*([A-Za-z0-9_+#-]*)\s*$/;
const BULLET = /^(\s*)[-*•]\s+(.*)$/;
const SECTION = /^\*\*(Key Steps|Code|Explanation):?\*\*:?$/i;

/** Separates the answer's first plain line (shown after "Answer:") from the rest. */
export function split_answer_lead(answer: string): { lead: string; rest: string } {
  // Only the first line is looked at: a long answer is not split into lines here.
  const text = answer.replace(LEAD_LABEL, "");
  const nl = text.indexOf("\n");
  const first = nl < 0 ? text : text.slice(0, nl > 0 && text[nl - 1] === "\r" ? nl - 1 : nl);
  const trimmed = first.trim();
  if (trimmed !== "" && !BULLET_START.test(first) && !BOLD_LABEL.test(trimmed)) return { lead: trimmed, rest: nl < 0 ? "" : text.slice(nl + 1) };
  return { lead: "", rest: text };
}

export function bold_spans(text: string): Span[] {
  const out: Span[] = [];
  for (const piece of text.split(/(\*\*[^*]+\*\*)/)) {
    if (piece === "") continue;
    if (/^\*\*[^*]+\*\*$/.test(piece)) out.push({ bold: true, text: piece.slice(2, -2) });
    else out.push({ bold: false, text: piece });
  }
  return out;
}

type ListItem = { depth: number; spans: Span[] };

/**
 * The reading of an answer's complete lines so far: the blocks that can no longer change, and the
 * list or code block still open. An answer that grows is read from where this one stopped.
 */
export interface AnswerParse {
  /** The text read: complete lines, up to and including the last line break. */
  read: string;
  closed: AnswerBlock[];
  list: ListItem[] | null;
  code: { language: string; lines: string[] } | null;
}

function fresh_parse(): AnswerParse {
  return { read: "", closed: [], list: null, code: null };
}

function close_list(p: AnswerParse): void {
  if (p.list) p.closed.push({ type: "list", items: p.list });
  p.list = null;
}

function take_line(p: AnswerParse, line: string): void {
  if (p.code) {
    if (FENCE.test(line)) {
      p.closed.push({ type: "code", ...p.code });
      p.code = null;
    } else p.code.lines.push(line);
    return;
  }
  const fence = FENCE.exec(line);
  if (fence) {
    close_list(p);
    p.code = { language: fence[1], lines: [] };
    return;
  }
  const bullet = BULLET.exec(line);
  if (bullet) {
    p.list ??= [];
    p.list.push({ depth: Math.min(2, Math.floor(bullet[1].length / 2)), spans: bold_spans(bullet[2]) });
    return;
  }
  if (line.trim() === "") return;
  close_list(p);
  const trimmed = line.trim();
  const section = SECTION.exec(trimmed);
  if (section) p.closed.push({ type: "section", emoji: SECTION_EMOJI[section[1].toLowerCase()], label: section[1] });
  else p.closed.push({ type: "paragraph", spans: bold_spans(trimmed) });
}

/** The open blocks of a reading, closed as the end of the text closes them. */
function open_blocks(p: AnswerParse): AnswerBlock[] {
  const out: AnswerBlock[] = [];
  if (p.list) out.push({ type: "list", items: p.list });
  if (p.code) out.push({ type: "code", ...p.code });
  return out;
}

/**
 * The blocks of `text`, reading on from `previous` when `text` continues the text it read (the
 * blocks it closed are kept as they were, so whatever drew them need not draw them again), else
 * from the start. `previous` is changed: keep one per answer.
 */
export function parse_answer(previous: AnswerParse | null, text: string): { parse: AnswerParse; blocks: AnswerBlock[] } {
  const p = previous && text.startsWith(previous.read) ? previous : fresh_parse();
  const end = text.lastIndexOf("\n") + 1;
  if (end > p.read.length) {
    const lines = text.slice(p.read.length, end - 1).split("\n");
    for (const line of lines) take_line(p, line.endsWith("\r") ? line.slice(0, -1) : line);
    p.read = text.slice(0, end);
  }
  const tail = text.slice(end);
  if (tail === "") return { parse: p, blocks: [...p.closed, ...open_blocks(p)] };
  // The line still being written is read on a copy of the open blocks.
  const scratch: AnswerParse = { read: "", closed: [], list: p.list ? [...p.list] : null, code: p.code ? { language: p.code.language, lines: [...p.code.lines] } : null };
  take_line(scratch, tail.endsWith("\r") ? tail.slice(0, -1) : tail);
  return { parse: p, blocks: [...p.closed, ...scratch.closed, ...open_blocks(scratch)] };
}

export function answer_blocks(text: string): AnswerBlock[] {
  return parse_answer(null, text).blocks;
}

/** The footer's kind label. */
export function kind_label(kind: string, hasImage: boolean): string {
  if (kind === "screenshot") return "Screenshot";
  if (kind === "chat") return hasImage ? "Chat + screenshot" : "Chat";
  return "Answer";
}

/** Hour and minute in the en-US form with two digits each, as in 09:41 AM. */
export function answer_time(atMs: number): string {
  return new Date(atMs).toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit" });
}

/** The index the panel shows: the newest when nothing is picked or the pick is past the end. */
export function shown_index(count: number, picked: number | null): number {
  const last = count - 1;
  return picked === null || picked > last ? last : picked;
}

export function prev_answer(count: number, picked: number | null): number {
  return Math.max(0, (picked ?? count - 1) - 1);
}

export function next_answer(count: number, picked: number | null): number {
  return Math.min(count - 1, (picked ?? count - 1) + 1);
}

// Answers that stopped inside the application itself: the provider settings cannot help there.
const INTERNAL_TRANSPORT = ["transport: could not start the answer", "transport: the answer stopped unexpectedly"];

/**
 * Whether an ask's error is one the user fixes in Providers: the chat provider could not be
 * reached, or its key is missing, unreadable or refused (or no chat provider is set up at all).
 */
export function needs_providers(error: string): boolean {
  if (INTERNAL_TRANSPORT.includes(error)) return false;
  return (
    error.startsWith("transport: ") ||
    /^HTTP 40[13]\b/.test(error) ||
    error.startsWith("no API key stored for provider ") ||
    error.startsWith("key store: ") ||
    /^(configuration|provider setup): .*\bAPI key\b/.test(error) ||
    error.startsWith("No chat provider is active.")
  );
}
