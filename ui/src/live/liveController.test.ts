import { describe, expect, it, vi } from "vitest";
import {
  END_LINES_MS,
  GROWING_SAVE_MS,
  QUIT_LINES_MS,
  LIVE_POLL_MS,
  LiveController,
  NATIVE_ENDED_TEXT,
  STT_FAILING_TEXT,
  AUDIO_DEVICE_ERROR_TEXT,
  DEVICE_ERROR_MS,
  mic_silent_notice,
  live_notice,
  speech_profile_of,
  FINISHING_TEXT,
  finishing_text,
  SERVERS_POLL_MS,
  type NoticeInput,
  type AskEntry,
  type LiveCommands,
} from "./liveController";
import { type Session } from "../sessions";
import { card_detail, session_duration } from "../sessionList";
import { liveStatus, session as make } from "../testing/fixtures";

interface StoredLine {
  id: number;
  source: string;
  text: string;
  is_final: boolean;
  start_ms: number;
  rev: number;
}

/** A native side that behaves like the live hub: a line store with change numbers. */
class FakeNative {
  lines: StoredLine[] = [];
  rev = 0;
  running = false;
  muted = { system: false, mic: false };
  asks: AskEntry[] = [];
  extra: Record<string, unknown> = {};
  startError: string | null = null;
  setDeviceError: string | null = null;
  onStop: (() => void) | null = null;
  /** While set after a stop, polls report the stopped pipeline still ending; each poll runs it. */
  whileStopping: (() => boolean) | null = null;
  stopping = false;
  calls: string[] = [];
  /** The local servers' report and the provider list the native side answers (none: no answer). */
  servers: Record<string, unknown> | null = null;
  providers: unknown = null;
  restartError: string | null = null;
  /** Whether `ask_poll` with a cursor answers what changed (as the native side does). */
  askDelta = false;
  askPolls: (number | null | undefined)[] = [];
  private askCursor = 0;
  private told = new Map<number, Map<number, { rest: string; bytes: number }>>();

  askChanges(after: number) {
    this.askPolls.push(after);
    const before = this.told.get(after);
    const now = new Map<number, { rest: string; bytes: number }>();
    const entries = [];
    for (const a of this.asks) {
      const { answer, ...others } = a;
      const rest = JSON.stringify(others);
      const bytes = Buffer.byteLength(answer);
      const old = before?.get(a.id);
      const from = old && bytes >= old.bytes ? old.bytes : 0;
      if (!old || old.rest !== rest || bytes !== old.bytes) entries.push({ ...a, answer: Buffer.from(answer).subarray(from).toString(), answer_from: from });
      now.set(a.id, { rest, bytes });
    }
    this.told.set(++this.askCursor, now);
    return { cursor: this.askCursor, ids: this.asks.map((a) => a.id), entries };
  }

  /** As ask_stop: every answer still coming is done and interrupted; the ids it stopped, and the list. */
  stopAsks() {
    const stopped: number[] = [];
    for (const a of this.asks) {
      if (a.done) continue;
      Object.assign(a, { done: true, interrupted: true });
      stopped.push(a.id);
    }
    return { stopped, entries: this.asks.map((a) => ({ ...a })) };
  }

  upsert(source: string, id: number, text: string, is_final: boolean, start_ms = 0) {
    const rev = ++this.rev;
    const l = this.lines.find((x) => x.id === id && x.source === source);
    if (l) Object.assign(l, { text, is_final, rev });
    else this.lines.push({ id, source, text, is_final, start_ms, rev });
  }

  commands(): LiveCommands {
    return {
      start: async (args) => {
        this.calls.push(`start:${JSON.stringify(args)}`);
        if (this.startError) throw this.startError;
        this.running = true;
        this.lines = [];
        return { stt: "fake", system_device: "Speakers", mic_device: args.useMic ? "Mic" : "Not used" };
      },
      poll: async (after) => {
        this.calls.push(`poll:${after}`);
        if (this.stopping && this.whileStopping) this.stopping = this.whileStopping();
        const lines = (after === null ? this.lines.slice(-40) : this.lines.filter((l) => l.rev > after)).map(({ rev: _r, ...l }) => ({ ...l }));
        return liveStatus({
          running: this.running,
          lines,
          system_level: this.running ? 0.5 : 0,
          mic_level: this.running ? 0.25 : 0,
          mic_silent_ms: 0,
          cursor: this.rev,
          system_muted: this.muted.system,
          mic_muted: this.muted.mic,
          ...(this.running ? {} : { stopping: this.stopping }),
          ...this.extra,
        });
      },
      mute: async (source, muted) => {
        this.muted[source] = muted;
      },
      devices: async () => ({ outputs: [], inputs: [] }),
      setDevice: async (source, id) => {
        this.calls.push(`set:${source}:${id}`);
        if (this.setDeviceError) throw this.setDeviceError;
        return {};
      },
      clear: async () => {
        this.calls.push("clear");
        this.lines = [];
      },
      stop: async () => {
        this.calls.push("stop");
        this.onStop?.();
        this.running = false;
        this.stopping = this.whileStopping !== null;
      },
      askPoll: async (after) => {
        if (typeof after === "number" && this.askDelta) return this.askChanges(after);
        return this.asks.map((a) => ({ ...a }));
      },
      askStop: async () => {
        this.calls.push("askStop");
        return this.stopAsks();
      },
      askClear: async () => {
        this.calls.push("askClear");
        this.asks = [];
      },
      askClearKeep: async () => {
        this.calls.push("askClearKeep");
        const kept = this.stopAsks();
        this.asks = [];
        return kept;
      },
      discardScreenshot: async () => {
        this.calls.push("discard");
      },
      servers: async () => {
        this.calls.push("servers");
        return structuredClone(this.servers);
      },
      providers: async () => {
        this.calls.push("providers");
        return structuredClone(this.providers);
      },
      restartSpeech: async (p) => {
        this.calls.push(`restart:${JSON.stringify(p)}`);
        if (this.restartError) throw this.restartError;
        // As servers_start_runtime: the status reads "starting" before the call answers.
        if (this.servers) this.servers.whisper = { wanted: true, state: "starting", detail: "checking", url: p.url };
        return null;
      },
      skipLastLines: async () => {
        this.calls.push("skip");
      },
    };
  }
}

