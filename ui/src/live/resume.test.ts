import { describe, expect, it } from "vitest";
import { LiveController, type AskEntry, type LiveCommands } from "./liveController";
import { AutoAnswerQueue, queue_hook } from "./autoAnswerQueue";
import { resume_candidate } from "./resume";
import { close_stale_live, type Session } from "../sessions";
import { liveStatus, session as make } from "../testing/fixtures";

const START = 1_700_000_000_000;

/** The native side after the page went away: a live store that kept filling, and its answers. */
function native(running: boolean) {
  let rev = 0;
  const lines: { id: number; source: string; text: string; is_final: boolean; start_ms: number; rev: number }[] = [];
  const asks: AskEntry[] = [];
  const started: (string | null)[] = [];
  const add = (id: number, source: string, text: string, start_ms: number) => lines.push({ id, source, text, is_final: true, start_ms, rev: ++rev });
  const commands: LiveCommands = {
    start: async () => ({}),
    poll: async (after) =>
      liveStatus({
        running,
        lines: lines.filter((l) => after === null || l.rev > after).slice(after === null ? -40 : 0).map(({ rev: _r, ...l }) => l),
        cursor: rev,
        system_device: "Speakers",
        mic_device: "Not used",
        system_muted: true,
        mic_muted: false,
      }),
    mute: async () => {},
    devices: async () => ({ outputs: [], inputs: [] }),
    setDevice: async () => ({}),
    clear: async () => {},
    stop: async () => void (running = false),
    askPoll: async () => asks.map((a) => ({ ...a })),
    askStop: async () => ({ stopped: [], entries: asks.map((a) => ({ ...a })) }),
askClear: async () => {},
    askClearKeep: async () => ({ stopped: [], entries: [] }),
    discardScreenshot: async () => {},
  };
  return { commands, add, asks, started };
}

function setup(running: boolean, stored: Session) {
  const n = native(running);
  // What the page's load made of the stored record.
  let list = [close_stale_live(stored, START + 600_000), make("other")];
  const intervals: (() => void)[] = [];
  let clock = START + 600_000;
  const queue = new AutoAnswerQueue();
  const ctl = new LiveController({
    commands: n.commands,
    now: () => clock,
    setInterval: (fn) => intervals.push(fn) - 1,
    clearInterval: (h) => void (intervals[h as number] = () => {}),
    setTimeout: () => 0,
    clearTimeout: () => {},
    updateSessions: (change) => void (list = change(list)),
    answerQuestion: (q) => void n.started.push(q),
  });
  ctl.setEnv({ autoAnswer: queue_hook(queue, () => clock, () => {}) });
  const tick = async () => {
    clock += 2500;
    for (const fn of intervals) fn();
    for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
  };
  return { n, ctl, tick, list: () => list, queue };
}

