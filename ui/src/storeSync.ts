// Connects the session list to storage: loads it from the session database at start (moving an
// older web-storage copy once), saves every change as a delta 350 ms after the last one (and at
// most 700 ms after the first one not saved, so that a list that keeps changing, lines and a
// growing answer, is still saved), and falls back to web storage when the database cannot be used.
import { isolate } from "./bidi";
import { useEffect, useRef, useSyncExternalStore } from "react";
import { close_stale_live, parse_session_list, type Session, type TimelineEntry } from "./sessions";
import { invoke_command, is_native_host, storeCommands } from "./bridge";

export type SyncPhase = "loading" | "store" | "fallback";

export const SAVE_DELAY_MS = 350;
export const LEGACY_KEY = "cvl.sessions";

export interface SessionSnapshot {
  source: Session;
  meta: string;
  hasTimeline: boolean;
  entries: Map<string, string>;
}
export type SnapshotSet = Map<string, SessionSnapshot>;

export interface SessionChange {
  meta: Omit<Session, "timeline">;
  entriesUpsert: TimelineEntry[];
  entriesRemove: string[];
  hasTimeline: boolean;
}
export interface StoreDelta {
  sessions: SessionChange[];
  deleteSessions: string[];
}

function without_timeline(s: Session): Omit<Session, "timeline"> {
  const { timeline: _t, ...meta } = s;
  return meta;
}

export function make_session_snapshot(s: Session): SessionSnapshot {
  const entries = new Map<string, string>();
  for (const e of s.timeline ?? []) entries.set(e.id, JSON.stringify(e));
  return { source: s, meta: JSON.stringify(without_timeline(s)), hasTimeline: "timeline" in s && s.timeline !== undefined, entries };
}

export function snapshot_set_of(list: readonly Session[]): SnapshotSet {
  const set: SnapshotSet = new Map();
  for (const s of list) set.set(s.id, make_session_snapshot(s));
  return set;
}

/** What changed since the snapshot set: nothing, or the delta to send and the set after it. */
export function compute_session_delta(prev: SnapshotSet, list: readonly Session[]): { delta: StoreDelta; next: SnapshotSet } | null {
  const next: SnapshotSet = new Map();
  const sessions: SessionChange[] = [];
  for (const s of list) {
    const old = prev.get(s.id);
    if (old && old.source === s) {
      next.set(s.id, old);
      continue;
    }
    const snap = make_session_snapshot(s);
    next.set(s.id, snap);
    const upsert: TimelineEntry[] = [];
    const seen = new Set<string>();
    for (const e of s.timeline ?? []) {
      if (seen.has(e.id)) continue;
      seen.add(e.id);
      const text = snap.entries.get(e.id)!;
      // A repeated id keeps the last version, as the snapshot does.
      if (!old || old.entries.get(e.id) !== text) upsert.push(JSON.parse(text) as TimelineEntry);
    }
    const remove = old ? [...old.entries.keys()].filter((id) => !snap.entries.has(id)) : [];
    if (!old || old.meta !== snap.meta || old.hasTimeline !== snap.hasTimeline || upsert.length || remove.length) {
      sessions.push({ meta: without_timeline(s), entriesUpsert: upsert, entriesRemove: remove, hasTimeline: snap.hasTimeline });
    }
  }
  const ids = new Set(list.map((s) => s.id));
  const deleteSessions = [...prev.keys()].filter((id) => !ids.has(id));
  if (sessions.length === 0 && deleteSessions.length === 0) return null;
  return { delta: { sessions, deleteSessions }, next };
}

export function moved_notice(moved: number, skipped: number): string {
  let text = `Your ${moved} saved session${moved === 1 ? "" : "s"} moved to Velquin's new local database`;
  if (skipped === 1) text += ` (1 unreadable item was skipped but kept in the backup copy)`;
  else if (skipped > 1) text += ` (${skipped} unreadable items were skipped but kept in the backup copy)`;
  return text + ". The old copy was left in place.";
}

/** The store refused a save because another program put another file in place of the one loaded. */
export function is_replaced_refusal(text: string): boolean {
  return text.includes(" was replaced by another program (a restore or sync tool) ");
}

/** What the page says once it has taken up the file another program put in place. */
export function replaced_notice(inProgress: string[], savedWhole: boolean, othersLost: boolean): string {
  let text = "Another program (a restore or sync tool) replaced the saved sessions file while Velquin had it open. Velquin now shows the sessions that file holds.";
  if (inProgress.length > 0 && savedWhole) {
    // A title is the user's text: isolated, so a direction override in it cannot turn the sentence around it.
    const names = inProgress.map((t) => `"${isolate(t)}"`).join(", ");
    text += inProgress.length === 1 ? ` The session in progress, ${names}, was saved into it whole.` : ` The sessions in progress, ${names}, were saved into it whole.`;
  }
  if (othersLost) text += " Your latest changes to other sessions were not in it and were not saved; make them again if you still want them.";
  return text;
}