const session = (over: Partial<Session> = {}) => make("s1", { type: "interview", title: "Acme", createdAt: 1, language: "French", ...over });

function setup(sessions: Session[] = [session()]) {
  const native = new FakeNative();
  let list = sessions;
  let clock = 1_000_000;
  const intervals: (() => void)[] = [];
  const timeouts: { fn: () => void; at: number }[] = [];
  const ended: string[] = [];
  // The session list each time the controller asked for it to be saved at once.
  const saves: Session[][] = [];
  const ctl = new LiveController({
    commands: native.commands(),
    now: () => clock,
    setInterval: (fn) => {
      intervals.push(fn);
      return intervals.length - 1;
    },
    clearInterval: (h) => {
      intervals[h as number] = () => {};
    },
    setTimeout: (fn, ms) => {
      timeouts.push({ fn, at: clock + ms });
      return timeouts.length - 1;
    },
    clearTimeout: (h) => {
      timeouts[h as number].fn = () => {};
    },
    updateSessions: (change) => {
      list = change(list);
    },
    onNativeEnded: (t) => ended.push(t),
    saveNow: () => saves.push(list),
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const tick = async () => {
    for (const fn of intervals) fn();
    await flush();
    await flush();
  };
  return {
    native,
    ctl,
    ended,
    saves,
    tick,
    flush,
    sessions: () => list,
    timeline: (id = "s1") => list.find((s) => s.id === id)?.timeline ?? [],
    advance: (ms: number) => {
      clock += ms;
      for (const t of timeouts.filter((t) => t.at <= clock)) t.fn();
    },
    now: () => clock,
  };
}

describe("connect", () => {
  it("starts with the session's language and devices and marks it live", async () => {
    const t = setup([session({ status: "ended", endedAt: 5, autoGenerate: true })]);
    expect(await t.ctl.connect(t.sessions()[0])).toBe(true);
    expect(t.native.calls[0]).toBe('start:{"language":"French","outputId":null,"inputId":null,"useMic":true,"sessionId":"s1"}');
    const s = t.sessions()[0];
    expect(s.status).toBe("live");
    expect(s.startedAt).toBe(t.now());
    expect("endedAt" in s).toBe(false);
    expect(t.ctl.snapshot).toMatchObject({ live: true, micUsed: true, autoAnswer: true, sessionId: "s1", connecting: false });
  });

  it("rejoining an ended session keeps its start before its first line and counts every live span in its duration", async () => {
    // 4 min 18 s live, ended 142 s before the rejoin.
    const first = 600_000;
    const t = setup([session({ status: "ended", startedAt: first, endedAt: first + 258_000, timeline: [{ id: "system:1", at: first + 1000, kind: "callee", text: "Hello" }] })]);
    expect(await t.ctl.connect(t.sessions()[0])).toBe(true);
    expect(t.sessions()[0]).toMatchObject({ status: "live", startedAt: first, rejoinedAt: t.now(), earlierLiveMs: 258_000 });
    t.native.upsert("system", 1, "Welcome back", true);
    await t.tick();
    t.advance(29_000);
    await t.ctl.end();
    let s = t.sessions()[0];
    expect(s.status).toBe("ended");
    expect(session_duration(s)).toBe(287_000);
    expect(card_detail(s)).toBe("4m 47s \u00b7 Local session");
    // The start is never after a line of the session.
    expect(Math.min(...t.timeline().map((e) => e.at))).toBeGreaterThanOrEqual(s.startedAt!);
    expect(t.timeline().map((e) => e.id)).toEqual(["system:1", "system:1~2"]);

    // A second rejoin counts on from all the spans before it.
    t.advance(60_000);
    await t.ctl.connect(t.sessions()[0]);
    t.advance(13_000);
    await t.ctl.end();
    s = t.sessions()[0];
    expect(s.startedAt).toBe(first);
    expect(session_duration(s)).toBe(300_000);
  });

  it("uses English without a session and shows a start failure as it stands", async () => {
    const t = setup([]);
    t.ctl.setUseMic(false);
    await t.ctl.connect(undefined);
    expect(t.native.calls[0]).toContain('"language":"English"');
    expect(t.ctl.snapshot.micUsed).toBe(false);

    const u = setup();
    u.native.startError = "a live session is already running";
    expect(await u.ctl.connect(u.sessions()[0])).toBe(false);
    expect(u.ctl.snapshot).toMatchObject({ live: false, connecting: false, connectError: "a live session is already running" });
    expect(u.sessions()[0].status).toBe("ready");
  });
});

describe("answers", () => {
  const entry = (over: Partial<AskEntry> = {}): AskEntry => ({ id: 1, kind: "chat", question: "Q", answer: "", has_image: false, done: false, error: null, at_ms: 9, context_note: null, interrupted: false, ...over });

  it("asks only for what changed: a growing answer comes as its new text, an idle poll changes nothing", async () => {
    const t = setup();
    t.native.askDelta = true;
    await t.ctl.connect(t.sessions()[0]);
    t.native.asks = [entry({ answer: "Héllo" })];
    await t.tick();
    expect(t.native.askPolls).toEqual([0]);
    expect(t.ctl.snapshot.answers.map((a) => a.answer)).toEqual(["Héllo"]);

    t.native.asks[0].answer += " wörld 🎉";
    await t.tick();
    expect(t.native.askPolls).toEqual([0, 1]);
    expect(t.ctl.snapshot.answers.map((a) => a.answer)).toEqual(["Héllo wörld 🎉"]);

    // Nothing new: the list keeps its identity and nothing is drawn again.
    const held = t.ctl.snapshot.answers;
    let drawn = 0;
    const stop = t.ctl.subscribe(() => drawn++);
    await t.tick();
    await t.tick();
    stop();
    expect(t.native.askPolls).toEqual([0, 1, 2, 3]);
    expect(t.ctl.snapshot.answers).toBe(held);
    expect(drawn).toBe(0);

    // A second ask and the end of the first: saved once, in order.
    t.native.asks[0].done = true;
    t.native.asks.push(entry({ id: 2, answer: "Second" }));
    await t.tick();
    expect(t.ctl.snapshot.answers.map((a) => [a.id, a.answer, a.done])).toEqual([
      [1, "Héllo wörld 🎉", true],
      [2, "Second", false],
    ]);
    // The first, saved as it grew, is replaced by its finished entry; the second is saved as it stands.
    expect(t.timeline().map((e) => [e.id, e.answer, e.inProgress ?? false])).toEqual([
      ["ai-1", "Héllo wörld 🎉", false],
      ["ai-2", "Second", true],
    ]);
    expect(t.ctl.snapshot.answers[0]).not.toHaveProperty("answer_from");
  });

  it("saves an answer still coming as it grows, at most every half second, as one entry its end replaces", async () => {
    const t = setup();
    t.native.askDelta = true;
    await t.ctl.connect(t.sessions()[0]);
    // Asked: the question is kept at once, before any text.
    t.native.asks = [entry({ kind: "answer", question: "Why Kafka?" })];
    await t.tick();
    const kept = () => t.timeline().map((e) => [e.id, e.question, e.answer, e.inProgress ?? false]);
    expect(kept()).toEqual([["ai-1", "Why Kafka?", "", true]]);
    // Text within the half second waits; after it, the entry grows in place.
    t.native.asks[0].answer = "Because";
    t.advance(GROWING_SAVE_MS - 1);
    await t.tick();
    expect(kept()).toEqual([["ai-1", "Why Kafka?", "", true]]);
    t.advance(1);
    await t.tick();
    expect(kept()).toEqual([["ai-1", "Why Kafka?", "Because", true]]);
    t.native.asks[0].answer = "Because of the log";
    t.advance(GROWING_SAVE_MS);
    await t.tick();
    expect(kept()).toEqual([["ai-1", "Why Kafka?", "Because of the log", true]]);
    // Finished: the same entry, whole and no longer in progress.
    Object.assign(t.native.asks[0], { answer: "Because of the log.", done: true });
    await t.tick();
    expect(kept()).toEqual([["ai-1", "Why Kafka?", "Because of the log.", false]]);

    // One that fails (nothing the page keeps of it today) leaves no entry in progress behind.
    t.native.asks.push(entry({ id: 2, question: "And Redis?", answer: "Red" }));
    t.advance(GROWING_SAVE_MS);
    await t.tick();
    expect(kept().at(-1)).toEqual(["ai-2", "And Redis?", "Red", true]);
    Object.assign(t.native.asks[1], { done: true, error: "provider error: boom" });
    await t.tick();
    expect(t.timeline().filter((e) => e.inProgress)).toEqual([]);
  });

  it("an End while an answer grows keeps its text so far, marked, in the entry saved as it grew", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.asks = [entry({ kind: "answer", question: "Why Kafka?", answer: "Because of" })];
    await t.tick();
    await t.ctl.end();
    expect(t.timeline().map((e) => [e.id, e.answer, e.inProgress ?? false])).toEqual([["ai-1", "Because of\n\n(Cut off when the session ended.)", false]]);
  });

  // A kill or a power cut a moment after End must find the end saved: it is saved at once, each
  // answer still coming as the page shows it, marked as the end cuts it off. What the end then
  // learns takes the place of that entry, never a second one.
  it.each([
    ["stopped by the end", {}, "The budget for\n\n(Cut off when the session ended.)"],
    ["finished whole before the stop reached it", { answer: "The budget is 5.", done: true }, "The budget is 5."],
    ["ended with nothing to keep", { answer: "", done: true }, null],
  ])("End saves the end at once with the answer still coming as it stands; an answer %s then takes its place", async (_name, final, kept) => {
    const t = setup();
    t.native.askDelta = true;
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "What is the budget?", true, 100);
    t.native.asks = [entry({ id: 2, kind: "answer", question: "What is the budget?", answer: "The budget" })];
    await t.tick();
    // More comes natively before the end's own calls reach it.
    Object.assign(t.native.asks[0], { answer: "The budget for" }, final);
    const ending = t.ctl.end();
    expect(t.saves).toHaveLength(1);
    const atEnd = t.saves[0].find((x) => x.id === "s1")!;
    expect(atEnd).toMatchObject({ status: "ended", endedAt: t.now() });
    expect((atEnd.timeline ?? []).map((e) => [e.id, e.text ?? e.answer, e.inProgress ?? false])).toEqual([
      ["system:1", "What is the budget?", false],
      ["ai-2", "The budget\n\n(Cut off when the session ended.)", false],
    ]);
    await ending;
    const rows = t.timeline().map((e) => [e.id, e.text ?? e.answer, e.inProgress ?? false]);
    expect(rows).toEqual([["system:1", "What is the budget?", false], ...(kept === null ? [] : [["ai-2", kept, false]])]);
    expect(t.sessions()[0]).toMatchObject({ status: "ended", endedAt: atEnd.endedAt });
  });

  it("asks for everything again when a reply does not continue what it holds", async () => {
    const t = setup();
    t.native.askDelta = true;
    await t.ctl.connect(t.sessions()[0]);
    t.native.asks = [entry({ answer: "First" })];
    await t.tick();
    // A reply that starts past the end of the held text (one lost on the way) is not applied.
    const real = t.native.askChanges.bind(t.native);
    t.native.askChanges = (after: number) => {
      const r = real(after);
      return { ...r, entries: r.entries.map((e) => ({ ...e, answer_from: e.answer_from + 3 })) };
    };
    t.native.asks[0].answer = "First and more";
    await t.tick();
    expect(t.ctl.snapshot.answers.map((a) => a.answer)).toEqual(["First"]);
    t.native.askChanges = real;
    await t.tick();
    expect(t.native.askPolls.at(-1)).toBe(0);
    expect(t.ctl.snapshot.answers.map((a) => a.answer)).toEqual(["First and more"]);
    // Cleared natively: the ids say so.
    t.native.asks = [];
    await t.tick();
    expect(t.ctl.snapshot.answers).toEqual([]);
  });
});

