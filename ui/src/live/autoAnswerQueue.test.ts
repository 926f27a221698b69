import { describe, expect, it } from "vitest";
import {
  AutoAnswerQueue,
  MAX_SKIPPED,
  MIN_START_GAP_MS,
  QUESTION_EXPIRY_MS,
  DEDUPE_WINDOW_MS,
  queue_hook,
} from "./autoAnswerQueue";
import { LiveController, type AskEntry, type LiveCommands } from "./liveController";
import { AskFlow, type AskCommands } from "../answer/askFlow";
import { liveStatus, session as make } from "../testing/fixtures";

const T0 = 1_700_000_000_000;
const other = (text: string) => ({ source: "system", text });
const mine = (text: string) => ({ source: "mic", text });
// Every line is its own question, so the queue's rules show without detection in the way.
const asIs = (t: string) => (t.trim() ? t.trim() : null);

function states(q: AutoAnswerQueue, text: string): string[] {
  return q.trace(text).map((s) => `${s.state}${s.why ? `(${s.why})` : ""}`);
}

describe("auto-answer queue on its own", () => {
  it("hands questions over oldest first, one at a time, after the answer ends and the gap has passed", () => {
    const q = new AutoAnswerQueue();
    q.note([other("What is a mutex?"), mine("What is my name?"), other("Why Kafka?")], T0);
    expect(q.pending).toBe(2);
    expect(q.next(true, false, T0)).toBe("What is a mutex?");
    q.bind(1);
    expect(q.next(true, true, T0 + 5000)).toBeNull();
    q.settle([{ id: 1, done: true, interrupted: false, error: null } as AskEntry], T0 + 1000);
    expect(q.next(true, false, T0 + MIN_START_GAP_MS - 1)).toBeNull();
    expect(q.next(true, false, T0 + MIN_START_GAP_MS)).toBe("Why Kafka?");
    expect(states(q, "What is a mutex?")).toEqual(["waiting(detected)", "processing(handed to the AI)", "answered"]);
    expect(q.trace("What is my name?")).toEqual([]);
    expect(q.audit()).toMatchObject({ balanced: true, detected: 2, accepted: 2 });
  });

  it("counts a repeat within 30 s as a duplicate and accepts it again afterwards", () => {
    const q = new AutoAnswerQueue();
    q.note([other("Why Kafka?")], T0, asIs);
    q.note([other("Why Kafka?")], T0 + DEDUPE_WINDOW_MS - 1, asIs);
    expect(q.audit()).toMatchObject({ detected: 2, deduplicated: 1, accepted: 1, balanced: true });
    q.note([other("Why Kafka?")], T0 + DEDUPE_WINDOW_MS, asIs);
    expect(q.audit()).toMatchObject({ detected: 3, deduplicated: 1, accepted: 2, balanced: true });
    expect(q.pending).toBe(2);
  });

  it("keeps the 8 newest of a burst and skips the rest; the 21st skipped question evicts the oldest", () => {
    const q = new AutoAnswerQueue();
    q.note(Array.from({ length: 10 }, (_, i) => other(`q${i}`)), T0, asIs);
    expect(q.pending).toBe(8);
    expect(q.skipped.map((r) => r.q)).toEqual(["q0", "q1"]);
    expect(states(q, "q0")).toEqual(["waiting(detected)", "skipped(burst larger than the line)"]);
    q.note(Array.from({ length: 27 }, (_, i) => other(`r${i}`)), T0 + 1, asIs);
    expect(q.skipped).toHaveLength(MAX_SKIPPED);
    expect(q.evicted).toBe(9);
    expect(states(q, "q0").at(-1)).toBe("evicted(skipped list full)");
    expect(q.audit().balanced).toBe(true);
  });

  it("skips a question that waited three minutes, at the next intake or tick", () => {
    const q = new AutoAnswerQueue();
    q.note([other("a")], T0, asIs);
    expect(q.next(true, true, T0 + QUESTION_EXPIRY_MS - 1)).toBeNull();
    expect(q.pending).toBe(1);
    expect(q.next(true, true, T0 + QUESTION_EXPIRY_MS)).toBeNull();
    expect(q.pending).toBe(0);
    expect(states(q, "a").at(-1)).toBe("skipped(waited too long)");
  });

  it("switching off discards the line but keeps the skipped list, which is then answered by hand", () => {
    const q = new AutoAnswerQueue();
    const asked: string[] = [];
    const hook = queue_hook(q, () => T0 + 10, (text) => asked.push(text));
    q.note(Array.from({ length: 9 }, (_, i) => other(`q${i}`)), T0, asIs);
    expect(q.next(false, false, T0 + 1)).toBeNull();
    expect(q.pending).toBe(0);
    expect(q.counters()).toEqual({ waiting: 0, skipped: ["q0"], evicted: 0 });
    expect(states(q, "q5").at(-1)).toBe("discarded(Auto Answer switched off)");
    hook.answerSkipped!(false);
    expect(asked).toEqual(["q0"]);
    expect(states(q, "q0").at(-1)).toBe("taken(answered by hand from the skipped list)");
    expect(q.audit()).toMatchObject({ balanced: true, counts: { discarded: 8, taken: 1 } });
  });

  it("with Auto Answer on, the skipped button puts the oldest skipped question first with a fresh allowance", () => {
    const q = new AutoAnswerQueue();
    const hook = queue_hook(q, () => T0 + 100_000, () => {});
    q.note(Array.from({ length: 9 }, (_, i) => other(`q${i}`)), T0, asIs);
    hook.answerSkipped!(true);
    expect(q.audit().steps.promoted).toBe(1);
    // The others expire at T0 + 180 s; the promoted one is fresh until T0 + 280 s.
    expect(q.next(true, false, T0 + QUESTION_EXPIRY_MS)).toBe("q0");
    expect(q.skipped).toHaveLength(8);
  });

  it("a failed hand-over lands in the skipped list with the error text; a cleared answer ends as cleared", () => {
    const q = new AutoAnswerQueue();
    q.note([other("a"), other("b")], T0, asIs);
    q.next(true, false, T0);
    q.startFailed(T0 + 1, "No AI provider is set up.");
    expect(states(q, "a")).toEqual(["waiting(detected)", "processing(handed to the AI)", "failed(No AI provider is set up.)", "skipped(No AI provider is set up.)"]);
    q.next(true, false, T0 + MIN_START_GAP_MS);
    q.bind(7);
    q.settle([], T0 + 3000);
    expect(states(q, "b").at(-1)).toBe("cleared(the answers were cleared)");
    expect(q.audit()).toMatchObject({ balanced: true, steps: { failed: 1, promoted: 0 } });
  });

  it("closes an unsettled question as answered when the next one is handed over", () => {
    const q = new AutoAnswerQueue();
    q.note([other("a"), other("b")], T0, asIs);
    q.next(true, false, T0);
    expect(q.next(true, false, T0 + MIN_START_GAP_MS)).toBe("b");
    expect(states(q, "a").at(-1)).toBe("answered(outcome not reported)");
  });

  it("audit names the ledger's problems when the counts disagree", () => {
    const q = new AutoAnswerQueue();
    q.note([other("a")], T0, asIs);
    (q as unknown as { queue: unknown[] }).queue = [];
    expect(q.audit().problems).toEqual(["ledger says 1 waiting, the line holds 0"]);
  });
});

