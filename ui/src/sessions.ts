// The page's session list: the record, its timeline entries, and every operation that changes
// the list. Operations build a new object only for the session they change and keep every other
// object as it is, because the store save skips unchanged sessions by identity.
import type { AnswerPrefs } from "./answerPrefs";

export type SessionType = "interview" | "regular" | "mock";
export type SessionStatus = "ready" | "live" | "ended";

export interface TimelineEntry {
  id: string;
  at: number;
  kind: "callee" | "you" | "ai";
  text?: string;
  question?: string;
  answer?: string;
  source?: "answer" | "chat" | "screenshot";
  reported?: boolean;
  /**
   * An answer still coming: saved as it grows, replaced by its finished entry. One left so (the
   * application was killed) is marked CLOSED_MARK by the next start.
   */
  inProgress?: boolean;
}

/** The mark of an answer that was still coming when Velquin was closed without ending the session. */
export const CLOSED_MARK = "(Cut off when Velquin closed.)";

export interface Session {
  id: string;
  type: SessionType;
  title: string;
  description: string;
  status: SessionStatus;
  createdAt: number;
  language: string;
  model: string;
  autoGenerate: boolean;
  saveTranscript: boolean;
  answerPrefs: AnswerPrefs;
  instructions: string;
  /** When the session first went live; a rejoin keeps it, so it is never after its first line. */
  startedAt?: number;
  endedAt?: number;
  /** When the last live span began, once the session was rejoined after it ended. */
  rejoinedAt?: number;
  /** How long the session was live before `rejoinedAt` (all its earlier spans together). */
  earlierLiveMs?: number;
  /**
   * While live: the last time the page heard from the running session. A crash leaves nothing
   * else behind, so the next start ends a stale live session there.
   */
  aliveAt?: number;
  meetingApp?: string;
  meetingId?: number;
  timeline?: TimelineEntry[];
}

/** The fields the create form hands over, in the form's order. */
export interface SessionFields {
  type: SessionType;
  title: string;
  description: string;
  language: string;
  model: string;
  autoGenerate: boolean;
  saveTranscript: boolean;
  answerPrefs: AnswerPrefs;
  instructions: string;
  meetingApp?: string;
  meetingId?: number;
}

export const LANGUAGES = ["English", "Spanish", "French", "German", "Portuguese", "Hindi", "Japanese", "Chinese"];
export const MODEL_CHOICES = ["Provider default"];