describe("live poll", () => {
  it("shows partial lines in the caption and saves each final line once, trimmed", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Tell me", false, 100);
    await t.tick();
    expect(t.ctl.snapshot.caption).toBe("Tell me");
    expect(t.timeline()).toEqual([]);
    t.native.upsert("system", 1, "  Tell me about yourself ", true);
    t.native.upsert("mic", 1, "   ", true, 200);
    await t.tick();
    await t.tick();
    expect(t.timeline().map((e) => [e.id, e.kind, e.text])).toEqual([["system:1", "callee", "Tell me about yourself"]]);
    expect(t.ctl.snapshot.caption).toBe("Tell me about yourself");
    t.native.upsert("mic", 2, "Sure", false, 300);
    await t.tick();
    expect(t.ctl.snapshot.caption).toBe("Sure");
    expect(t.ctl.snapshot.levels).toEqual({ system: 0.5, mic: 0.25 });
  });

  it("clears the caption of a partial line that is withdrawn, and saves nothing of it", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Thank you", false, 100);
    await t.tick();
    expect(t.ctl.snapshot.caption).toBe("Thank you");
    t.native.upsert("system", 1, "", true);
    await t.tick();
    expect(t.ctl.snapshot.caption).toBe("");
    expect(t.timeline()).toEqual([]);
  });

  it("stamps a line with the time its utterance began, not the poll time", async () => {
    const t = setup();
    const connectAt = t.now();
    await t.ctl.connect(t.sessions()[0]);
    t.advance(10_000);
    t.native.upsert("system", 1, "First", true, 2_000);
    t.native.upsert("mic", 2, "Second", true, 6_500);
    await t.tick();
    expect(t.timeline().map((e) => e.at)).toEqual([connectAt + 2_000, connectAt + 6_500]);
  });

  it("loses no line when many arrive between polls, as while the live screen is away", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    for (let i = 1; i <= 100; i++) t.native.upsert("system", i, `line ${i}`, true, i * 10);
    await t.tick();
    expect(t.timeline()).toHaveLength(100);
    t.ctl.leave(t.sessions()[0]);
    t.native.upsert("mic", 101, "after leaving", true, 5000);
    await t.tick();
    expect(t.timeline().at(-1)?.text).toBe("after leaving");
  });

  it("keeps saving to the session connected, and nothing for one that does not save", async () => {
    const t = setup([session(), session({ id: "s2" })]);
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Hello", true);
    await t.tick();
    expect(t.timeline("s1")).toHaveLength(1);
    expect(t.timeline("s2")).toHaveLength(0);

    const u = setup([session({ saveTranscript: false })]);
    await u.ctl.connect(u.sessions()[0]);
    u.native.upsert("system", 1, "Hello", true);
    await u.tick();
    expect(u.timeline()).toEqual([]);
    expect(u.ctl.snapshot.caption).toBe("Hello");
  });

  it("saves finished answers once; interrupted ones with the stop note, failed ones with their text and what happened, running ones as they stand", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    const base = { kind: "answer", question: "Q", has_image: false, context_note: null };
    t.native.asks = [
      { ...base, id: 1, answer: "A1", done: true, error: null, at_ms: 5, interrupted: false },
      { ...base, id: 2, answer: "partial", done: true, error: null, at_ms: 6, interrupted: true },
      { ...base, id: 3, answer: "x", done: true, error: "boom", at_ms: 7, interrupted: false },
      { ...base, id: 4, answer: "runs", done: false, error: null, at_ms: 8, interrupted: false },
      // All the model sent, stopped at its answer length limit: kept, marked so.
      { ...base, id: 5, answer: "The first step is to open the", done: true, error: "The answer was cut short: the model reached its answer length limit.", at_ms: 9, interrupted: false },
    ];
    await t.tick();
    await t.tick();
    expect(t.timeline().map((e) => [e.id, e.at, e.answer, e.inProgress ?? false])).toEqual([
      ["ai-1", 5, "A1", false],
      ["ai-2", 6, "partial\n\n(Stopped before it finished.)", false],
      ["ai-3", 7, "x\n\n(The answer failed: boom)", false],
      ["ai-5", 9, "The first step is to open the\n\n(Cut short: the model reached its answer length limit.)", false],
      ["ai-4", 8, "runs", true],
    ]);
    expect(t.ctl.isAskRunning()).toBe(true);
    expect(t.ctl.snapshot.answers).toHaveLength(5);
  });

  it("shows the mute state the native side reports", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.ctl.mute("mic", true);
    expect(t.ctl.snapshot.muted).toEqual({ system: false, mic: true });
    t.native.muted = { system: true, mic: false };
    await t.tick();
    expect(t.ctl.snapshot.muted).toEqual({ system: true, mic: false });
  });

  it.each([
    [{ health: "recovering", health_message: "Reconnecting the microphone" }, "Reconnecting the microphone"],
    [{ stt_errors: 2 }, STT_FAILING_TEXT],
    [{ stream_errors: 3 }, AUDIO_DEVICE_ERROR_TEXT],
    [{ health: "failed", health_message: "" , stream_errors: 1 }, ""],
  ])("status %j gives the notice %j", async (extra, notice) => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.extra = extra;
    await t.tick();
    expect(t.ctl.snapshot.liveNotice).toBe(notice);
  });

  it("lets the recognition failure notice expire 15 s after the count last grew", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.extra = { stt_errors: 1 };
    await t.tick();
    expect(t.ctl.snapshot.liveNotice).toBe(STT_FAILING_TEXT);
    t.advance(15_000);
    await t.tick();
    expect(t.ctl.snapshot.liveNotice).toBe("");
  });

  it.each([
    [undefined, null],
    [5999, null],
    [Number.NaN, null],
    [6000, "Microphone silent: muted or blocked?"],
  ])("mic silence %s gives %s", (ms, short) => {
    expect(mic_silent_notice(ms)?.short ?? null).toBe(short);
  });

  it("shows a notice and ends the session when the native side stopped it", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Last words", true);
    t.native.running = false;
    await t.tick();
    expect(t.timeline().map((e) => e.text)).toEqual(["Last words"]);
    expect(t.ctl.snapshot.live).toBe(false);
    expect(t.ctl.snapshot.liveNotice).toBe(NATIVE_ENDED_TEXT);
    expect(t.ended).toEqual([NATIVE_ENDED_TEXT]);
    expect(t.sessions()[0]).toMatchObject({ status: "ended", endedAt: t.now() });
    const polls = t.native.calls.filter((c) => c.startsWith("poll")).length;
    await t.tick();
    expect(t.native.calls.filter((c) => c.startsWith("poll")).length).toBe(polls);
  });

  it("does not take the empty hub of a running device switch for an ended session", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    let release: () => void = () => {};
    const commands = t.native.commands();
    t.ctl.setEnv({ commands: { ...commands, setDevice: () => new Promise<unknown>((r) => (release = () => r({}))) } });
    const pick = t.ctl.pickDevice("mic", "usb");
    t.native.running = false;
    await t.tick();
    expect(t.ctl.snapshot.live).toBe(true);
    t.native.running = true;
    release();
    await pick;
    await t.tick();
    expect(t.ctl.snapshot.live).toBe(true);
    expect(t.ctl.snapshot.selected.mic).toBe("usb");
  });
});

