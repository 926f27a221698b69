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
  const lines = answer.replace(LEAD_LABEL, "").split(/\r?\n/);
  const first = lines[0] ?? "";
  const trimmed = first.trim();
  if (trimmed !== "" && !BULLET_START.test(first) && !BOLD_LABEL.test(trimmed)) return { lead: trimmed, rest: lines.slice(1).join("\n") };
  return { lead: "", rest: lines.join("\n") };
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

export function answer_blocks(text: string): AnswerBlock[] {
  const blocks: AnswerBlock[] = [];
  let list: { depth: number; spans: Span[] }[] | null = null;
  let code: { language: string; lines: string[] } | null = null;
  const closeList = () => {
    if (list) blocks.push({ type: "list", items: list });
    list = null;
  };
  for (const line of text.split(/\r?\n/)) {
    if (code) {
      if (FENCE.test(line)) {
        blocks.push({ type: "code", ...code });
        code = null;
      } else code.lines.push(line);
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      closeList();
      code = { language: fence[1], lines: [] };
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      list ??= [];
      list.push({ depth: Math.min(2, Math.floor(bullet[1].length / 2)), spans: bold_spans(bullet[2]) });
      continue;
    }
    if (line.trim() === "") continue;
    closeList();
    const trimmed = line.trim();
    const section = SECTION.exec(trimmed);
    if (section) blocks.push({ type: "section", emoji: SECTION_EMOJI[section[1].toLowerCase()], label: section[1] });
    else blocks.push({ type: "paragraph", spans: bold_spans(trimmed) });
  }
  closeList();
  if (code) blocks.push({ type: "code", ...(code as { language: string; lines: string[] }) });
  return blocks;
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