export function new_session_id(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Pages served over plain loopback HTTP in tests lack randomUUID; getRandomValues is enough.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** Builds the record of "create from the form". */
export function make_session(fields: SessionFields, now: number, id: string = new_session_id()): Session {
  const s: Session = {
    id,
    type: fields.type,
    title: fields.title,
    description: fields.description,
    status: "ready",
    createdAt: now,
    language: fields.language,
    model: fields.model,
    autoGenerate: fields.autoGenerate,
    saveTranscript: fields.saveTranscript,
    answerPrefs: fields.answerPrefs,
    instructions: fields.instructions,
  };
  if (fields.meetingApp !== undefined) s.meetingApp = fields.meetingApp;
  if (fields.meetingId !== undefined) s.meetingId = fields.meetingId;
  return s;
}

/** The session with the greatest createdAt; the earlier in the list wins a tie. */
export function latest_session(list: readonly Session[]): Session | undefined {
  let best: Session | undefined;
  for (const s of list) if (!best || s.createdAt > best.createdAt) best = s;
  return best;
}

/** The session with the current id, else the first of the list, else none. */
export function current_session(list: readonly Session[], currentId: string): Session | undefined {
  return (currentId ? list.find((s) => s.id === currentId) : undefined) ?? list[0];
}

/** Replaces one session by id with the result of `change`; other objects stay as they are. */
export function update_session(list: Session[], id: string, change: (s: Session) => Session): Session[] {
  const i = list.findIndex((s) => s.id === id);
  if (i < 0) return list;
  const next = list.slice();
  next[i] = change(list[i]);
  return next;
}

/** When the session's current (or last) live span began. */
export function span_start(s: Session): number | undefined {
  return typeof s.rejoinedAt === "number" ? s.rejoinedAt : s.startedAt;
}

/**
 * How long the session was live, over all its spans, when that is known. A span whose end is no
 * later than its start says nothing: an earlier start-up closed a killed session at its start,
 * with no time from the call behind it.
 */
export function live_duration(s: Session): number | undefined {
  const from = span_start(s);
  if (typeof from !== "number" || typeof s.endedAt !== "number") return undefined;
  const earlier = typeof s.earlierLiveMs === "number" && Number.isFinite(s.earlierLiveMs) && s.earlierLiveMs > 0 ? s.earlierLiveMs : 0;
  const total = earlier + (s.endedAt > from ? s.endedAt - from : 0);
  return total > 0 ? total : undefined;
}

/**
 * The session going live at `now`. A session that ran before is rejoined: it keeps its first
 * start, and the time of its earlier spans counts on in its duration.
 */
export function start_live_span(s: Session, now: number): Session {
  const { endedAt: _ended, rejoinedAt: _r, earlierLiveMs: _e, ...rest } = s;
  if (typeof s.startedAt !== "number") return { ...rest, status: "live", startedAt: now, aliveAt: now };
  const earlier = live_duration(s) ?? 0;
  return { ...rest, status: "live", startedAt: Math.min(s.startedAt, now), rejoinedAt: now, earlierLiveMs: earlier, aliveAt: now };
}

export function go_live(list: Session[], id: string, now: number): Session[] {
  return update_session(list, id, (s) => start_live_span(s, now));
}

/** Notes that the live session `id` was still running at `now`; other sessions stay as they are. */
export function touch_alive(list: Session[], id: string, now: number): Session[] {
  return update_session(list, id, (s) => (s.status === "live" ? { ...s, aliveAt: now } : s));
}

export function leave_session(list: Session[], id: string): Session[] {
  return update_session(list, id, (s) => (s.status === "live" ? s : { ...s, status: "live" }));
}

/** Ends the session whose status is "live" (whichever is current). */
export function end_live_session(list: Session[], now: number): Session[] {
  const live = list.find((s) => s.status === "live");
  return live ? update_session(list, live.id, (s) => ({ ...s, status: "ended", endedAt: now })) : list;
}

/**
 * A stored session still "live" (the page went away during a call, or the application was killed)
 * reads as ended. Its end is the last moment known to belong to the call: the last time the page
 * heard from it, its last entry, else its start; never the load time. An entry's time is when its
 * sentence began, so it alone would cut the last sentence and everything after it.
 */
export function close_stale_live(s: Session, now: number): Session {
  s = close_open_answers(s);
  if (s.status !== "live") return s;
  if (s.endedAt !== undefined) return { ...s, status: "ended" };
  let end: number | undefined;
  const known = (t: unknown) => {
    if (typeof t === "number" && Number.isFinite(t) && (end === undefined || t > end)) end = t;
  };
  known(s.startedAt);
  known(s.rejoinedAt);
  known(s.aliveAt);
  for (const e of s.timeline ?? []) known(e.at);
  return { ...s, status: "ended", endedAt: end ?? now };
}

/** Answers saved while still coming, as a killed application left them: kept, marked cut off. */
export function close_open_answers(s: Session): Session {
  if (!s.timeline?.some((e) => e.inProgress)) return s;
  return {
    ...s,
    timeline: s.timeline.map((e) => {
      if (!e.inProgress) return e;
      const { inProgress: _open, ...rest } = e;
      const answer = typeof e.answer === "string" && e.answer.trim() ? `${e.answer}\n\n${CLOSED_MARK}` : CLOSED_MARK;
      return { ...rest, answer };
    }),
  };
}

/** Removes the entry still flagged in progress of `baseId` (an answer that ended with nothing to keep). */
export function drop_open_answer(list: Session[], targetId: string, baseId: string): Session[] {
  return update_session(list, targetId, (s) => {
    const i = s.timeline?.findIndex((e) => e.inProgress && e.id.replace(/~\d+$/, "") === baseId) ?? -1;
    if (i < 0 || !s.timeline) return s;
    return { ...s, timeline: s.timeline.filter((_, n) => n !== i) };
  });
}

export function set_answer_prefs(list: Session[], id: string, prefs: AnswerPrefs): Session[] {
  return update_session(list, id, (s) => ({ ...s, answerPrefs: prefs }));
}

export function clear_timeline(list: Session[], id: string): Session[] {
  return update_session(list, id, (s) => ({ ...s, timeline: [] }));
}

/** Flags an answer locally; nothing is sent anywhere. */
export function flag_answer(list: Session[], id: string, entryId: string): Session[] {
  return update_session(list, id, (s) => {
    if (!s.timeline?.some((e) => e.id === entryId)) return s;
    return { ...s, timeline: s.timeline.map((e) => (e.id === entryId ? { ...e, reported: true } : e)) };
  });
}

export function delete_session(list: Session[], id: string): Session[] {
  return list.some((s) => s.id === id) ? list.filter((s) => s.id !== id) : list;
}

/**
 * Appends entries to the timeline of the session the live controller connected. Nothing happens
 * for an empty batch, an empty target, or a session that does not save its transcript. Line ids
 * start again with every live start and ask ids with every run, so a resumed session can see an
 * id again; the earlier entry must stay, so the newcomer gets a suffix ("system:12~2",
 * "system:12~3", ...). An entry still flagged in progress under the id the newcomer would take (the same answer, saved as it
 * grew) is replaced rather than kept beside it.
 */
export function append_timeline_entries(list: Session[], targetId: string, entries: readonly TimelineEntry[]): Session[] {
  if (entries.length === 0 || !targetId) return list;
  return update_session(list, targetId, (s) => {
    if (!s.saveTranscript) return s;
    const timeline = s.timeline ? s.timeline.slice() : [];
    const at = new Map(timeline.map((e, i) => [e.id, i] as const));
    for (const e of entries) {
      let id = e.id;
      for (let n = 2; ; n++) {
        const i = at.get(id);
        if (i === undefined) {
          at.set(id, timeline.length);
          timeline.push(id === e.id ? e : { ...e, id });
          break;
        }
        if (timeline[i].inProgress) {
          timeline[i] = id === e.id ? e : { ...e, id };
          break;
        }
        id = `${e.id}~${n}`;
      }
    }
    return { ...s, timeline };
  });
}

/**
 * Puts `entries` in place of the session's entries of the same ids (an answer saved at the end
 * of a session, then again with its final text); an entry whose id it does not hold is appended.
 * `remove`: ids taken away (an answer that ended with nothing to keep).
 */
export function replace_timeline_entries(list: Session[], targetId: string, entries: readonly TimelineEntry[], remove: readonly string[] = []): Session[] {
  if ((entries.length === 0 && remove.length === 0) || !targetId) return list;
  return update_session(list, targetId, (s) => {
    if (!s.saveTranscript) return s;
    const gone = new Set(remove);
    const timeline = (s.timeline ?? []).filter((e) => !gone.has(e.id));
    const at = new Map(timeline.map((e, i) => [e.id, i] as const));
    const added: TimelineEntry[] = [];
    for (const e of entries) {
      const i = at.get(e.id);
      if (i === undefined) added.push(e);
      else timeline[i] = e;
    }
    const next = { ...s, timeline };
    return added.length ? append_timeline_entries([next], s.id, added)[0] : next;
  });
}

/** Parses a text into a session list: anything but a JSON array gives an empty list. */
export function parse_session_list(text: string | null | undefined): Session[] {
  if (!text || !text.trim()) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? (v.filter((s) => s && typeof s === "object" && typeof s.id === "string") as Session[]) : [];
  } catch {
    return [];
  }
}