describe("devices", () => {
  it("restores the earlier choice and shows the error for 8 s after a failed switch", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.setDeviceError = "The microphone is switched off for this session (system audio only).";
    await t.ctl.pickDevice("mic", "usb");
    expect(t.ctl.snapshot.selected).toEqual({ system: null, mic: null });
    expect(t.ctl.snapshot.deviceError).toBe(t.native.setDeviceError);
    t.advance(DEVICE_ERROR_MS - 1);
    expect(t.ctl.snapshot.deviceError).not.toBe("");
    t.advance(1);
    expect(t.ctl.snapshot.deviceError).toBe("");
  });
});

describe("clear and end", () => {
  it("takes the unseen lines before clearing the native store", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Just said", true);
    await t.ctl.clearTranscript();
    expect(t.timeline().map((e) => e.text)).toEqual(["Just said"]);
    expect(t.ctl.snapshot.caption).toBe("");
    expect(t.native.calls.slice(-2)).toEqual([expect.stringMatching(/^poll:/), "clear"]);
  });

  it("takes the last lines and answers before and after stopping, then clears", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Before stop", true, 100);
    t.native.onStop = () => t.native.upsert("mic", 2, "Flushed by stop", true, 200);
    t.native.asks = [{ id: 1, kind: "answer", question: "Q", answer: "A", has_image: false, done: true, error: null, at_ms: 9, context_note: null, interrupted: false }];
    await t.ctl.end();
    expect(t.timeline().map((e) => e.id).sort()).toEqual(["ai-1", "mic:2", "system:1"]);
    expect(t.sessions()[0].status).toBe("ended");
    expect(t.ctl.snapshot).toMatchObject({ live: false, answers: [] });
    const order = t.native.calls.filter((c) => ["askStop", "stop", "askClear", "discard"].includes(c));
    expect(order).toEqual(["askStop", "stop", "askClear", "discard"]);
  });

  it.each([
    ["the End choice", "end"],
    ["the native side's own end", "native"],
  ])("keeps an answer still coming at %s with its question and the text so far, marked as cut off by the end", async (_name, how) => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    const base = { kind: "chat", has_image: false, error: null, context_note: null, interrupted: false, done: false };
    t.native.asks = [
      { ...base, id: 1, question: "Done one?", answer: "Yes.", at_ms: 5, done: true },
      { ...base, id: 2, question: "What is the budget?", answer: "The budget for next", at_ms: 6 },
      { ...base, id: 3, question: "And the plan?", answer: "", at_ms: 7 },
    ];
    await t.tick(); // the finished answer is saved by the poll
    if (how === "end") {
      await t.ctl.end();
    } else {
      t.native.running = false;
      await t.tick();
      await t.flush();
    }
    expect(t.timeline().map((e) => [e.id, e.question, e.answer])).toEqual([
      ["ai-1", "Done one?", "Yes."],
      ["ai-2", "What is the budget?", "The budget for next\n\n(Cut off when the session ended.)"],
      ["ai-3", "And the plan?", "(Cut off when the session ended.)"],
    ]);
    expect(t.sessions()[0].status).toBe("ended");
  });

  it("keeps every question when the answers are cleared: the one still coming with its text so far, marked as stopped", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.askDelta = true;
    const base = { kind: "chat", has_image: false, error: null, context_note: null, interrupted: false, done: false };
    t.native.asks = [
      { ...base, id: 1, question: "Done one?", answer: "Yes.", at_ms: 5, done: true },
      { ...base, id: 2, question: "What is the budget?", answer: "The budget for", at_ms: 6 },
    ];
    await t.tick();
    // A poll still out when Clear is pressed brings nothing of the cleared list back.
    let late: () => void = () => {};
    const commands = t.native.commands();
    t.ctl.setEnv({ commands: { ...commands, askPoll: (after) => new Promise((ok) => (late = () => ok(commands.askPoll(after)))) } });
    await t.tick();
    t.native.asks[1].answer = "The budget for next";
    // Finished between two polls: taken by the clear, not lost to it.
    t.native.asks.push({ ...base, id: 3, question: "And the plan?", answer: "Hire two people.", at_ms: 7, done: true });
    await t.ctl.clearAnswers();
    late();
    await t.flush();
    expect(t.ctl.snapshot.answers).toEqual([]);
    expect(t.native.asks).toEqual([]);
    expect(t.timeline().map((e) => [e.id, e.question, e.answer])).toEqual([
      ["ai-1", "Done one?", "Yes."],
      ["ai-2", "What is the budget?", "The budget for next\n\n(Stopped when the answers were cleared.)"],
      ["ai-3", "And the plan?", "Hire two people."],
    ]);
    expect(t.ctl.isAskRunning()).toBe(false);
    // The next answers come as they are asked; nothing cleared is saved twice.
    t.ctl.setEnv({ commands });
    t.native.asks = [{ ...base, id: 4, question: "Next?", answer: "Next.", at_ms: 8, done: true }];
    await t.tick();
    await t.tick();
    expect(t.ctl.snapshot.answers.map((a) => a.id)).toEqual([4]);
    expect(t.timeline().map((e) => e.id)).toEqual(["ai-1", "ai-2", "ai-3", "ai-4"]);
  });

  it("keeps the sentence in progress when End comes during a device switch", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "Before the switch.", true, 100);
    await t.tick();
    // The switch has the session out of the native hub: not running, not stopping, switching.
    t.native.extra = { switching: true };
    const pick = t.ctl.pickDevice("system", "usb");
    t.native.running = false;
    let polls = -1;
    t.native.onStop = () => (polls = 0);
    const commands = t.native.commands();
    t.ctl.setEnv({
      commands: {
        ...commands,
        poll: (after) => {
          if (polls >= 0 && ++polls === 6) {
            // The old pipeline finishes the sentence; the switch is over and so is the session.
            t.native.upsert("system", 2, "The sentence in progress.", true, 200);
            t.native.extra = { switching: false };
          }
          return commands.poll(after);
        },
      },
    });
    const ended = t.ctl.end();
    for (let i = 0; i < 20; i++) {
      await t.flush();
      t.advance(LIVE_POLL_MS);
    }
    await ended;
    await pick;
    expect(t.timeline().map((e) => e.text)).toEqual(["Before the switch.", "The sentence in progress."]);
    expect(t.ended).toEqual([]);
  });

  it("finishes an End under way when the quit comes a moment after it, its wait for lines cut short", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.whileStopping = () => true; // a recogniser that never answers
    const base = { kind: "chat", has_image: false, error: null, context_note: null, interrupted: false, done: false };
    t.native.asks = [{ ...base, id: 1, question: "What is the budget?", answer: "The budget", at_ms: 5 }];
    let endDone = false;
    void t.ctl.end().then(() => (endDone = true));
    await t.flush();
    let quitDone = false;
    const quit = t.ctl.finishEnding(QUIT_LINES_MS).then(() => (quitDone = true));
    for (let waited = 0; !quitDone && waited <= QUIT_LINES_MS + 4 * LIVE_POLL_MS; waited += LIVE_POLL_MS) {
      await t.flush();
      t.advance(LIVE_POLL_MS);
    }
    await t.flush();
    expect(quitDone).toBe(true);
    expect(endDone).toBe(true);
    await quit;
    expect(t.sessions()[0]).toMatchObject({ status: "ended" });
    expect(t.timeline().map((e) => e.answer)).toEqual(["The budget\n\n(Cut off when the session ended.)"]);
    // With no end under way there is nothing to wait for.
    await t.ctl.finishEnding(QUIT_LINES_MS);
  });

  it("takes the lines the stopped pipeline still finishes while it is ending, and gives up on a hung one", async () => {
    // The last sentence comes two polls after the stop.
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    let polls = 0;
    t.native.whileStopping = () => {
      if (++polls < 3) return true;
      t.native.upsert("system", 7, "The sentence in progress.", true, 100);
      return false;
    };
    const ended = t.ctl.end();
    for (let i = 0; i < 10; i++) {
      await t.flush();
      t.advance(LIVE_POLL_MS);
    }
    await ended;
    expect(t.timeline().map((e) => e.text)).toEqual(["The sentence in progress."]);

    // A recogniser that never answers: the end is over once END_LINES_MS have passed.
    const u = setup();
    await u.ctl.connect(u.sessions()[0]);
    u.native.whileStopping = () => true;
    let done = false;
    const hung = u.ctl.end().then(() => (done = true));
    for (let waited = 0; !done && waited <= END_LINES_MS + 4 * LIVE_POLL_MS; waited += LIVE_POLL_MS) {
      await u.flush();
      u.advance(LIVE_POLL_MS);
    }
    await u.flush();
    expect(done).toBe(true);
    await hung;
    expect(u.native.calls.slice(-2)).toEqual(["askClear", "discard"]);
    expect(u.sessions()[0].status).toBe("ended");
  });
});

