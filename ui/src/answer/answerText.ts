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
  // A first line that opens a code block is the block's, not a lead: the fence is never shown as text.
  if (trimmed !== "" && !BULLET_START.test(first) && !BOLD_LABEL.test(trimmed) && !FENCE.test(first)) return { lead: trimmed, rest: nl < 0 ? "" : text.slice(nl + 1) };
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

/** The blocks of the complete lines read so far: those that can no longer change, and the list or code block still open. */
interface LineBlocks {
  closed: AnswerBlock[];
  list: ListItem[] | null;
  code: { language: string; lines: string[] } | null;
}

function close_list(p: LineBlocks): void {
  if (p.list) p.closed.push({ type: "list", items: p.list });
  p.list = null;
}

function take_line(p: LineBlocks, line: string): void {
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
function open_blocks(p: LineBlocks): AnswerBlock[] {
  const out: AnswerBlock[] = [];
  if (p.list) out.push({ type: "list", items: p.list });
  if (p.code) out.push({ type: "code", ...p.code });
  return out;
}

/** Text read line by line as it arrives: the blocks of its complete lines and the pieces of the line still being written. */
interface LineReading extends LineBlocks {
  pending: string[];
  hasText: boolean;
}

function new_line_reading(): LineReading {
  return { closed: [], list: null, code: null, pending: [], hasText: false };
}

const no_cr = (line: string) => (line.endsWith("\r") ? line.slice(0, -1) : line);

function read_lines(p: LineReading, piece: string): void {
  if (!p.hasText && /\S/.test(piece)) p.hasText = true;
  const nl = piece.lastIndexOf("\n");
  if (nl < 0) {
    if (piece) p.pending.push(piece);
    return;
  }
  const complete = p.pending.join("") + piece.slice(0, nl);
  for (const line of complete.split("\n")) take_line(p, no_cr(line));
  p.pending = nl + 1 < piece.length ? [piece.slice(nl + 1)] : [];
}

/** The blocks of the text read, the line still being written read on a copy of the open blocks. */
function line_blocks(p: LineReading): AnswerBlock[] {
  const tail = p.pending.join("");
  if (tail === "") return [...p.closed, ...open_blocks(p)];
  const scratch: LineBlocks = { closed: [], list: p.list ? [...p.list] : null, code: p.code ? { language: p.code.language, lines: [...p.code.lines] } : null };
  take_line(scratch, no_cr(tail));
  return [...p.closed, ...scratch.closed, ...open_blocks(scratch)];
}

export function answer_blocks(text: string): AnswerBlock[] {
  const p = new_line_reading();
  read_lines(p, text);
  return line_blocks(p);
}

/** Whether the text leaves a code block open (an answer cut off inside one). */
export function fence_left_open(text: string): boolean {
  let open = false;
  for (const line of text.split("\n")) if (FENCE.test(no_cr(line))) open = !open;
  return open;
}

/** How long an answer's start may grow before its lead line is settled as it stands. */
const HEAD_LIMIT = 64 * 1024;

/**
 * An answer read as it arrives, piece by piece: its lead line (shown after "Answer:") and the
 * blocks of the rest, as `split_answer_lead` and `answer_blocks` give them for the text so far.
 * Every piece is read once and the whole text never again, so a long answer costs each poll only
 * its new text; the blocks it closes stay the same objects, so whatever drew them need not draw
 * them again.
 */
export interface AnswerReading {
  /** The answer's start, while its lead line can still change (then empty). */
  head: string;
  settled: boolean;
  lead: string;
  rest: LineReading;
  /** The number of characters read. */
  length: number;
}

export function new_answer_reading(): AnswerReading {
  return { head: "", settled: false, lead: "", rest: new_line_reading(), length: 0 };
}

/** Whether the lead line of a text that begins with `head` stays what it is however the text goes on. */
function lead_settled(head: string): boolean {
  // Past a label (the blanks after it included) the lead line ends at the next line break;
  // without one, a label can still come until a line after the leading blanks has ended.
  const label = LEAD_LABEL.exec(head);
  return (label ? head.slice(label[0].length) : head.trimStart()).includes("\n");
}

/** Reads the next piece of the answer. */
export function read_more(r: AnswerReading, piece: string): void {
  r.length += piece.length;
  if (r.settled) return read_lines(r.rest, piece);
  r.head += piece;
  if (!lead_settled(r.head) && r.head.length < HEAD_LIMIT) return;
  const { lead, rest } = split_answer_lead(r.head);
  r.settled = true;
  r.lead = lead;
  r.head = "";
  read_lines(r.rest, rest);
}

/** An answer read whole, at once. */
export function answer_reading(text: string): AnswerReading {
  const r = new_answer_reading();
  read_more(r, text);
  return r;
}

/** What the panel shows of a reading: the lead line, the blocks of the rest, and whether the rest holds any text. */
export function reading_view(r: AnswerReading): { lead: string; blocks: AnswerBlock[]; hasRest: boolean } {
  if (!r.settled) {
    const { lead, rest } = split_answer_lead(r.head);
    return { lead, blocks: answer_blocks(rest), hasRest: /\S/.test(rest) };
  }
  return { lead: r.lead, blocks: line_blocks(r.rest), hasRest: r.rest.hasText };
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
