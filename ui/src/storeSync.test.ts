import { describe, expect, it } from "vitest";
import { LEGACY_KEY, SessionStoreSync, compute_session_delta, moved_notice, snapshot_set_of, type StoreDelta, type SyncEnvironment } from "./storeSync";
import { append_timeline_entries, clear_timeline, delete_session, type Session } from "./sessions";
import { session } from "./testing/fixtures";

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.has(k) ? this.items.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

/** A scripted store: answers as the real commands do and records every delta. */
function harness(opts: { status?: object; list?: Session[]; migrate?: object | string; inHost?: boolean; liveRunning?: boolean } = {}) {
  const applied: StoreDelta[] = [];
  const calls: string[] = [];
  const timers: { fn: () => void; ms: number; live: boolean }[] = [];
  let applyGate: Promise<void> | null = null;
  let applyFails: string | null = null;
  let applyFailsOnce: string | null = null;
  let applyReply: unknown = null;
  let listFails: string | null = null;
  let stored = opts.list ?? [];
  const storage = new MemoryStorage();
  let clock = 5000;
  const env: SyncEnvironment = {
    inHost: opts.inHost ?? true,
    storage,
    now: () => clock,
    setTimer: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (h) => void ((h as { live: boolean }).live = false),
    ...(opts.liveRunning === undefined ? {} : { liveRunning: async () => (calls.push("liveRunning"), opts.liveRunning!) }),
    commands: {
      status: async () => (calls.push("status"), { ready: true, error: null, notice: null, legacyMigratedAt: 1, ...opts.status }),
      migrateLegacy: async (raw) => {
        calls.push(`migrate:${raw}`);
        if (typeof opts.migrate === "string") throw opts.migrate;
        return { alreadyDone: false, sessions: 0, skipped: [], verified: true, ...opts.migrate };
      },
      list: async () => {
        calls.push("list");
        if (listFails) throw listFails;
        return structuredClone(stored);
      },
      apply: async (delta) => {
        if (applyGate) await applyGate;
        if (applyFails) throw applyFails;
        if (applyFailsOnce) {
          const text = applyFailsOnce;
          applyFailsOnce = null;
          throw text;
        }
        applied.push(structuredClone(delta as StoreDelta));
        const reply = applyReply;
        applyReply = null;
        return reply;
      },
    },
  };
  const sync = new SessionStoreSync(env);
  return {
    sync,
    storage,
    applied,
    calls,
    timers,
    advance(ms: number) {
      clock += ms;
    },
    /** Runs the pending save timer, as 350 ms of quiet would. */
    async tick() {
      const t = timers.filter((x) => x.live).pop();
      expect(t?.ms).toBe(350);
      for (const x of timers) x.live = false;
      t!.fn();
      await sync.flush();
    },
    gate() {
      let open!: () => void;
      applyGate = new Promise((r) => (open = r));
      return () => {
        applyGate = null;
        open();
      };
    },
    failApply(text: string | null) {
      applyFails = text;
    },
    /** The next apply is refused with `text`; the store then lists `list` (the file now in place). */
    refuseNextApply(text: string, list: Session[]) {
      applyFailsOnce = text;
      stored = list;
    },
    failList(text: string | null) {
      listFails = text;
    },
    /** The next apply that succeeds answers with `reply`. */
    replyToNextApply(reply: unknown) {
      applyReply = reply;
    },
  };
}

describe("compute_session_delta", () => {
  const base = [session("a", { timeline: Array.from({ length: 500 }, (_, i) => ({ id: `system:${i}`, at: i, kind: "callee" as const, text: `t${i}` })) }), session("b")];

  it("skips unchanged sessions and sends only the new line of a long timeline", () => {
    const snaps = snapshot_set_of(base);
    expect(compute_session_delta(snaps, base)).toBeNull();
    const next = append_timeline_entries(base, "a", [{ id: "system:500", at: 9, kind: "callee", text: "new" }]);
    const r = compute_session_delta(snaps, next)!;
    expect(r.delta.deleteSessions).toEqual([]);
    expect(r.delta.sessions).toHaveLength(1);
    expect(r.delta.sessions[0]).toMatchObject({ entriesUpsert: [{ id: "system:500" }], entriesRemove: [], hasTimeline: true });
    expect(r.delta.sessions[0].meta).not.toHaveProperty("timeline");
    expect(r.next.get("b")).toBe(snaps.get("b"));
  });

  it("clearing sends every former id; a session without timeline says so; deletes list the id only", () => {
    const snaps = snapshot_set_of(base);
    const cleared = compute_session_delta(snaps, clear_timeline(base, "a"))!;
    expect(cleared.delta.sessions[0].entriesRemove).toHaveLength(500);
    expect(cleared.delta.sessions[0].hasTimeline).toBe(true);
    const fresh = compute_session_delta(new Map(), [session("c")])!;
    expect(fresh.delta.sessions[0]).toMatchObject({ entriesUpsert: [], entriesRemove: [], hasTimeline: false });
    const deleted = compute_session_delta(snaps, delete_session(base, "b"))!;
    expect(deleted.delta).toEqual({ sessions: [], deleteSessions: ["b"] });
  });

  it("a rebuilt but equal object sends nothing", () => {
    const snaps = snapshot_set_of(base);
    expect(compute_session_delta(snaps, [{ ...base[0] }, base[1]])).toBeNull();
  });
});