describe("taking up a live session after a reload", () => {
  const stored = make("call", {
    status: "live",
    startedAt: START,
    autoGenerate: true,
    timeline: [
      // An earlier call of the same session used the same line id.
      { id: "system:2", at: START - 400_000, kind: "callee", text: "Earlier call" },
      { id: "system:1", at: START + 1000, kind: "callee", text: "What is a mutex?" },
      { id: "ai-1", at: START + 3000, kind: "ai", question: "What is a mutex?", answer: "A lock." },
    ],
  });

  it("makes the session live again and takes every line and answer it missed, once, without answering old questions", async () => {
    const t = setup(true, stored);
    t.n.add(1, "system", "What is a mutex?", 1000);
    t.n.add(2, "system", "Why Kafka?", 200_000);
    t.n.add(3, "mic", "Because of the log.", 210_000);
    t.n.asks.push({ id: 1, kind: "answer", question: "What is a mutex?", answer: "A lock.", has_image: false, done: true, error: null, at_ms: START + 3000, context_note: null, interrupted: false });
    t.n.asks.push({ id: 2, kind: "answer", question: "Why Kafka?", answer: "The log.", has_image: false, done: true, error: null, at_ms: START + 205_000, context_note: null, interrupted: false });
    expect(await t.ctl.resume(resume_candidate([stored])!)).toBe(true);
    const s = t.list()[0];
    expect(s).toMatchObject({ status: "live", startedAt: START });
    expect("endedAt" in s).toBe(false);
    expect(t.ctl.snapshot).toMatchObject({ live: true, sessionId: "call", clockStart: START, autoAnswer: true, micUsed: false, muted: { system: true, mic: false } });
    await t.tick();
    const timeline = t.list()[0].timeline!;
    expect(timeline.map((e) => [e.id, e.text ?? e.answer, e.at])).toEqual([
      ["system:2", "Earlier call", START - 400_000],
      ["system:1", "What is a mutex?", START + 1000],
      ["ai-1", "A lock.", START + 3000],
      ["system:2~2", "Why Kafka?", START + 200_000],
      ["mic:3", "Because of the log.", START + 210_000],
      ["ai-2", "The log.", START + 205_000],
    ]);
    await t.tick();
    expect(t.n.started).toEqual([]);
    t.n.add(4, "system", "How do you shard a database?", 700_000);
    await t.tick();
    expect(t.n.started).toEqual(["How do you shard a database?"]);
  });

  it("after a rejoin, takes the lines of the call that still runs, not only those after the session's first start", async () => {
    const rejoined = make("call", {
      status: "live",
      startedAt: START - 600_000,
      rejoinedAt: START,
      earlierLiveMs: 300_000,
      timeline: [
        // The first span's lines carry the ids the native side gives again after a new start.
        { id: "system:1", at: START - 590_000, kind: "callee", text: "First span" },
        { id: "system:2", at: START + 1000, kind: "callee", text: "Already saved" },
      ],
    });
    const t = setup(true, rejoined);
    t.n.add(1, "system", "Second span, missed", 500);
    t.n.add(2, "system", "Already saved", 1000);
    expect(await t.ctl.resume(resume_candidate([rejoined])!)).toBe(true);
    expect(t.list()[0]).toMatchObject({ status: "live", startedAt: START - 600_000, rejoinedAt: START, earlierLiveMs: 300_000 });
    expect(t.ctl.snapshot.clockStart).toBe(START);
    await t.tick();
    expect(t.list()[0].timeline!.map((e) => [e.id, e.text])).toEqual([
      ["system:1", "First span"],
      ["system:2", "Already saved"],
      ["system:1~2", "Second span, missed"],
    ]);
    // Of two sessions left live, the one whose call began last is taken up.
    expect(resume_candidate([rejoined, make("b", { startedAt: START - 10 })])?.id).toBe("call");
  });

  it("takes up an answer that was still coming when the page went away: the load's mark comes off and its end replaces it", async () => {
    const open = make("call", {
      status: "live",
      startedAt: START,
      timeline: [
        { id: "system:1", at: START + 1000, kind: "callee", text: "What is a mutex?" },
        // Saved as it grew (by the page before it went, or by the application for it).
        { id: "ai-1", at: START + 3000, kind: "ai", question: "What is a mutex?", answer: "A lo", source: "answer", inProgress: true },
      ],
    });
    const t = setup(true, open);
    // The load marked it cut off; the native side is still answering.
    expect(t.list()[0].timeline![1].answer).toBe("A lo\n\n(Cut off when Velquin closed.)");
    t.n.add(1, "system", "What is a mutex?", 1000);
    t.n.asks.push({ id: 1, kind: "answer", question: "What is a mutex?", answer: "A lock that", has_image: false, done: false, error: null, at_ms: START + 3000, context_note: null, interrupted: false });
    expect(await t.ctl.resume(resume_candidate([open])!)).toBe(true);
    expect(t.list()[0].timeline![1]).toMatchObject({ id: "ai-1", answer: "A lo", inProgress: true });
    await t.tick();
    expect(t.list()[0].timeline!.map((e) => [e.id, e.answer ?? e.text, e.inProgress ?? false])).toEqual([
      ["system:1", "What is a mutex?", false],
      ["ai-1", "A lock that", true],
    ]);
    Object.assign(t.n.asks[0], { answer: "A lock that one thread holds.", done: true });
    await t.tick();
    expect(t.list()[0].timeline!.map((e) => [e.id, e.answer ?? e.text, e.inProgress ?? false])).toEqual([
      ["system:1", "What is a mutex?", false],
      ["ai-1", "A lock that one thread holds.", false],
    ]);
  });

  it("leaves the session ended when the native side has stopped, or no session was live", async () => {
    const t = setup(false, stored);
    expect(await t.ctl.resume(stored)).toBe(false);
    expect(t.list()[0]).toMatchObject({ status: "ended", endedAt: START + 3000 });
    expect(t.ctl.snapshot.live).toBe(false);
    expect(resume_candidate([])).toBeUndefined();
    expect(resume_candidate([make("a", { startedAt: 5 }), make("b", { startedAt: 9 }), make("c")])?.id).toBe("b");
  });
});
