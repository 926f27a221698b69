// The auto-answer queue: questions the other side asked wait here and go to the ask flow one at a
// time, never while an answer is being written, never sooner than two seconds after the last one
// and never after waiting too long. Every question's path is kept as steps with times and reasons,
// and `audit` checks that the ledger adds up.
import type { AskEntry, AutoAnswerHook, QueueCounters, TranscriptLine } from "./liveController";
import { extract_questions } from "./questions";

export const DEDUPE_WINDOW_MS = 30_000;
export const MAX_WAITING = 8;
export const MAX_SKIPPED = 20;
export const QUESTION_EXPIRY_MS = 180_000;
export const MIN_START_GAP_MS = 2_000;
export const HISTORY_LIMIT = 300;

export const QUESTION_STATES = ["waiting", "processing", "answered", "interrupted", "skipped", "evicted", "discarded", "cleared", "taken"] as const;
export type QuestionState = (typeof QUESTION_STATES)[number];
type ExtraStep = "failed" | "promoted";

export interface QuestionRecord {
  id: number;
  q: string;
  at: number;
}

export interface Step {
  t: number;
  state: QuestionState | ExtraStep;
  why: string | null;
}

export interface Audit {
  detected: number;
  deduplicated: number;
  accepted: number;
  counts: Record<QuestionState, number>;
  steps: { failed: number; promoted: number };
  actual: { waiting: number; processing: number; skipped: number };
  balanced: boolean;
  problems: string[];
}

type Extract = (text: string) => string | null;

function zero_counts(): Record<QuestionState, number> {
  return Object.fromEntries(QUESTION_STATES.map((s) => [s, 0])) as Record<QuestionState, number>;
}

export class AutoAnswerQueue {
  private recent: { q: string; at: number }[] = [];
  private queue: QuestionRecord[] = [];
  private lostQuestions: QuestionRecord[] = [];
  private lastStart = 0;
  private nextId = 1;
  private detected = 0;
  private deduplicated = 0;
  private state = new Map<number, QuestionState>();
  private counts = zero_counts();
  private histories = new Map<number, { q: string; steps: Step[] }>();
  private steps = { failed: 0, promoted: 0 };
  private processing: QuestionRecord | null = null;
  private askId: number | null = null;

  get pending(): number {
    return this.queue.length;
  }
  get skipped(): readonly QuestionRecord[] {
    return this.lostQuestions;
  }
  get evicted(): number {
    return this.counts.evicted;
  }

  reset(): void {
    this.recent = [];
    this.queue = [];
    this.lostQuestions = [];
    this.lastStart = 0;
    this.nextId = 1;
    this.detected = 0;
    this.deduplicated = 0;
    this.state = new Map();
    this.counts = zero_counts();
    this.histories = new Map();
    this.steps = { failed: 0, promoted: 0 };
    this.processing = null;
    this.askId = null;
  }

  private record(r: QuestionRecord, to: QuestionState, t: number, why: string | null, extra?: ExtraStep): void {
    const from = this.state.get(r.id);
    if (from !== undefined) this.counts[from]--;
    this.counts[to]++;
    this.state.set(r.id, to);
    let h = this.histories.get(r.id);
    if (!h) {
      h = { q: r.q, steps: [] };
      this.histories.set(r.id, h);
      if (this.histories.size > HISTORY_LIMIT) this.histories.delete(this.histories.keys().next().value as number);
    }
    if (extra) {
      h.steps.push({ t, state: extra, why });
      this.steps[extra]++;
    }
    h.steps.push({ t, state: to, why });
  }

  private trimSkipped(now: number): void {
    while (this.lostQuestions.length > MAX_SKIPPED) this.record(this.lostQuestions.shift()!, "evicted", now, "skipped list full");
  }

  private lose(records: QuestionRecord[], now: number, why: string, extra?: ExtraStep): void {
    for (const r of records) this.record(r, "skipped", now, why, extra);
    this.lostQuestions.push(...records);
    this.trimSkipped(now);
  }

  private expire(now: number): void {
    const old = this.queue.filter((r) => now - r.at >= QUESTION_EXPIRY_MS);
    if (old.length === 0) return;
    this.queue = this.queue.filter((r) => now - r.at < QUESTION_EXPIRY_MS);
    this.lose(old, now, "waited too long");
  }

  /** Takes a batch of new final lines; only the other side's lines are examined. */
  note(lines: readonly Pick<TranscriptLine, "source" | "text">[], now: number, extract: Extract = extract_questions): void {
    this.recent = this.recent.filter((r) => now - r.at < DEDUPE_WINDOW_MS);
    for (const line of lines) {
      if (line.source !== "system" || typeof line.text !== "string") continue;
      const q = extract(line.text);
      if (!q) continue;
      this.detected++;
      if (this.recent.some((r) => r.q === q)) {
        this.deduplicated++;
        continue;
      }
      this.recent.push({ q, at: now });
      const r: QuestionRecord = { id: this.nextId++, q, at: now };
      this.queue.push(r);
      this.record(r, "waiting", now, "detected");
    }
    this.expire(now);
    if (this.queue.length > MAX_WAITING) this.lose(this.queue.splice(0, this.queue.length - MAX_WAITING), now, "burst larger than the line");
  }