describe("SessionStoreSync", () => {
  it("leaves a live session live while the native side still runs it (a reload during a call), its answer in progress too", async () => {
    const open = { id: "ai-1", at: 20, kind: "ai" as const, question: "Q", answer: "Bec", inProgress: true };
    for (const running of [true, false]) {
      const h = harness({ list: [session("live", { status: "live", startedAt: 10, timeline: [open] }), session("r")], liveRunning: running });
      await h.sync.load();
      const st = h.sync.getState();
      expect(h.calls).toContain("liveRunning");
      const s = st.sessions.find((x) => x.id === "live")!;
      expect([s.status, s.timeline![0].inProgress ?? false]).toEqual(running ? ["live", true] : ["ended", false]);
      expect(st.staleLive?.map((x) => x.id)).toEqual(["live"]);
    }
    // Nothing live: the native side is not asked.
    const h = harness({ list: [session("r")], liveRunning: true });
    await h.sync.load();
    expect(h.calls).not.toContain("liveRunning");
  });

  it("loads from the store, ends stale live sessions and saves that change", async () => {
    const h = harness({ list: [session("live", { status: "live", startedAt: 10, endedAt: 40 }), session("r")] });
    await h.sync.load();
    const st = h.sync.getState();
    expect(st.phase).toBe("store");
    expect(st.sessions.map((s) => [s.id, s.status, s.endedAt])).toEqual([["live", "ended", 40], ["r", "ready", undefined]]);
    // What was live is kept as loaded, for taking up a call that still runs natively.
    expect(st.staleLive?.map((s) => [s.id, s.status])).toEqual([["live", "live"]]);
    await h.tick();
    expect(h.applied).toHaveLength(1);
    expect(h.applied[0].sessions.map((c) => [c.meta.id, c.meta.status])).toEqual([["live", "ended"]]);
  });

  it("moves the old copy once and words the notice", async () => {
    const h = harness({ status: { legacyMigratedAt: null }, migrate: { sessions: 2, skipped: [{}] } });
    h.storage.items.set(LEGACY_KEY, '[{"id":"x"}]');
    await h.sync.load();
    expect(h.calls).toContain('migrate:[{"id":"x"}]');
    expect(h.sync.getState().notice).toBe(moved_notice(2, 1));
    expect(moved_notice(1, 0)).toBe("Your 1 saved session moved to Velquin's new local database. The old copy was left in place.");
    expect(moved_notice(3, 2)).toContain("(2 unreadable items were skipped but kept in the backup copy)");
    const empty = harness({ status: { legacyMigratedAt: null } });
    await empty.sync.load();
    expect(empty.calls).toContain("migrate:[]");
    expect(empty.sync.getState()).toMatchObject({ phase: "store", notice: "" });
  });

  it.each([
    ["outside the host", { inHost: false }, "(Error: not running in the desktop app)"],
    ["database not ready", { status: { ready: false, error: "disk full" } }, "(Error: disk full)"],
    ["database not ready, no text", { status: { ready: false, error: "" } }, "(Error: the session database could not be opened)"],
    ["move not verified", { status: { legacyMigratedAt: 0 }, migrate: { verified: false } }, "(Error: the move to the new database could not be verified)"],
    ["a command rejects", { status: { legacyMigratedAt: null }, migrate: "the browser-storage copy is not a list of sessions" }, "(the browser-storage copy is not a list of sessions)"],
  ] as const)("falls back to web storage when %s", async (_name, opts, reason) => {
    const h = harness(opts as never);
    h.storage.items.set(LEGACY_KEY, JSON.stringify([session("old", { status: "live" })]));
    await h.sync.load();
    const st = h.sync.getState();
    expect(st.phase).toBe("fallback");
    expect(st.notice).toBe(`Saved sessions could not be opened from the new database ${reason}. Velquin is using the old storage for now; nothing was changed.`);
    expect(st.sessions.map((s) => [s.id, s.status])).toEqual([["old", "ended"]]);
    expect(st.staleLive?.map((s) => s.id)).toEqual(["old"]);
  });

  it("fallback writes the whole list after a change, keeps an unreadable copy, and shows a failed write", async () => {
    const h = harness({ inHost: false });
    h.storage.items.set(LEGACY_KEY, "not json");
    await h.sync.load();
    await h.tick(); // the phase change saves, but the list equals the base text
    expect(h.storage.items.get(LEGACY_KEY)).toBe("not json");
    h.sync.setSessions((l) => [session("n"), ...l]);
    await h.tick();
    expect(JSON.parse(h.storage.items.get(LEGACY_KEY)!)).toEqual([session("n")]);
    expect(h.storage.items.get(`${LEGACY_KEY}.unreadable-5000`)).toBe("not json");
    h.storage.failWrites = true;
    h.sync.setSessions((l) => [session("m"), ...l]);
    await h.tick();
    expect(h.sync.getState().saveError).toMatch(/^Your latest changes could not be saved: QuotaExceededError/);
    h.storage.failWrites = false;
    await h.sync.flush();
    expect(h.sync.getState().saveError).toBe("");
    expect(JSON.parse(h.storage.items.get(LEGACY_KEY)!).map((s: Session) => s.id)).toEqual(["m", "n"]);
  });

  it("changes that keep coming (lines, a growing answer) do not hold the save back past the delay once more", async () => {
    const h = harness({ list: [session("a")] });
    await h.sync.load();
    await h.sync.flush();
    const live = () => h.timers.filter((x) => x.live);
    // A change every 200 ms: the wait starts again only while the first change is under 350 ms old.
    for (let n = 1; n <= 6; n++) {
      h.sync.setSessions((l) => l.map((s) => ({ ...s, title: `t${n}` })));
      h.advance(200);
    }
    expect(live()).toHaveLength(1);
    // The timer still running is the one set 200 ms after the first change: the save comes 550 ms after it.
    expect(h.timers.filter((x) => x.ms === 350).length).toBe(2 + 1);
    await h.tick();
    expect(h.applied.at(-1)!.sessions[0].meta.title).toBe("t6");
  });

  it("a failed apply keeps the changes for the next save and clears the error on success", async () => {
    const h = harness({ list: [session("a")] });
    await h.sync.load();
    h.failApply("database is locked");
    h.sync.setSessions((l) => l.map((s) => ({ ...s, title: "renamed" })));
    await h.tick();
    expect(h.sync.getState().saveError).toBe("Your latest changes could not be saved: database is locked");
    h.failApply(null);
    h.sync.setSessions((l) => [session("b"), ...l]);
    await h.tick();
    expect(h.sync.getState().saveError).toBe("");
    expect(h.applied).toHaveLength(1);
    expect(h.applied[0].sessions.map((c) => c.meta.id).sort()).toEqual(["a", "b"]);
  });

  it("after another program replaced the file, the session in progress is saved into the new one whole and the rest is taken from it", async () => {
    const lines = (from: number, to: number) =>
      Array.from({ length: to - from }, (_, i) => ({ id: `system:${from + i}`, at: from + i, kind: "callee" as const, text: `line ${from + i}` }));
    const h = harness({ list: [session("b", { title: "before" }), session("gone")] });
    await h.sync.load();
    h.sync.setSessions((l) => [session("live", { status: "live", title: "Standup", timeline: lines(0, 60) }), ...l]);
    await h.tick();
    h.sync.setSessions((l) => append_timeline_entries(l, "live", lines(60, 120)).map((s) => (s.id === "b" ? { ...s, title: "renamed" } : s)));
    // The restored copy holds the first ten lines of the session in progress, an older "b", and one line only it has.
    const copy = [session("live", { status: "live", title: "Standup", timeline: [...lines(0, 10), ...lines(500, 501)] }), session("b", { title: "before" }), session("restored")];
    const refusal = "The saved sessions file /d/velquin.db was replaced by another program (a restore or sync tool) while Velquin had it open, so this change was not saved. Velquin now uses the file that is there now; make the change again to save it there.";
    h.refuseNextApply(refusal, copy);
    await h.tick();
    expect(h.applied).toHaveLength(2);
    const whole = h.applied[1];
    expect(whole.deleteSessions).toEqual([]);
    expect(whole.sessions.map((c) => c.meta.id)).toEqual(["live"]);
    expect(whole.sessions[0].entriesUpsert.map((e) => e.id)).toEqual(lines(0, 120).map((e) => e.id));
    expect(whole.sessions[0].entriesRemove).toEqual(["system:500"]);
    const st = h.sync.getState();
    expect(st.sessions.map((s) => [s.id, s.title, s.timeline?.length])).toEqual([["live", "Standup", 120], ["b", "before", undefined], ["restored", "restored", undefined]]);
    expect(st.saveError).toBe("");
    expect(st.notice).toBe(
      'Another program (a restore or sync tool) replaced the saved sessions file while Velquin had it open. Velquin now shows the sessions that file holds. The session in progress, "\u2068Standup\u2069", was saved into it whole. Your latest changes to other sessions were not in it and were not saved; make them again if you still want them.',
    );
    // Saved as the file now holds it: nothing more goes out until something changes.
    await h.sync.flush();
    expect(h.applied).toHaveLength(2);
  });

  it("a replacement whose new list cannot be read yet is taken up at the next save, before anything else goes out", async () => {
    const lines = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => ({ id: `system:${from + i}`, at: from + i, kind: "callee" as const, text: `l${from + i}` }));
    const h = harness({ list: [] });
    await h.sync.load();
    h.sync.setSessions([session("live", { status: "live", timeline: lines(0, 3) })]);
    await h.tick();
    h.sync.setSessions((l) => append_timeline_entries(l, "live", lines(3, 5)));
    h.refuseNextApply("The saved sessions file /d/velquin.db was replaced by another program (a restore or sync tool) while Velquin had it open, so this change was not saved.", []);
    h.failList("database is locked");
    await h.tick();
    expect(h.sync.getState().saveError).toBe("Your latest changes could not be saved: database is locked");
    h.failList(null);
    h.sync.setSessions((l) => append_timeline_entries(l, "live", lines(5, 6)));
    await h.tick();
    // Not the two lines pending, but every line, into the new (empty) file.
    expect(h.applied.at(-1)!.sessions[0].entriesUpsert.map((e) => e.id)).toEqual(lines(0, 6).map((e) => e.id));
    expect(h.sync.getState().saveError).toBe("");
  });

  it("tells once what became of the file when the store put it back", async () => {
    const h = harness({ list: [session("a")] });
    await h.sync.load();
    h.replyToNextApply({ notice: "The saved sessions file /d/velquin.db was deleted or moved away by another program while Velquin had it open. Velquin put it back from the copy it still had open; nothing was lost." });
    h.sync.setSessions((l) => [session("b"), ...l]);
    await h.tick();
    expect(h.sync.getState()).toMatchObject({ saveError: "", notice: expect.stringMatching(/^The saved sessions file \/d\/velquin.db was deleted or moved away/) });
    h.sync.clearNotice();
    h.sync.setSessions((l) => [session("c"), ...l]);
    await h.tick();
    expect(h.sync.getState().notice).toBe("");
  });

  it("saves never overlap and a change during a save goes out with the next one", async () => {
    const h = harness({ list: [session("a")] });
    await h.sync.load();
    const open = h.gate();
    h.sync.setSessions((l) => [session("b"), ...l]);
    const first = h.sync.flush();
    await new Promise((r) => setTimeout(r, 0)); // the first apply is now waiting on the store
    h.sync.setSessions((l) => [session("c"), ...l]);
    const second = h.sync.flush();
    open();
    await Promise.all([first, second]);
    expect(h.applied.map((d) => d.sessions.map((c) => c.meta.id))).toEqual([["b"], ["c"]]);
  });

  it("keeps a session made while loading, first, and saves it after the load", async () => {
    const h = harness({ list: [session("stored")] });
    h.sync.setSessions([session("early")]);
    await h.sync.flush();
    expect(h.applied).toHaveLength(0);
    await h.sync.load();
    expect(h.sync.getState().sessions.map((s) => s.id)).toEqual(["early", "stored"]);
    await h.tick();
    expect(h.applied[0].sessions.map((c) => c.meta.id)).toEqual(["early"]);
  });

  it.each([
    ["empty database takes the seed", [], JSON.stringify([session("s1"), session("s2")]), ["s1", "s2"]],
    ["a stored list ignores the seed", [session("a")], JSON.stringify([session("s1")]), ["a"]],
    ["unreadable seed is ignored", [], "{oops", []],
  ] as [string, Session[], string, string[]][])("seed: %s", async (_n, stored, seed, want) => {
    const h = harness({ list: stored });
    h.sync.seed(seed);
    await h.sync.load();
    expect(h.sync.getState().sessions.map((s) => s.id)).toEqual(want);
  });

  it("reset empties the list without deleting; reload reads the store back", async () => {
    const h = harness({ list: [session("a")] });
    await h.sync.load();
    h.sync.reset();
    await h.sync.flush();
    expect(h.applied).toHaveLength(0);
    await h.sync.reload();
    expect(h.sync.getState().sessions.map((s) => s.id)).toEqual(["a"]);
  });

  it("a load that ends after dispose changes nothing", async () => {
    const h = harness({ list: [session("a")] });
    const p = h.sync.load();
    h.sync.dispose();
    await p;
    expect(h.sync.getState().phase).toBe("loading");
  });
});