describe("a session the application never got to end", () => {
  // The native side notes the session alive in the store by itself; the page names the session at
  // the start and never writes a heartbeat of its own, so a stalled page's saves cannot age it.
  it("names its session to the native start and leaves the heartbeat alone while it polls", async () => {
    const t = setup([session(), session({ id: "other" })]);
    await t.ctl.connect(t.sessions()[0]);
    expect(JSON.parse(t.native.calls[0].slice("start:".length)).sessionId).toBe("s1");
    const started = t.sessions()[0];
    expect(started.aliveAt).toBe(t.now());
    for (let i = 0; i < 200; i++) {
      t.advance(LIVE_POLL_MS);
      await t.tick();
    }
    expect(t.sessions()[0]).toBe(started); // no change of the page's reached the session
  });
});

describe("auto-answer hook", () => {
  it("hands final lines to the queue only while Auto Answer is on and runs the questions it gives", async () => {
    const t = setup([session({ autoGenerate: true })]);
    const noted: string[] = [];
    const asked: string[] = [];
    let pending: string | null = null;
    t.ctl.setEnv({
      answerQuestion: (q) => asked.push(q),
      autoAnswer: {
        reset: () => {},
        note: (lines) => {
          noted.push(...lines.map((l) => l.text));
          pending = lines[0].text;
        },
        next: (on, running) => {
          const q = on && !running ? pending : null;
          pending = null;
          return q;
        },
        settle: vi.fn(),
        counters: () => ({ waiting: 0, skipped: [], evicted: 0 }),
      },
    });
    await t.ctl.connect(t.sessions()[0]);
    t.native.upsert("system", 1, "What is a heap?", true);
    await t.tick();
    expect(noted).toEqual(["What is a heap?"]);
    expect(asked).toEqual(["What is a heap?"]);
    t.ctl.setAutoAnswer(false);
    t.native.upsert("system", 2, "And a stack?", true);
    await t.tick();
    expect(noted).toHaveLength(1);
  });
});