// The fake native side of a live session and its asks: a line store with change numbers, and an
// ask list where every new ask stops the running answer as interrupted (as the ask hub does).
class FakeNative {
  lines: { id: number; source: string; text: string; is_final: boolean; start_ms: number; rev: number }[] = [];
  rev = 0;
  running = false;
  asks: AskEntry[] = [];
  started: { question: string | null; autoQuestion: string | null }[] = [];
  clock = T0;

  say(source: string, text: string) {
    this.lines.push({ id: this.lines.length + 1, source, text, is_final: true, start_ms: 0, rev: ++this.rev });
  }
  finish(id: number, over: Partial<AskEntry> = {}) {
    const e = this.asks.find((a) => a.id === id)!;
    Object.assign(e, { done: true, answer: `Answer to ${e.question}`, ...over });
  }

  live(): LiveCommands {
    return {
      start: async () => {
        this.running = true;
        return { system_device: "Speakers", mic_device: "Mic" };
      },
      poll: async (after) =>
        liveStatus({
          running: this.running,
          lines: this.lines.filter((l) => after === null || l.rev > after).map(({ rev: _r, ...l }) => l),
          cursor: this.rev,
        }),
      mute: async () => {},
      devices: async () => ({ outputs: [], inputs: [] }),
      setDevice: async () => ({}),
      clear: async () => {},
      stop: async () => void (this.running = false),
      askPoll: async () => this.asks.map((a) => ({ ...a })),
      askStop: async () => ({ stopped: [], entries: this.asks.map((a) => ({ ...a })) }),
askClear: async () => void (this.asks = []),
      askClearKeep: async () => {
        const entries = this.asks.map((a) => ({ ...a, ...(a.done ? {} : { done: true, interrupted: true }) }));
        const stopped = this.asks.filter((a) => !a.done).map((a) => a.id);
        this.asks = [];
        return { stopped, entries };
      },
      discardScreenshot: async () => {},
    };
  }