/**
 * The snapshot of a session as the new file holds it, made so that the next delta sends the
 * page's copy whole: its meta, every entry it holds, and the removal of entries only the file has.
 */
function whole_next_time(stored: SessionSnapshot): SessionSnapshot {
  const entries = new Map<string, string>();
  for (const id of stored.entries.keys()) entries.set(id, "");
  return { source: stored.source, meta: "", hasTimeline: stored.hasTimeline, entries };
}

/** A failure as the user reads it: rejection texts unchanged, the page's own errors as "Error: ...". */
export function reason_text(e: unknown): string {
  return typeof e === "string" ? e : String(e);
}

export interface StoreCommands {
  status(): Promise<unknown>;
  list(): Promise<unknown>;
  apply(delta: unknown): Promise<unknown>;
  migrateLegacy(raw: string): Promise<unknown>;
}

export interface SyncEnvironment {
  inHost: boolean;
  commands: StoreCommands;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /**
   * Whether the native side still runs a live session (the page was loaded again during a call):
   * the sessions loaded live are then left live for the page to take up, not closed.
   */
  liveRunning?(): Promise<boolean>;
}

export interface SyncState {
  sessions: Session[];
  phase: SyncPhase;
  notice: string;
  saveError: string;
  /** The sessions as loaded that were still "live" (the page went away during a call). */
  staleLive?: Session[];
}

export function browser_sync_environment(): SyncEnvironment {
  let storage: SyncEnvironment["storage"] = null;
  try {
    storage = window.localStorage;
  } catch {
    storage = null;
  }
  return {
    inHost: is_native_host,
    commands: storeCommands,
    storage,
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    // A poll for lines after the last possible change: only whether the session runs.
    liveRunning: async () => ((await invoke_command("live_poll", { after: Number.MAX_SAFE_INTEGER })) as { running?: unknown } | null)?.running === true,
  };
}

export class SessionStoreSync {
  private state: SyncState = { sessions: [], phase: "loading", notice: "", saveError: "" };
  private snapshots: SnapshotSet = new Map();
  private fallbackBase = "";
  private timer: unknown = null;
  /** When the first change the pending save waits for was made. */
  private pendingSince = 0;
  private chain: Promise<void> = Promise.resolve();
  private disposed = false;
  private seedText: string | null = null;
  /** A refused change whose replaced file the page has not taken up yet (its list could not be read). */
  private replaced: StoreDelta | null = null;
  private listeners = new Set<() => void>();

  constructor(private env: SyncEnvironment) {}

  getState = (): SyncState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(patch: Partial<SyncState>) {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (this.state.phase !== "loading" && (before.sessions !== this.state.sessions || before.phase !== this.state.phase)) {
      this.schedule();
    }
    for (const fn of this.listeners) fn();
  }

  setSessions = (next: Session[] | ((old: Session[]) => Session[])): void => {
    const list = typeof next === "function" ? next(this.state.sessions) : next;
    if (list !== this.state.sessions) this.set({ sessions: list });
  };

  clearNotice = (): void => this.set({ notice: "" });

  /** Hands over seed text; it is used once, after the load, and only for an empty list. */
  seed(text: string | null | undefined): void {
    if (!text) return;
    this.seedText = text;
    if (this.state.phase !== "loading") this.applySeed();
  }