describe("the session's speech service", () => {
  const URL = "http://127.0.0.1:8082";
  const profile = { url: URL, model: "ggml-base.en.bin", language: "en" };
  const whisper = (state: string, detail = "", over: Record<string, unknown> = {}) => ({ wanted: true, state, detail, url: URL, ...over });
  const base: NoticeInput = { health: "ok", healthMessage: "", sttFailing: false, streamErrors: 0, server: null, profile: null, again: false };
  const NOT_TRANSCRIBING = "The speech service is not answering: nothing is being transcribed";

  it.each<[string, Partial<NoticeInput>, string, string[]]>([
    ["all well", { server: whisper("ready"), profile }, "", []],
    ["own server killed, starting again", { server: whisper("starting", "stopped (killed by signal 9 (Killed)); starting it again"), profile, health: "failed", healthMessage: NOT_TRANSCRIBING },
      "Velquin's speech server stopped (killed by signal 9 (Killed)); starting it again…", []],
    ["own server hung, the next try after a pause", { server: whisper("starting", "stopped answering; starting it again in 2 s"), profile },
      "Velquin's speech server stopped answering; starting it again in 2 s…", []],
    ["own server loading after its stop", { server: whisper("starting", "loading the speech model ggml-base.en.bin"), profile, again: true },
      "Starting Velquin's speech server again: loading the speech model ggml-base.en.bin…", []],
    ["own server loading for the first time", { server: whisper("starting", "loading the speech model ggml-base.en.bin"), profile },
      "Starting Velquin's speech server: loading the speech model ggml-base.en.bin…", []],
    ["own server given up", { server: whisper("failed", "the server exited while starting (exit code 1); see its log: /x.log"), profile },
      "Velquin's speech server is not running: the server exited while starting (exit code 1); see its log: /x.log", ["restart", "providers"]],
    ["own server answers but the session hears nothing", { server: whisper("ready"), profile, health: "failed", healthMessage: NOT_TRANSCRIBING },
      NOT_TRANSCRIBING, ["restart"]],
    ["own server, recognition failing", { server: whisper("ready"), profile, sttFailing: true }, STT_FAILING_TEXT, ["restart"]],
    ["someone else's server at the address", { server: whisper("external", "already running"), profile, health: "failed", healthMessage: NOT_TRANSCRIBING },
      NOT_TRANSCRIBING, ["providers"]],
    ["own server at another address", { server: whisper("ready", "", { url: "http://127.0.0.1:9999" }), profile, health: "failed", healthMessage: NOT_TRANSCRIBING },
      NOT_TRANSCRIBING, ["providers"]],
    ["a cloud service", { health: "failed", healthMessage: NOT_TRANSCRIBING }, NOT_TRANSCRIBING, ["providers"]],
    ["a cloud service, recognition failing", { sttFailing: true }, STT_FAILING_TEXT, ["providers"]],
    ["a native text with a small first letter", { health: "failed", healthMessage: "speech recognition (you) stopped" }, "Speech recognition (you) stopped", ["providers"]],
    ["a device error offers nothing", { streamErrors: 3 }, AUDIO_DEVICE_ERROR_TEXT, []],
  ])("%s", (_what, input, text, actions) => {
    expect(live_notice({ ...base, ...input })).toEqual({ text, actions });
  });

  it.each<[string, unknown, unknown]>([
    ["whisper.cpp on this computer", { active_transcription: "w", profiles: [{ id: "w", protocol: "whisper-cpp", base_url: URL, model: "ggml-base.en.bin", language: "en" }] }, profile],
    ["no model or language", { active_transcription: "w", profiles: [{ id: "w", protocol: "whisper-cpp", base_url: "http://localhost:8082/", model: "", language: null }] }, { url: "http://localhost:8082/", model: null, language: null }],
    ["whisper.cpp on another computer", { active_transcription: "w", profiles: [{ id: "w", protocol: "whisper-cpp", base_url: "http://192.168.1.5:8082" }] }, null],
    ["a cloud service", { active_transcription: "o", profiles: [{ id: "o", protocol: "openai-transcription", base_url: "https://api.openai.com/v1" }] }, null],
    ["no active profile", { active_transcription: null, profiles: [] }, null],
    ["no answer", null, null],
  ])("the speech profile of %s", (_what, view, expected) => {
    expect(speech_profile_of(view)).toEqual(expected);
  });

  /** A connected session on Velquin's own speech server at URL, whose server is ready. */
  async function onOwnServer() {
    const t = setup();
    t.native.providers = { active_transcription: "w", profiles: [{ id: "w", protocol: "whisper-cpp", base_url: URL, model: "ggml-base.en.bin", language: "en" }] };
    t.native.servers = { whisper: whisper("ready", "started by Velquin (ggml-base.en.bin)"), llama: { wanted: false, state: "off", detail: "", url: "" } };
    await t.ctl.connect(t.sessions()[0]);
    await t.flush();
    await t.flush();
    return t;
  }
  const serversAsked = (t: ReturnType<typeof setup>) => t.native.calls.filter((c) => c === "servers").length;

  it("follows Velquin's own server while it stops and starts again, and the notice goes once it is back", async () => {
    const t = await onOwnServer();
    expect(serversAsked(t)).toBe(1);
    await t.tick();
    expect(t.ctl.snapshot).toMatchObject({ liveNotice: "", noticeActions: [] });
    // Asked at most every SERVERS_POLL_MS, however often the live poll runs.
    for (let i = 0; i < 3; i++) await t.tick();
    expect(serversAsked(t)).toBe(1);

    t.native.servers!.whisper = whisper("starting", "stopped (killed by signal 9 (Killed)); starting it again");
    t.native.extra = { health: "failed", health_message: NOT_TRANSCRIBING };
    t.advance(SERVERS_POLL_MS);
    await t.tick();
    await t.flush();
    expect(serversAsked(t)).toBe(2);
    expect(t.ctl.snapshot).toMatchObject({ liveNotice: "Velquin's speech server stopped (killed by signal 9 (Killed)); starting it again…", noticeActions: [] });

    t.native.servers!.whisper = whisper("starting", "loading the speech model ggml-base.en.bin");
    t.advance(SERVERS_POLL_MS);
    await t.tick();
    await t.flush();
    expect(t.ctl.snapshot.liveNotice).toBe("Starting Velquin's speech server again: loading the speech model ggml-base.en.bin…");

    // Back: the notice goes as soon as both the server and the session say so.
    t.native.servers!.whisper = whisper("ready", "started by Velquin (ggml-base.en.bin)");
    t.advance(SERVERS_POLL_MS);
    await t.tick();
    await t.flush();
    expect(t.ctl.snapshot.liveNotice).toBe(NOT_TRANSCRIBING);
    expect(t.ctl.snapshot.noticeActions).toEqual(["restart"]);
    t.native.extra = {};
    await t.tick();
    expect(t.ctl.snapshot).toMatchObject({ liveNotice: "", noticeActions: [] });

    // Not asked after the end.
    await t.ctl.end();
    const asked = serversAsked(t);
    t.advance(10 * SERVERS_POLL_MS);
    await t.tick();
    expect(serversAsked(t)).toBe(asked);
  });

  it("restarts Velquin's own server from the live bar, and shows a refusal as it stands", async () => {
    const t = await onOwnServer();
    t.native.servers!.whisper = whisper("failed", "the server exited while starting (exit code 1); see its log: /x.log");
    t.advance(SERVERS_POLL_MS);
    await t.tick();
    await t.flush();
    expect(t.ctl.snapshot.noticeActions).toEqual(["restart", "providers"]);

    t.native.restartError = "Only servers on this computer can be started by Velquin.";
    await t.ctl.restartSpeechServer();
    expect(t.native.calls).toContain(`restart:${JSON.stringify(profile)}`);
    expect(t.ctl.snapshot).toMatchObject({ deviceError: "Only servers on this computer can be started by Velquin.", restarting: false });

    t.native.restartError = null;
    const asked = serversAsked(t);
    const restarting = t.ctl.restartSpeechServer();
    expect(t.ctl.snapshot.restarting).toBe(true);
    // A second press while the first is on its way starts nothing more.
    await t.ctl.restartSpeechServer();
    await restarting;
    expect(t.native.calls.filter((c) => c.startsWith("restart:"))).toHaveLength(2);
    // The status is asked for at once, and the notice says it starts again.
    expect(serversAsked(t)).toBe(asked + 1);
    expect(t.ctl.snapshot).toMatchObject({ restarting: false, liveNotice: "Starting Velquin's speech server again: checking…", noticeActions: [] });
  });

  it("never asks for the servers of a session on a cloud service, and offers Providers", async () => {
    const t = setup();
    t.native.providers = { active_transcription: "o", profiles: [{ id: "o", protocol: "openai-transcription", base_url: "https://api.openai.com/v1" }] };
    await t.ctl.connect(t.sessions()[0]);
    t.native.extra = { health: "failed", health_message: NOT_TRANSCRIBING };
    for (let i = 0; i < 3; i++) {
      t.advance(SERVERS_POLL_MS);
      await t.tick();
    }
    expect(serversAsked(t)).toBe(0);
    expect(t.ctl.snapshot).toMatchObject({ liveNotice: NOT_TRANSCRIBING, noticeActions: ["providers"] });
    await t.ctl.restartSpeechServer();
    expect(t.native.calls.some((c) => c.startsWith("restart:"))).toBe(false);
  });

  it("an end says while the last lines are still to come, and Skip ends the wait at once", async () => {
    const t = setup();
    await t.ctl.connect(t.sessions()[0]);
    t.native.whileStopping = () => true; // lines of captured audio still on their way
    t.native.extra = { pending_ms: { system: 9400, mic: 3100 } };
    let done = false;
    const ending = t.ctl.end().then(() => (done = true));
    await t.flush();
    await t.flush();
    expect(t.ctl.snapshot).toMatchObject({ finishing: true, pendingMs: 12_500 });
    expect(finishing_text(t.ctl.snapshot.pendingMs)).toBe("Ending the session: transcribing the last lines (13 s of speech)…");
    expect(finishing_text(null)).toBe(FINISHING_TEXT);
    expect(finishing_text(400)).toBe(FINISHING_TEXT);
    t.ctl.skipLastLines();
    expect(t.native.calls).toContain("skip");
    // The wait ends at its next turn, long before its limit.
    for (let i = 0; i < 3 && !done; i++) {
      t.advance(LIVE_POLL_MS);
      await t.flush();
      await t.flush();
    }
    await ending;
    expect(done).toBe(true);
    expect(t.ctl.snapshot).toMatchObject({ finishing: false, pendingMs: null });
    expect(t.sessions()[0].status).toBe("ended");
    // Skip means nothing once the end is over.
    const calls = t.native.calls.length;
    t.ctl.skipLastLines();
    expect(t.native.calls.length).toBe(calls);
  });
});