  ask(): AskCommands {
    return {
      start: async (args) => {
        this.started.push({ question: args.question, autoQuestion: args.autoQuestion });
        for (const a of this.asks) if (!a.done) Object.assign(a, { done: true, interrupted: true });
        const id = this.asks.length + 1;
        this.asks.push({
          id,
          kind: "answer",
          question: args.autoQuestion ?? args.question ?? "",
          answer: "",
          has_image: false,
          done: false,
          error: null,
          at_ms: this.clock,
          context_note: null,
          interrupted: false,
        });
        return id;
      },
      capture: async () => ({}),
      discard: async () => {},
      focusOverlay: async () => {},
    };
  }
}

const session = () => make("s1", { type: "interview", title: "Acme", createdAt: 1, autoGenerate: true });

function setup() {
  const native = new FakeNative();
  let list = [session()];
  const intervals: (() => void)[] = [];
  const queue = new AutoAnswerQueue();
  const ctl = new LiveController({
    commands: native.live(),
    now: () => native.clock,
    setInterval: (fn) => intervals.push(fn) - 1,
    clearInterval: (h) => void (intervals[h as number] = () => {}),
    setTimeout: () => 0,
    clearTimeout: () => {},
    updateSessions: (change) => void (list = change(list)),
  });
  const flow = new AskFlow(native.ask(), ctl, () => list[0]);
  ctl.setEnv({
    answerQuestion: (q) => void flow.answerQuestion(q),
    autoAnswer: queue_hook(queue, () => native.clock, (q) => void flow.answerQuestion(q)),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  // One live loop tick 2.5 s after the last: poll, hand-over, then the ask poll.
  const tick = async () => {
    native.clock += 2500;
    for (const fn of intervals) fn();
    for (let i = 0; i < 4; i++) await settle();
  };
  return { native, ctl, flow, queue, tick, answers: () => (list[0].timeline ?? []).filter((e) => e.kind === "ai") };
}

describe("auto-answer against the live loop and the ask flow", () => {
  it("answers two questions of the other side in order, one after the other, and saves both answers", async () => {
    const t = setup();
    await t.ctl.connect(session());
    t.native.say("system", "Tell me about yourself.");
    t.native.say("mic", "Can you tell me about the role?");
    t.native.say("system", "Why do you want to work here?");
    await t.tick();
    expect(t.native.started.map((s) => s.autoQuestion)).toEqual(["Tell me about yourself."]);
    await t.tick();
    expect(t.native.started).toHaveLength(1);
    expect(t.ctl.snapshot.counters.waiting).toBe(1);
    t.native.finish(1);
    await t.tick();
    await t.tick();
    expect(t.native.started.map((s) => s.autoQuestion)).toEqual(["Tell me about yourself.", "Why do you want to work here?"]);
    t.native.finish(2);
    await t.tick();
    expect(t.answers().map((e) => e.question)).toEqual(["Tell me about yourself.", "Why do you want to work here?"]);
    expect(t.queue.audit()).toMatchObject({ balanced: true, counts: { answered: 2 } });
  });

  it("asks a question repeated within the window once", async () => {
    const t = setup();
    await t.ctl.connect(session());
    t.native.say("system", "What is your biggest strength?");
    await t.tick();
    t.native.finish(1);
    t.native.say("system", "What is your biggest strength?");
    await t.tick();
    await t.tick();
    expect(t.native.started).toHaveLength(1);
    expect(t.queue.audit()).toMatchObject({ detected: 2, deduplicated: 1 });
  });

  it("a typed question interrupts the automatic answer, which ends as interrupted, and holds the line until it is done", async () => {
    const t = setup();
    await t.ctl.connect(session());
    t.native.say("system", "How would you design a rate limiter?");
    t.native.say("system", "What is a mutex?");
    await t.tick();
    await t.flow.chatSend("Give me a short version");
    expect(t.native.asks[0]).toMatchObject({ done: true, interrupted: true });
    await t.tick();
    await t.tick();
    expect(t.native.started.map((s) => s.question ?? s.autoQuestion)).toEqual(["How would you design a rate limiter?", "Give me a short version"]);
    expect(t.queue.trace("How would you design a rate limiter?").at(-1)).toMatchObject({ state: "interrupted", why: "replaced by a newer question" });
    t.native.finish(2);
    await t.tick();
    await t.tick();
    expect(t.native.started.at(-1)?.autoQuestion).toBe("What is a mutex?");
  });

  it("a question heard just after the user typed one waits for that answer instead of cutting it short", async () => {
    const t = setup();
    await t.ctl.connect(session());
    await t.tick();
    await t.flow.chatSend("Summarise what they asked so far");
    t.native.say("system", "What is a mutex?");
    await t.tick();
    await t.tick();
    expect(t.native.started.map((s) => s.question ?? s.autoQuestion)).toEqual(["Summarise what they asked so far"]);
    expect(t.native.asks[0].interrupted).toBe(false);
    t.native.finish(1);
    await t.tick();
    await t.tick();
    expect(t.native.started.at(-1)?.autoQuestion).toBe("What is a mutex?");
  });

  it("hands nothing over once the session has ended, and the next connect starts afresh", async () => {
    const t = setup();
    await t.ctl.connect(session());
    t.native.say("system", "What is a mutex?");
    t.native.say("system", "Why Kafka?");
    await t.tick();
    await t.ctl.end();
    t.native.say("system", "What is a deadlock?");
    for (let i = 0; i < 4; i++) await t.tick();
    expect(t.native.started.map((s) => s.autoQuestion)).toEqual(["What is a mutex?"]);
    await t.ctl.connect(session());
    expect(t.queue.audit()).toMatchObject({ detected: 0, accepted: 0 });
    expect(t.ctl.snapshot.counters).toEqual({ waiting: 0, skipped: [], evicted: 0 });
  });

  it("with Auto Answer off no line is examined, also not after it is switched on", async () => {
    const t = setup();
    await t.ctl.connect({ ...session(), autoGenerate: false });
    t.native.say("system", "What is a mutex?");
    await t.tick();
    t.ctl.setAutoAnswer(true);
    await t.tick();
    expect(t.native.started).toHaveLength(0);
    t.native.say("system", "Why Kafka?");
    await t.tick();
    expect(t.native.started.map((s) => s.autoQuestion)).toEqual(["Why Kafka?"]);
  });

  it("a refused hand-over goes to the skipped list with the refusal, and the skipped chip shows it", async () => {
    const t = setup();
    const ask = t.native.ask();
    t.native.ask = () => ask;
    const refusing = new AskFlow({ ...ask, start: async () => Promise.reject("No AI provider is set up.") }, t.ctl, () => undefined);
    t.ctl.setEnv({ answerQuestion: (q) => void refusing.answerQuestion(q) });
    await t.ctl.connect(session());
    t.native.say("system", "What is a mutex?");
    await t.tick();
    await t.tick();
    expect(t.ctl.snapshot.counters.skipped).toEqual(["What is a mutex?"]);
    expect(refusing.getSnapshot().askError).toBe("No AI provider is set up.");
    expect(t.ctl.isAskRunning()).toBe(false);
  });
});