  private applySeed() {
    const text = this.seedText;
    this.seedText = null;
    if (text === null || this.state.sessions.length > 0) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return; // unreadable seed text is ignored
    }
    if (!Array.isArray(parsed)) return;
    const list = parsed.filter((s) => s && typeof s === "object" && typeof s.id === "string") as Session[];
    if (list.length) this.set({ sessions: list });
  }

  private schedule() {
    if (this.disposed) return;
    const now = this.env.now();
    if (this.timer !== null) {
      // Changes that keep coming do not hold the save back for long.
      if (now - this.pendingSince >= SAVE_DELAY_MS) return;
      this.env.clearTimer(this.timer);
    } else {
      this.pendingSince = now;
    }
    this.timer = this.env.setTimer(() => {
      this.timer = null;
      void this.flush();
    }, SAVE_DELAY_MS);
  }

  /** Saves now; resolves when this save (and every one before it) has ended. */
  flush = (): Promise<void> => {
    if (this.timer !== null) {
      this.env.clearTimer(this.timer);
      this.timer = null;
    }
    this.chain = this.chain.then(() => this.saveStep());
    return this.chain;
  };

  private async saveStep(): Promise<void> {
    const { phase, sessions } = this.state;
    if (phase === "fallback") {
      const text = JSON.stringify(sessions);
      if (text === this.fallbackBase) return;
      const storage = this.env.storage;
      try {
        if (!storage) throw new Error("web storage is not available");
        let old: string | null = null;
        try {
          old = storage.getItem(LEGACY_KEY);
        } catch {
          old = null;
        }
        if (old !== null && old.trim() !== "" && old.trim() !== "[]" && parse_session_list(old).length === 0) {
          try {
            storage.setItem(`${LEGACY_KEY}.unreadable-${this.env.now()}`, old);
          } catch {
            // the copy is a courtesy; the new text below is what matters
          }
        }
        storage.setItem(LEGACY_KEY, text);
        this.fallbackBase = text;
        if (this.state.saveError) this.set({ saveError: "" });
      } catch (e) {
        // A full or blocked storage must not look like a successful save.
        this.set({ saveError: `Your latest changes could not be saved: ${reason_text(e)}` });
      }
      return;
    }
    if (phase !== "store") return;
    // A replacement not taken up yet comes first: what is pending was made against the old file.
    if (this.replaced) return this.takeUpReplacement(this.replaced);
    const result = compute_session_delta(this.snapshots, sessions);
    if (!result) return;
    const saved = await this.apply(result);
    if (saved !== null && is_replaced_refusal(saved)) await this.takeUpReplacement(result.delta);
  }

  /** Sends one delta; null when it was saved, else the refusal's text (also shown). */
  private async apply(result: { delta: StoreDelta; next: SnapshotSet }): Promise<string | null> {
    try {
      const reply = (await this.env.commands.apply(result.delta)) as { notice?: unknown } | null;
      this.snapshots = result.next;
      // What became of the file, told once (it was put back after another program took it away).
      const told = reply && typeof reply.notice === "string" ? reply.notice : "";
      if (this.state.saveError || told) this.set({ saveError: "", ...(told ? { notice: this.joined(told) } : {}) });
      return null;
    } catch (e) {
      const text = reason_text(e);
      this.set({ saveError: `Your latest changes could not be saved: ${text}` });
      return text;
    }
  }

  private joined(text: string): string {
    return this.state.notice ? `${this.state.notice} ${text}` : text;
  }

  /**
   * Another program put another sessions file in place of the one this list came from: the list
   * becomes what that file holds, except the session in progress (and one that was in progress
   * at the last save), whose every line the page holds is saved into it whole. Changes to other
   * sessions were made against the old file and are not saved; the notice says so.
   */
  private async takeUpReplacement(refused: StoreDelta): Promise<void> {
    let loaded: Session[];
    this.replaced = refused;
    try {
      const raw = await this.env.commands.list();
      loaded = Array.isArray(raw) ? (raw as Session[]) : [];
    } catch (e) {
      // Taken up again at the next save.
      this.set({ saveError: `Your latest changes could not be saved: ${reason_text(e)}` });
      return;
    }
    if (this.disposed) return;
    this.replaced = null;
    const keep = new Map<string, Session>();
    for (const s of this.state.sessions) {
      if (s.status === "live" || this.snapshots.get(s.id)?.source.status === "live") keep.set(s.id, s);
    }
    const inFile = new Set(loaded.map((s) => s.id));
    const list = [...[...keep.values()].filter((s) => !inFile.has(s.id)), ...loaded.map((s) => keep.get(s.id) ?? s)];
    const snapshots = snapshot_set_of(loaded);
    for (const id of keep.keys()) {
      const stored = snapshots.get(id);
      if (stored) snapshots.set(id, whole_next_time(stored));
    }
    this.snapshots = snapshots;
    const othersLost = refused.sessions.some((c) => !keep.has(c.meta.id)) || refused.deleteSessions.some((id) => !keep.has(id));
    this.set({ sessions: list, saveError: "" });
    const result = compute_session_delta(this.snapshots, this.state.sessions);
    const failed = result ? await this.apply(result) : null;
    // Replaced once more meanwhile: taken up again at the next save.
    if (failed !== null && is_replaced_refusal(failed)) this.replaced = refused;
    const titles = [...keep.values()].map((s) => s.title.trim() || "Untitled call");
    this.set({ notice: this.joined(replaced_notice(titles, failed === null, othersLost)) });
  }

  /** Start-up load; runs once. */
  async load(): Promise<void> {
    try {
      if (!this.env.inHost) throw new Error("not running in the desktop app");
      const status = (await this.env.commands.status()) as {
        ready?: boolean;
        error?: string | null;
        notice?: string | null;
        legacyMigratedAt?: number | null;
      };
      if (this.disposed) return;
      if (!status || status.ready !== true) throw new Error(status?.error || "the session database could not be opened");
      let notice = status.notice ? String(status.notice) : "";
      if (!status.legacyMigratedAt) {
        let raw: string | null = null;
        try {
          raw = this.env.storage?.getItem(LEGACY_KEY) ?? null;
        } catch {
          raw = null;
        }
        const report = (await this.env.commands.migrateLegacy(raw && raw.trim() ? raw : "[]")) as {
          verified?: boolean;
          alreadyDone?: boolean;
          sessions?: number;
          skipped?: unknown[];
        };
        if (!report?.verified && !report?.alreadyDone) throw new Error("the move to the new database could not be verified");
        const skipped = Array.isArray(report.skipped) ? report.skipped.length : 0;
        if ((report.sessions ?? 0) > 0 || skipped > 0) notice = moved_notice(report.sessions ?? 0, skipped);
      }
      const loaded = (await this.env.commands.list()) as Session[];
      if (this.disposed) return;
      const list = Array.isArray(loaded) ? loaded : [];
      // A session still running natively is not over: the page takes it up (or closes it when it cannot).
      const running = list.some((s) => s.status === "live") && this.env.liveRunning ? await this.env.liveRunning().catch(() => false) : false;
      if (this.disposed) return;
      this.snapshots = snapshot_set_of(list);
      const now = this.env.now();
      const closed = list.map((s) => (running && s.status === "live" ? s : close_stale_live(s, now)));
      const ids = new Set(closed.map((s) => s.id));
      this.set({
        phase: "store",
        staleLive: list.filter((s) => s.status === "live"),
        notice,
        sessions: [...this.state.sessions.filter((s) => !ids.has(s.id)), ...closed],
      });
    } catch (e) {
      if (this.disposed) return;
      let raw: string | null = null;
      try {
        raw = this.env.storage?.getItem(LEGACY_KEY) ?? null;
      } catch {
        raw = null;
      }
      const now = this.env.now();
      const read = parse_session_list(raw);
      const parsed = read.map((s) => close_stale_live(s, now));
      this.fallbackBase = JSON.stringify(parsed);
      const ids = new Set(parsed.map((s) => s.id));
      this.set({
        phase: "fallback",
        staleLive: read.filter((s) => s.status === "live"),
        sessions: [...this.state.sessions.filter((s) => !ids.has(s.id)), ...parsed],
        notice: `Saved sessions could not be opened from the new database (${reason_text(e)}). Velquin is using the old storage for now; nothing was changed.`,
      });
    }
    this.applySeed();
  }

  /** After the data dialog deleted the sessions: nothing is stored, nothing is listed. */
  reset = (): void => {
    this.snapshots = new Map();
    this.fallbackBase = "[]";
    this.set({ sessions: [] });
  };

  /** After an import: save what is pending, then read the list back as stored. */
  reload = async (): Promise<void> => {
    await this.flush();
    const loaded = (await this.env.commands.list()) as Session[];
    if (this.disposed) return;
    const list = Array.isArray(loaded) ? loaded : [];
    this.snapshots = snapshot_set_of(list);
    this.set({ sessions: list });
  };

  private loadStarted = false;

  /** Starts the load on first use; undoes an earlier dispose (a remount). */
  attach(): void {
    this.disposed = false;
    if (!this.loadStarted) {
      this.loadStarted = true;
      void this.load();
    }
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  }
}