  /** The question to hand to the AI now, or null. */
  next(autoOn: boolean, answerRunning: boolean, now: number): string | null {
    if (!autoOn) {
      for (const r of this.queue) this.record(r, "discarded", now, "Auto Answer switched off");
      this.queue = [];
      return null;
    }
    this.expire(now);
    if (this.queue.length === 0 || answerRunning || now - this.lastStart < MIN_START_GAP_MS) return null;
    if (this.processing) this.record(this.processing, "answered", now, "outcome not reported");
    const r = this.queue.shift()!;
    this.lastStart = now;
    this.processing = r;
    this.askId = null;
    this.record(r, "processing", now, "handed to the AI");
    return r.q;
  }

  processingIs(q: string): boolean {
    return this.processing !== null && this.processing.q === q;
  }

  bind(askId: number): void {
    if (this.processing) this.askId = askId;
  }

  startFailed(now: number, errorText: string): void {
    const r = this.processing;
    if (!r) return;
    this.processing = null;
    this.askId = null;
    this.lose([r], now, errorText, "failed");
  }

  /** The latest `ask_poll` list decides the fate of the question being answered. */
  settle(entries: readonly AskEntry[], now: number): void {
    const r = this.processing;
    if (!r || this.askId === null) return;
    const e = entries.find((x) => x.id === this.askId);
    if (!e) {
      this.record(r, "cleared", now, "the answers were cleared");
    } else if (!e.done) {
      return;
    } else if (e.interrupted) {
      this.record(r, "interrupted", now, "replaced by a newer question");
    } else if (e.error) {
      this.startFailed(now, e.error);
      return;
    } else {
      this.record(r, "answered", now, null);
    }
    this.processing = null;
    this.askId = null;
  }

  promoteSkipped(now: number): boolean {
    const r = this.lostQuestions.shift();
    if (!r) return false;
    r.at = now;
    this.queue.unshift(r);
    this.record(r, "waiting", now, "promoted by the user", "promoted");
    return true;
  }

  takeSkipped(now: number): string | null {
    const r = this.lostQuestions.shift();
    if (!r) return null;
    this.record(r, "taken", now, "answered by hand from the skipped list");
    return r.q;
  }

  clearSkipped(now: number): void {
    for (const r of this.lostQuestions) this.record(r, "taken", now, "dismissed by the user");
    this.lostQuestions = [];
  }

  audit(): Audit {
    const accepted = this.nextId - 1;
    const sum = QUESTION_STATES.reduce((n, s) => n + this.counts[s], 0);
    const actual = { waiting: this.queue.length, processing: this.processing ? 1 : 0, skipped: this.lostQuestions.length };
    const problems: string[] = [];
    if (this.detected !== this.deduplicated + accepted)
      problems.push(`detected ${this.detected} != deduplicated ${this.deduplicated} + accepted ${accepted}`);
    if (accepted !== sum) problems.push(`accepted ${accepted} != sum of states ${sum}`);
    if (this.counts.waiting !== actual.waiting) problems.push(`ledger says ${this.counts.waiting} waiting, the line holds ${actual.waiting}`);
    if (this.counts.processing !== actual.processing)
      problems.push(`ledger says ${this.counts.processing} processing, ${actual.processing} is running`);
    if (this.counts.skipped !== actual.skipped) problems.push(`ledger says ${this.counts.skipped} skipped, the list holds ${actual.skipped}`);
    return {
      detected: this.detected,
      deduplicated: this.deduplicated,
      accepted,
      counts: { ...this.counts },
      steps: { ...this.steps },
      actual,
      balanced: problems.length === 0,
      problems,
    };
  }

  /** The steps of the newest question with this text. */
  trace(q: string): Step[] {
    let found: Step[] = [];
    for (const h of this.histories.values()) if (h.q === q) found = h.steps;
    return found.map((s) => ({ ...s }));
  }

  /** What the live bar shows. */
  counters(): QueueCounters {
    return { waiting: this.pending, skipped: this.lostQuestions.map((r) => r.q), evicted: this.evicted };
  }
}

/**
 * The queue as the live controller and the ask flow drive it. `answerQuestion` answers a question
 * taken from the skipped list at once (Auto Answer off), outside the queue.
 */
export function queue_hook(queue: AutoAnswerQueue, now: () => number, answerQuestion: (q: string) => void): AutoAnswerHook {
  return {
    reset: () => queue.reset(),
    note: (lines, at) => queue.note(lines, at),
    next: (autoOn, running, at) => queue.next(autoOn, running, at),
    settle: (entries, at) => queue.settle(entries, at),
    counters: () => queue.counters(),
    processingIs: (q) => queue.processingIs(q),
    bind: (id) => queue.bind(id),
    rejected: (_q, error) => queue.startFailed(now(), error),
    answerSkipped: (autoOn) => {
      if (autoOn) {
        queue.promoteSkipped(now());
        return;
      }
      const q = queue.takeSkipped(now());
      if (q !== null) answerQuestion(q);
    },
  };
}