export interface SessionStoreSyncApi extends SyncState {
  setSessions: SessionStoreSync["setSessions"];
  clearNotice: () => void;
  flush: () => Promise<void>;
  reset: () => void;
  reload: () => Promise<void>;
  seed: (text: string | null | undefined) => void;
}

/** The hook OverlayApp uses once for the page's whole life. */
export function useSessionStoreSync(makeEnv: () => SyncEnvironment = browser_sync_environment): SessionStoreSyncApi {
  const ref = useRef<SessionStoreSync | null>(null);
  if (ref.current === null) ref.current = new SessionStoreSync(makeEnv());
  const sync = ref.current;
  const state = useSyncExternalStore(sync.subscribe, sync.getState);
  useEffect(() => {
    // Strict mode runs this twice; the controller loads once and only the last cleanup counts.
    sync.attach();
    const onHide = () => void sync.flush();
    window.addEventListener("pagehide", onHide);
    window.addEventListener("beforeunload", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      window.removeEventListener("beforeunload", onHide);
      sync.dispose();
    };
  }, [sync]);
  const live = sync;
  return {
    ...state,
    setSessions: live.setSessions,
    clearNotice: live.clearNotice,
    flush: live.flush,
    reset: live.reset,
    reload: live.reload,
    seed: (t) => live.seed(t),
  };
}
