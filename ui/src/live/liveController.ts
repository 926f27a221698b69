// The page's half of a live session: connect, the poll that turns native news into levels, the
// caption, notices and the saved timeline, mutes, device switches, clear, leave and end.
//
// The controller is a plain object outside React so that polling follows the native session and
// not whichever screen happens to be shown: leaving the live screen keeps the poll running, so no
// transcript line can scroll out of the native store unseen.
import { error_text, invoke_command } from "../bridge";
import { answer_reading, read_more, type AnswerReading } from "../answer/answerText";
import { append_timeline_entries, drop_open_answer, replace_timeline_entries, span_start, start_live_span, type Session, type TimelineEntry } from "../sessions";
import { answer_entry, CLEARED_MARK, SESSION_END_MARK, type AskEntry } from "./answerMarks";

export {
  answer_entry,
  CLEARED_MARK,
  CUT_OFF_PREFIX,
  CUT_OFF_SUFFIX,
  CUT_SHORT_PREFIX,
  CUT_SHORT_SUFFIX,
  SESSION_END_MARK,
  STOPPED_SUFFIX,
  type AskEntry,
} from "./answerMarks";

export const LIVE_POLL_MS = 250;
export const DEVICE_ERROR_MS = 8000;
export const MIC_SILENT_MS = 6000;
export const STT_FAILING_MS = 15000;
export const STT_FAILING_TEXT = "Speech-to-text is failing: check the provider";
export const AUDIO_DEVICE_ERROR_TEXT = "Audio device error";
export const NATIVE_ENDED_TEXT = "The live session stopped on its own: Velquin is no longer listening. Start it again from the session.";
/** How often the local servers' status is asked for while a session runs on Velquin's own speech server. */
export const SERVERS_POLL_MS = 1500;
/** What the live bar says while an End waits for the lines of audio already captured. */
export const FINISHING_TEXT = "Ending the session: transcribing the last lines…";

/** FINISHING_TEXT with how much speech is still to be transcribed, when the native side says. */
export function finishing_text(pendingMs: number | null): string {
  if (pendingMs === null || !Number.isFinite(pendingMs) || pendingMs < 1000) return FINISHING_TEXT;
  return `Ending the session: transcribing the last lines (${Math.round(pendingMs / 1000)} s of speech)…`;
}
export const RESUME_OVERLAP_MS = 5000;
/**
 * How often an answer still coming is saved as it grows: with the store's save delay, a kill or a
 * power cut loses about a second of it at most.
 */
export const GROWING_SAVE_MS = 500;
/**
 * How long an end waits at most for the last lines of the stopped pipeline: the native side goes
 * on with the audio already captured while its recogniser makes progress, for 5 minutes at most,
 * and then marks what is left as not transcribed; the live bar offers to skip the wait. Before a
 * quit the wait is shorter (QUIT_LINES_MS), well inside the time the native side gives the page
 * to end the session.
 */
export const END_LINES_MS = 330_000;
export const QUIT_LINES_MS = 3000;
/** Line ids carry the pipeline generation in their millions. */
const GENERATION_SPAN = 1_000_000;

export interface TranscriptLine {
  id: number;
  source: string;
  text: string;
  is_final: boolean;
  start_ms?: number;
}

export interface LiveStatus {
  running: boolean;
  lines: TranscriptLine[];
  system_level: number;
  mic_level: number;
  stt_errors: number;
  stream_errors: number;
  mic_silent_ms?: number;
  health: string;
  health_message: string;
  system_device?: string;
  mic_device?: string;
  /** Change counter of the native line store: the next poll asks for lines changed after it. */
  cursor?: number;
  system_muted?: boolean;
  mic_muted?: boolean;
  /** No session runs, but the stopped one is still ending: its last lines may still come. */
  stopping?: boolean;
  /** Captured speech the recognisers still have to transcribe, per side (ms). */
  pending_ms?: { system?: number; mic?: number };
  /**
   * A device switch has the session out of the native hub: it goes on (or, stopped meanwhile,
   * ends) when the switch is over, and lines that come meanwhile are in this reply.
   */
  switching?: boolean;
}

/** One local server as `servers_status` reports it. */
export interface ServerStatus {
  wanted?: boolean;
  state?: string;
  detail?: string;
  url?: string;
}

/** The session's speech service when it is a whisper.cpp server on this computer: Velquin may run it. */
export interface SpeechProfile {
  url: string;
  model: string | null;
  language: string | null;
}

/** What a live bar notice offers: start Velquin's own speech server again, or open Providers. */
export type NoticeAction = "restart" | "providers";

export interface LiveDevice {
  id: string;
  name: string;
  is_default: boolean;
}
export interface LiveDevices {
  outputs: LiveDevice[];
  inputs: LiveDevice[];
}

export type LiveSource = "system" | "mic";
export interface SelectedDevices {
  system: string | null;
  mic: string | null;
}

/** The auto-answer queue as the controller drives it; the queue itself lives elsewhere. */
export interface AutoAnswerHook {
  reset(): void;
  note(lines: TranscriptLine[], now: number): void;
  next(autoOn: boolean, askRunning: boolean, now: number): string | null;
  settle(entries: AskEntry[], now: number): void;
  counters(): QueueCounters;
  /** Whether this text is the question handed out and not settled yet. */
  processingIs?(question: string): boolean;
  /** The ask started for a handed-out question got this id. */
  bind?(askId: number): void;
  /** The skipped chip was pressed: the queue decides what happens to the oldest skipped question. */
  answerSkipped?(autoOn: boolean): void;
  /** The ask for a handed-out question was refused. */
  rejected?(question: string, error: string): void;
}

export interface QueueCounters {
  waiting: number;
  skipped: string[];
  evicted: number;
}

export interface MicNotice {
  short: string;
  long: string;
}

export interface LiveCommands {
  start(args: { language: string; outputId: string | null; inputId: string | null; useMic: boolean; sessionId: string | null }): Promise<unknown>;
  poll(after: number | null): Promise<unknown>;
  mute(source: LiveSource, muted: boolean): Promise<unknown>;
  devices(): Promise<unknown>;
  setDevice(source: LiveSource, id: string | null): Promise<unknown>;
  clear(): Promise<unknown>;
  stop(): Promise<unknown>;
  /** `ask_poll`; with a cursor (0 for none yet) it answers only what changed since that reply. */
  askPoll(after?: number | null): Promise<unknown>;
  /** Stops the answer in flight and keeps it as it stands: `{ stopped: ids, entries }`. */
  askStop(): Promise<unknown>;
  askClear(): Promise<unknown>;
  /** Empties the native list as `askStop` stops, in one step: `{ stopped: ids, entries }` of what it held. */
  askClearKeep(): Promise<unknown>;
  discardScreenshot(): Promise<unknown>;
  /** `servers_status`. */
  servers?(): Promise<unknown>;
  /** `providers_list`: the active transcription profile tells which speech service the session uses. */
  providers?(): Promise<unknown>;
  /** Ends Velquin's own speech server at the profile's address and starts it again (`servers_start_runtime` with `restart`). */
  restartSpeech?(profile: SpeechProfile): Promise<unknown>;
  /** Tells the native side to stop waiting, at an End, for lines of audio already captured (`live_stop` with `skip`). */
  skipLastLines?(): Promise<unknown>;
}

const ignore = (p: Promise<unknown>) => p.then(
  () => undefined,
  () => undefined,
);

/** The native commands, with `live_poll` asking for the lines changed after a cursor. */
export const nativeLiveCommands: LiveCommands = {
  start: (args) => invoke_command("live_start", args),
  poll: (after) => invoke_command("live_poll", after === null ? {} : { after }),
  mute: (source, muted) => ignore(invoke_command("live_mute", { source, muted })),
  devices: () => invoke_command("live_devices"),
  setDevice: (source, id) => invoke_command("live_set_device", { source, id }),
  clear: () => ignore(invoke_command("live_clear")),
  stop: () => ignore(invoke_command("live_stop")),
  askPoll: (after) => invoke_command("ask_poll", typeof after === "number" ? { after } : {}),
  askStop: () => invoke_command("ask_stop"),
  askClear: () => ignore(invoke_command("ask_clear")),
  askClearKeep: () => invoke_command("ask_clear", { keep: true }),
  discardScreenshot: () => ignore(invoke_command("discard_screenshot")),
  servers: () => invoke_command("servers_status"),
  providers: () => invoke_command("providers_list"),
  restartSpeech: (p) => invoke_command("servers_start_runtime", { runtime: "whisper-cpp", url: p.url, model: p.model, language: p.language, restart: true }),
  skipLastLines: () => ignore(invoke_command("live_stop", { skip: true })),
};

export interface LiveEnv {
  commands: LiveCommands;
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Changes the page's session list (through the store sync). */
  updateSessions(change: (list: Session[]) => Session[]): void;
  /** Runs the shell's "answerQuestion" action for a question the queue hands out. */
  answerQuestion?(question: string): void;
  /** Called when the native side ended the session by itself. */
  onNativeEnded?(text: string): void;
  /** Saves the session list now, without the store's usual wait (the end of a session). */
  saveNow?(): void;
  autoAnswer?: AutoAnswerHook;
}

export interface LiveState {
  /** The page holds a live session (connected, not ended here or by the native side). */
  live: boolean;
  clockStart: number;
  caption: string;
  levels: { system: number; mic: number };
  selected: SelectedDevices;
  deviceList: LiveDevices | null;
  deviceError: string;
  micUsed: boolean;
  connecting: boolean;
  connectError: string;
  liveNotice: string;
  /** What the live notice offers the user (in this order), none when it offers nothing. */
  noticeActions: NoticeAction[];
  /** A restart of Velquin's own speech server asked for from the live bar is on its way. */
  restarting: boolean;
  /** An End waits for the last lines of audio already captured; the bar offers to skip it. */
  finishing: boolean;
  /** While finishing: how much captured speech is still to be transcribed (ms), when the native side says. */
  pendingMs: number | null;
  micNotice: MicNotice | null;
  useMic: boolean;
  muted: { system: boolean; mic: boolean };
  autoAnswer: boolean;
  counters: QueueCounters;
  answers: AskEntry[];
  /** Names the native side reports for the devices in use. */
  deviceNames: { system: string; mic: string };
  /** The id of the session that receives the timeline entries. */
  sessionId: string;
}

export function mic_silent_notice(ms: unknown): MicNotice | null {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < MIC_SILENT_MS) return null;
  return {
    short: "Microphone silent: muted or blocked?",
    long: "No sound at all is reaching Velquin from your microphone, so your own voice is not being transcribed. It may be muted (check the button on your headset or microphone), or the sound system may have it muted or turned down: open your desktop's sound settings (or run pavucontrol), choose the Input or Recording tab, and check that the microphone is not muted, its level is up and it is the device in use. System audio is not affected. If you do not want to use the microphone, turn it off with the switch on the Connect screen or in Settings.",
  };
}

/** The text with its first letter a capital (a native text may start with a small one). */
export function capitalised(text: string): string {
  const t = text.trim();
  return t ? t[0].toUpperCase() + t.slice(1) : "";
}

/** Two server addresses name the same server when they differ only in trailing slashes. */
function same_address(a: string, b: string): boolean {
  return a.replace(/\/+$/, "") === b.replace(/\/+$/, "");
}

/**
 * Whether the session's speech service is Velquin's own speech server: the session uses a
 * whisper.cpp server on this computer that Velquin runs, is starting, or failed to start.
 */
export function own_speech_server(server: ServerStatus | null, profile: SpeechProfile | null): boolean {
  if (!server || !profile || server.wanted !== true || typeof server.url !== "string") return false;
  return same_address(server.url, profile.url) && ["ready", "starting", "failed"].includes(server.state ?? "");
}

/** The active transcription profile of a `providers_list` answer, when Velquin may run its server. */
export function speech_profile_of(view: unknown): SpeechProfile | null {
  const v = view as { profiles?: unknown; active_transcription?: unknown } | null;
  if (!v || !Array.isArray(v.profiles) || typeof v.active_transcription !== "string") return null;
  const p = (v.profiles as Record<string, unknown>[]).find((x) => x && x.id === v.active_transcription);
  if (!p || p.protocol !== "whisper-cpp" || typeof p.base_url !== "string") return null;
  if (!/^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?(\/|$)/.test(p.base_url)) return null;
  const text = (x: unknown) => (typeof x === "string" && x.trim() ? x.trim() : null);
  return { url: p.base_url, model: text(p.model), language: text(p.language) };
}

export interface NoticeInput {
  health: string;
  healthMessage: string;
  /** Recognition failed in the last STT_FAILING_MS. */
  sttFailing: boolean;
  streamErrors: number;
  server: ServerStatus | null;
  profile: SpeechProfile | null;
  /** The server was seen stopping or was restarted from here, and has not been ready since. */
  again: boolean;
}

/**
 * The live bar's notice about transcription and what it offers: Velquin's own speech server
 * starting again or down first (its status is the most exact word), then the session's health,
 * failing recognition and device errors. A service Velquin runs offers its restart; any other
 * the way to Providers.
 */
export function live_notice(i: NoticeInput): { text: string; actions: NoticeAction[] } {
  const own = own_speech_server(i.server, i.profile);
  const detail = (i.server?.detail ?? "").trim();
  let text = "";
  let actions: NoticeAction[] = [];
  if (own && i.server?.state === "starting") {
    text = /starting it again/.test(detail)
      ? `Velquin's speech server ${detail}…`
      : `Starting Velquin's speech server${i.again ? " again" : ""}${detail ? `: ${detail}` : ""}…`;
  } else if (own && i.server?.state === "failed") {
    text = `Velquin's speech server is not running${detail ? `: ${detail}` : "."}`;
    actions = ["restart", "providers"];
  } else if (i.health !== "ok" && i.healthMessage) {
    text = i.healthMessage;
    actions = own ? ["restart"] : ["providers"];
  } else if (i.sttFailing) {
    text = STT_FAILING_TEXT;
    actions = own ? ["restart"] : ["providers"];
  } else if (i.streamErrors >= 3) {
    text = AUDIO_DEVICE_ERROR_TEXT;
  }
  return { text: capitalised(text), actions };
}

function same_actions(a: readonly NoticeAction[], b: readonly NoticeAction[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/** The last line whose text is not blank, trimmed; partial lines count. */
export function caption_of(lines: readonly TranscriptLine[]): string {
  for (let i = lines.length - 1; i >= 0; i--) {
    const t = typeof lines[i].text === "string" ? lines[i].text.trim() : "";
    if (t) return t;
  }
  return "";
}

export function line_key(l: TranscriptLine): string {
  return `${l.source}:${l.id}`;
}

/** An `ask_poll` reply to a poll with a cursor: the entries changed since, and every id in order. */
export interface AskChanges {
  cursor: number;
  ids: number[];
  entries: (AskEntry & { answer_from: number })[];
}

/** The UTF-8 length of a text, which the native side counts an answer's offset in. */
export function utf8_length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

function is_ask_changes(raw: unknown): raw is AskChanges {
  const r = raw as AskChanges | null;
  return typeof r === "object" && r !== null && typeof r.cursor === "number" && Array.isArray(r.ids) && Array.isArray(r.entries);
}

function same_counters(a: QueueCounters, b: QueueCounters): boolean {
  return a.waiting === b.waiting && a.evicted === b.evicted && a.skipped.length === b.skipped.length && a.skipped.every((s, i) => s === b.skipped[i]);
}

export class LiveController {
  private state: LiveState;
  private listeners = new Set<() => void>();
  private timer: unknown = null;
  /** Bumped whenever polling stops, so that answers of an older loop are dropped. */
  private loop = 0;
  private seen = new Set<string>();
  private cursor: number | null = null;
  /**
   * The cursor of the last `ask_poll` reply taken (0: none yet), so that the next one carries only
   * what changed; an answer that grows comes as its new text. The UTF-8 length of each answer
   * held tells that the text appended is the continuation of the one held.
   */
  private askCursor = 0;
  private answerBytes = new Map<number, number>();
  /** Each answer held, read as it grew: the panel draws from these, never reading a long answer whole again. */
  private readings = new Map<number, AnswerReading>();
  private askPolling = false;
  /** Bumped when the answers are cleared: an `ask_poll` still out brings nothing of the old list back. */
  private askGen = 0;
  private lastSttErrors = 0;
  private sttFailingSince = 0;
  private askRunning = false;
  /** The first poll after a resume catches up on lines from the time away: none is auto-answered. */
  private catchingUp = false;
  private switching = 0;
  private deviceErrorTimer: unknown = null;
  /** The end under way, if any, and a clear of the answers whose kept entries are not saved yet. */
  private ending: Promise<void> | null = null;
  private clearing: Promise<void> | null = null;
  /** How long the end under way waits for the stopped pipeline's last lines, and until when (wall time). */
  private linesLimitMs = END_LINES_MS;
  private linesUntil = Infinity;
  /** Wall time at which each pipeline generation's audio clock read zero (an estimate). */
  private anchors = new Map<number, number>();
  /** Answers still coming saved as they grow: when each was saved last, and with how much text. */
  private growing = new Map<number, { at: number; length: number }>();
  /** Answers an end saved at once as they stood, marked: their final save takes their place. */
  private savedAtEnd = new Set<number>();
  /** The session's speech service, when Velquin may run it, and that server's last status. */
  private profile: SpeechProfile | null = null;
  private server: ServerStatus | null = null;
  private serversAskedAt = -Infinity;
  private serversAsking = false;
  /** Bumped at each connect or resume: answers about an earlier session's service are dropped. */
  private serviceGen = 0;
  private again = false;
  /** What the last poll said about the session's health, for the notice. */
  private health = { health: "ok", message: "", streamErrors: 0 };

  constructor(
    private env: LiveEnv,
    initial: { selected?: SelectedDevices; useMic?: boolean } = {},
  ) {
    this.state = {
      live: false,
      clockStart: 0,
      caption: "",
      levels: { system: 0, mic: 0 },
      selected: initial.selected ?? { system: null, mic: null },
      deviceList: null,
      deviceError: "",
      micUsed: true,
      connecting: false,
      connectError: "",
      liveNotice: "",
      noticeActions: [],
      restarting: false,
      finishing: false,
      pendingMs: null,
      micNotice: null,
      useMic: initial.useMic ?? true,
      muted: { system: false, mic: false },
      autoAnswer: false,
      counters: { waiting: 0, skipped: [], evicted: 0 },
      answers: [],
      deviceNames: { system: "", mic: "" },
      sessionId: "",
    };
  }

  get snapshot(): LiveState {
    return this.state;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  getSnapshot = (): LiveState => this.state;

  private set(change: Partial<LiveState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn();
  }

  setEnv(change: Partial<LiveEnv>): void {
    this.env = { ...this.env, ...change };
  }

  setUseMic(on: boolean): void {
    this.set({ useMic: on });
  }

  setAutoAnswer(on: boolean): void {
    this.set({ autoAnswer: on });
  }

  isAskRunning(): boolean {
    return this.askRunning;
  }

  setAskRunning(on: boolean): void {
    this.askRunning = on;
  }

  get autoAnswerHook(): AutoAnswerHook | undefined {
    return this.env.autoAnswer;
  }

  async connect(session: Session | undefined): Promise<boolean> {
    if (this.state.connecting) return false;
    this.set({ connecting: true, connectError: "" });
    const requested = this.env.now();
    try {
      const reply = (await this.env.commands.start({
        language: session?.language || "English",
        outputId: this.state.selected.system,
        inputId: this.state.selected.mic,
        useMic: this.state.useMic,
        // The native side notes this session alive in the store while it runs.
        sessionId: session?.id ?? null,
      })) as { mic_device?: string; system_device?: string } | null;
      const now = this.env.now();
      const id = session?.id ?? "";
      // The span starts when it was asked for: the lines' times are counted from there too.
      if (id) this.env.updateSessions((list) => list.map((s) => (s.id === id ? { ...start_live_span(s, requested), aliveAt: now } : s)));
      this.seen = new Set();
      this.growing = new Map();
      this.savedAtEnd = new Set();
      this.cursor = 0;
      this.askCursor = 0;
      this.anchors = new Map([[0, requested]]);
      this.env.autoAnswer?.reset();
      this.stopTimer();
      this.set({
        live: true,
        micUsed: reply?.mic_device !== "Not used",
        deviceNames: { system: reply?.system_device ?? "", mic: reply?.mic_device ?? "" },
        counters: { waiting: 0, skipped: [], evicted: 0 },
        sessionId: id,
        autoAnswer: Boolean(session?.autoGenerate),
        clockStart: now,
        caption: "",
        liveNotice: "",
        noticeActions: [],
        finishing: false,
        micNotice: null,
        muted: { system: false, mic: false },
        connecting: false,
      });
      this.watchService();
      this.startTimer();
      return true;
    } catch (e) {
      this.set({ connectError: error_text(e), connecting: false });
      return false;
    }
  }

  /**
   * Picks up a native session that kept running while the page was away (a reload during a
   * call): when the native side is still live, `session` becomes live again and the poll goes on
   * from the start of the native line store, skipping what the session already saved of this call.
   */
  async resume(session: Session): Promise<boolean> {
    if (this.state.live || this.state.connecting) return false;
    let status: LiveStatus;
    try {
      status = (await this.env.commands.poll(null)) as LiveStatus;
    } catch {
      return false;
    }
    if (!status || status.running !== true || this.state.live || this.state.connecting) return false;
    const now = this.env.now();
    // The call the native side still runs is the session's last live span.
    const startedAt = span_start(session) ?? now;
    // Answers that were still coming are still coming: the load's marks come off again.
    const open = new Map((session.timeline ?? []).filter((e) => e.inProgress).map((e) => [e.id, e] as const));
    this.env.updateSessions((list) =>
      list.map((s) => {
        if (s.id !== session.id) return s;
        const { endedAt: _e, ...rest } = s;
        const timeline = open.size > 0 && s.timeline ? { timeline: s.timeline.map((e) => open.get(e.id) ?? e) } : {};
        return { ...rest, ...timeline, status: "live", startedAt: typeof s.startedAt === "number" ? s.startedAt : startedAt, aliveAt: now };
      }),
    );
    // Entries saved during this call (a little before its start too: the first utterance can
    // begin before the start was confirmed) are not taken a second time; those of its earlier
    // spans are not of this call.
    this.seen = new Set();
    this.growing = new Map();
    this.savedAtEnd = new Set();
    for (const e of session.timeline ?? []) {
      if (e.inProgress) continue;
      if (typeof e.at !== "number" || e.at < startedAt - RESUME_OVERLAP_MS) continue;
      const id = e.id.replace(/~\d+$/, "");
      this.seen.add(e.kind === "ai" && id.startsWith("ai-") ? `ai:${id.slice(3)}` : id);
    }
    this.cursor = 0;
    this.askCursor = 0;
    this.anchors = new Map([[0, startedAt]]);
    this.env.autoAnswer?.reset();
    this.catchingUp = true;
    this.stopTimer();
    this.set({
      live: true,
      micUsed: status.mic_device !== "Not used",
      deviceNames: { system: status.system_device ?? "", mic: status.mic_device ?? "" },
      counters: { waiting: 0, skipped: [], evicted: 0 },
      sessionId: session.id,
      autoAnswer: Boolean(session.autoGenerate),
      clockStart: startedAt,
      caption: "",
      liveNotice: "",
      noticeActions: [],
      finishing: false,
      micNotice: null,
      muted: { system: status.system_muted === true, mic: status.mic_muted === true },
      connecting: false,
      connectError: "",
    });
    this.watchService();
    this.startTimer();
    return true;
  }

  /** Learns which speech service the new session uses and, when Velquin runs it, follows that server. */
  private watchService(): void {
    const gen = ++this.serviceGen;
    this.profile = null;
    this.server = null;
    this.again = false;
    this.health = { health: "ok", message: "", streamErrors: 0 };
    this.serversAskedAt = -Infinity;
    const providers = this.env.commands.providers;
    if (!providers) return;
    providers.call(this.env.commands).then(
      (view) => {
        if (gen !== this.serviceGen) return;
        this.profile = speech_profile_of(view);
        if (this.profile) void this.askServers();
      },
      () => {},
    );
  }

  /** Asks `servers_status` (one at a time) and shows what it says of the session's speech server. */
  private async askServers(): Promise<void> {
    const servers = this.env.commands.servers;
    if (!servers || !this.profile || this.serversAsking) return;
    const gen = this.serviceGen;
    this.serversAsking = true;
    this.serversAskedAt = this.env.now();
    try {
      const report = (await servers.call(this.env.commands)) as { whisper?: ServerStatus } | null;
      if (gen !== this.serviceGen || !this.state.live) return;
      this.server = report?.whisper ?? null;
      this.refreshNotice();
    } catch {
      // The last status stays.
    } finally {
      this.serversAsking = false;
    }
  }

  /** Works out the live notice from the last poll and the last server status; `into` collects the change. */
  private refreshNotice(into?: Partial<LiveState>): void {
    const now = this.env.now();
    const own = own_speech_server(this.server, this.profile);
    // "Again" lasts from the server's stop (or the restart asked for here) until it is ready or failed.
    if (!own || this.server?.state !== "starting") this.again = false;
    else if (/starting it again/.test(this.server?.detail ?? "")) this.again = true;
    const { text, actions } = live_notice({
      health: this.health.health,
      healthMessage: this.health.message,
      sttFailing: this.sttFailingSince !== 0 && now - this.sttFailingSince < STT_FAILING_MS,
      streamErrors: this.health.streamErrors,
      server: this.server,
      profile: this.profile,
      again: this.again,
    });
    const change: Partial<LiveState> = into ?? {};
    if (text !== this.state.liveNotice) change.liveNotice = text;
    if (!same_actions(actions, this.state.noticeActions)) change.noticeActions = actions;
    if (!into && Object.keys(change).length > 0) this.set(change);
  }

  /** The live bar's "Restart speech server": ends Velquin's own speech server and starts it again. */
  async restartSpeechServer(): Promise<void> {
    const profile = this.profile;
    const restart = this.env.commands.restartSpeech;
    if (!profile || !restart || this.state.restarting) return;
    this.set({ restarting: true });
    try {
      await restart.call(this.env.commands, profile);
      this.again = true;
      this.serversAsking = false;
      await this.askServers();
    } catch (e) {
      this.setDeviceError(error_text(e));
    } finally {
      this.set({ restarting: false });
    }
  }

  /** The live bar's "Skip" during an End: the lines still to come are not waited for. */
  skipLastLines(): void {
    if (!this.state.finishing) return;
    this.linesUntil = this.env.now();
    void this.env.commands.skipLastLines?.call(this.env.commands);
  }

  private startTimer(): void {
    if (this.timer !== null) return;
    const loop = ++this.loop;
    this.timer = this.env.setInterval(() => void this.tick(loop), LIVE_POLL_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.env.clearInterval(this.timer);
    this.timer = null;
    this.loop++;
  }

  /** One poll tick; `loop` is the loop that started it (null for the final polls of end and clear). */
  async tick(loop: number | null = this.loop): Promise<void> {
    let status: LiveStatus;
    try {
      status = (await this.env.commands.poll(this.cursor)) as LiveStatus;
    } catch {
      return;
    }
    if (loop !== null && loop !== this.loop) return;
    try {
      this.apply(status);
    } catch {
      // A malformed answer ends this tick; the next one tries again.
      return;
    }
    if (loop !== null && status.running === false && status.switching !== true && this.state.live && this.switching === 0) {
      this.nativeEnded();
      return;
    }
    // The final polls of end and clear take the answers themselves, in order.
    if (loop !== null) this.askTick(loop);
  }

  private apply(status: LiveStatus): void {
    const now = this.env.now();
    const lines = Array.isArray(status.lines) ? status.lines : [];
    if (typeof status.cursor === "number") this.cursor = Math.max(this.cursor ?? 0, status.cursor);
    else this.cursor = null;
    const change: Partial<LiveState> = {};
    if (status.running !== false) {
      const levels = { system: Number(status.system_level) || 0, mic: Number(status.mic_level) || 0 };
      if (levels.system !== this.state.levels.system || levels.mic !== this.state.levels.mic) change.levels = levels;
      if (typeof status.system_muted === "boolean" && typeof status.mic_muted === "boolean") {
        if (status.system_muted !== this.state.muted.system || status.mic_muted !== this.state.muted.mic)
          change.muted = { system: status.system_muted, mic: status.mic_muted };
      }
      if (status.system_device !== undefined || status.mic_device !== undefined) {
        const names = { system: status.system_device ?? "", mic: status.mic_device ?? "" };
        if (names.system !== this.state.deviceNames.system || names.mic !== this.state.deviceNames.mic) change.deviceNames = names;
      }
    }
    const caption = caption_of(lines);
    // With a cursor the reply holds only changed lines; an empty one keeps the caption it had,
    // unless a line was withdrawn (final with no text): its words must not stay on screen.
    const withdrawn = lines.some((l) => l.is_final && (typeof l.text !== "string" || l.text.trim() === ""));
    if ((caption || withdrawn || this.cursor === null) && caption !== this.state.caption) change.caption = caption;
    for (const l of lines) {
      if (typeof l.start_ms !== "number") continue;
      const gen = Math.floor(l.id / GENERATION_SPAN);
      const guess = now - l.start_ms;
      const known = this.anchors.get(gen);
      if (known === undefined || (gen !== 0 && guess < known)) this.anchors.set(gen, guess);
    }
    const fresh = lines.filter((l) => l.is_final && typeof l.text === "string" && l.text.trim() !== "" && !this.seen.has(line_key(l)));
    if (fresh.length > 0) {
      for (const l of fresh) this.seen.add(line_key(l));
      if (this.state.autoAnswer && !this.catchingUp) this.env.autoAnswer?.note(fresh, now);
      const entries: TimelineEntry[] = fresh.map((l, n) => ({
        id: line_key(l),
        at: this.utterance_time(l, now, n),
        kind: l.source === "system" ? "callee" : "you",
        text: l.text.trim(),
      }));
      const target = this.state.sessionId;
      if (target) this.env.updateSessions((list) => append_timeline_entries(list, target, entries));
    }
    this.catchingUp = false;
    const q = this.env.autoAnswer?.next(this.state.autoAnswer, this.askRunning, now) ?? null;
    if (q !== null && this.env.answerQuestion) {
      this.askRunning = true;
      this.env.answerQuestion(q);
    }
    const counters = this.env.autoAnswer?.counters();
    if (counters && !same_counters(counters, this.state.counters)) change.counters = counters;
    if (status.running !== false) {
      const mic = mic_silent_notice(status.mic_silent_ms ?? 0);
      if ((mic?.short ?? null) !== (this.state.micNotice?.short ?? null)) change.micNotice = mic;
      const errs = Number(status.stt_errors) || 0;
      if (errs > this.lastSttErrors) this.sttFailingSince = now;
      this.lastSttErrors = errs;
      this.health = {
        health: typeof status.health === "string" ? status.health : "ok",
        message: typeof status.health_message === "string" ? status.health_message : "",
        streamErrors: Number(status.stream_errors) || 0,
      };
      this.refreshNotice(change);
      if (this.profile && this.state.live && now - this.serversAskedAt >= SERVERS_POLL_MS) void this.askServers();
    }
    if (Object.keys(change).length > 0) this.set(change);
  }

  /** When the utterance began: the pipeline's audio clock placed on the wall clock. */
  private utterance_time(l: TranscriptLine, now: number, n: number): number {
    const anchor = this.anchors.get(Math.floor(l.id / GENERATION_SPAN));
    if (typeof l.start_ms !== "number" || anchor === undefined) return now + n;
    return Math.min(anchor + l.start_ms, now);
  }

  private askTick(loop: number | null): void {
    // One poll at a time: each asks for what changed since the reply before it.
    if (this.askPolling) return;
    this.askPolling = true;
    const after = this.askCursor;
    const gen = this.askGen;
    this.env.commands.askPoll(after).then(
      (raw) => {
        this.askPolling = false;
        if (loop !== null && loop !== this.loop) return;
        if (after !== this.askCursor || gen !== this.askGen) return;
        this.takeAnswers(raw);
      },
      () => {
        this.askPolling = false;
      },
    );
  }

  /** How the panel reads answer `id` as it stands (none for an answer not held). */
  reading(id: number): AnswerReading | undefined {
    return this.readings.get(id);
  }

  /** The answer list an `ask_poll` reply gives: a whole list, or the held one with the changes applied. */
  private mergeAnswers(raw: unknown): AskEntry[] | null {
    if (Array.isArray(raw)) {
      this.askCursor = 0;
      this.answerBytes.clear();
      const entries = raw as AskEntry[];
      this.readings = new Map(entries.map((e) => [e.id, answer_reading(typeof e.answer === "string" ? e.answer : "")] as const));
      return entries;
    }
    if (!is_ask_changes(raw)) return null;
    const held = new Map(this.state.answers.map((e) => [e.id, e] as const));
    const bytes = new Map<number, number>();
    const grown: [number, string, boolean][] = [];
    for (const c of raw.entries) {
      const { answer_from: from, ...entry } = c;
      const old = held.get(c.id);
      const piece = typeof entry.answer === "string" ? entry.answer : "";
      let answer: string;
      if (from === 0) answer = piece;
      else if (old && this.answerBytes.get(c.id) === from) answer = piece ? old.answer + piece : old.answer;
      else {
        // Not the continuation of what is held (a reply lost on the way): ask for everything again.
        this.askCursor = 0;
        return null;
      }
      held.set(c.id, { ...entry, answer });
      bytes.set(c.id, from + utf8_length(piece));
      grown.push([c.id, piece, from === 0]);
    }
    const entries: AskEntry[] = [];
    for (const id of raw.ids) {
      const e = held.get(id);
      if (!e) {
        this.askCursor = 0;
        return null;
      }
      entries.push(e);
      if (!bytes.has(id)) bytes.set(id, this.answerBytes.get(id) ?? utf8_length(e.answer));
    }
    this.answerBytes = bytes;
    this.askCursor = raw.cursor;
    // Each answer is read on by its new text only; one started again is read from its start.
    const readings = new Map<number, AnswerReading>();
    for (const e of entries) {
      const r = this.readings.get(e.id);
      if (r) readings.set(e.id, r);
    }
    for (const [id, piece, whole] of grown) {
      const r = readings.get(id);
      if (whole || !r) readings.set(id, answer_reading(held.get(id)!.answer));
      else if (piece) read_more(r, piece);
    }
    this.readings = readings;
    return entries;
  }

  /**
   * Applies an `ask_poll` result: answers, the running flag and saved answer entries. `ended`: ids
   * of the answers the session's end stopped.
   */
  takeAnswers(raw: unknown, ended: ReadonlySet<number> = new Set()): void {
    const entries = this.mergeAnswers(raw);
    if (!entries) return;
    this.askRunning = entries.some((e) => !e.done);
    this.env.autoAnswer?.settle(entries, this.env.now());
    this.saveAnswers(entries, ended, SESSION_END_MARK);
    this.saveGrowing(entries);
    // An unchanged list keeps its identity: nothing on screen is drawn again.
    const old = this.state.answers;
    if (entries.length !== old.length || entries.some((e, i) => e !== old[i])) this.set({ answers: entries });
  }

  /** Saves every finished answer not saved yet; those in `stopped` were stopped here, marked `mark`. */
  private saveAnswers(entries: readonly AskEntry[], stopped: ReadonlySet<number>, mark: string): void {
    const saved: TimelineEntry[] = [];
    const replaced: TimelineEntry[] = [];
    const removed: string[] = [];
    for (const e of entries) {
      // A finished answer is looked at once: its text is not read again at every poll.
      if (!e.done || this.seen.has(`ai:${e.id}`)) continue;
      this.seen.add(`ai:${e.id}`);
      const entry = answer_entry(e, stopped.has(e.id) ? mark : null);
      // What the end saved of it at once gives way to its final text (or to nothing at all).
      const atEnd = this.savedAtEnd.delete(e.id);
      if (entry) (atEnd ? replaced : saved).push(entry);
      else if (atEnd) removed.push(`ai-${e.id}`);
    }
    const target = this.state.sessionId;
    if (!target) return;
    if (replaced.length || removed.length) this.env.updateSessions((list) => replace_timeline_entries(list, target, replaced, removed));
    if (saved.length) this.env.updateSessions((list) => append_timeline_entries(list, target, saved));
  }

  /**
   * The answers still coming as the page shows them, each kept as if the end had stopped it there
   * (with the end's mark): the end is saved whole at once, and a kill right after it keeps them so.
   */
  private answersAtEnd(): TimelineEntry[] {
    const out: TimelineEntry[] = [];
    for (const e of this.state.answers) {
      if (e.done || this.seen.has(`ai:${e.id}`)) continue;
      const entry = answer_entry({ ...e, done: true, interrupted: true, error: null }, SESSION_END_MARK);
      if (!entry) continue;
      this.savedAtEnd.add(e.id);
      this.growing.delete(e.id);
      out.push(entry);
    }
    return out;
  }

  /**
   * Saves each answer still coming as it grows (every GROWING_SAVE_MS at most), flagged in
   * progress: its finished entry replaces it. One that finished with nothing to keep is taken away.
   */
  private saveGrowing(entries: readonly AskEntry[]): void {
    const target = this.state.sessionId;
    if (!target) return;
    const now = this.env.now();
    const saved: TimelineEntry[] = [];
    for (const e of entries) {
      const last = this.growing.get(e.id);
      if (e.done) {
        if (!last) continue;
        this.growing.delete(e.id);
        this.env.updateSessions((list) => drop_open_answer(list, target, `ai-${e.id}`));
        continue;
      }
      if (this.seen.has(`ai:${e.id}`)) continue;
      const answer = typeof e.answer === "string" ? e.answer : "";
      if (last && (now - last.at < GROWING_SAVE_MS || last.length === answer.length)) continue;
      this.growing.set(e.id, { at: now, length: answer.length });
      saved.push({
        id: `ai-${e.id}`,
        at: e.at_ms,
        kind: "ai",
        question: e.question,
        answer,
        source: e.kind as TimelineEntry["source"],
        inProgress: true,
      });
    }
    if (saved.length) this.env.updateSessions((list) => append_timeline_entries(list, target, saved));
  }

  /**
   * Clears the answers off the screen. Every question asked stays with the session: the native list
   * is emptied in one step that stops the answer still coming where it stands, and what the list
   * held is saved, a stopped answer marked so.
   */
  clearAnswers(): Promise<void> {
    const clearing = this.clearNow().finally(() => {
      if (this.clearing === clearing) this.clearing = null;
    });
    this.clearing = clearing;
    return clearing;
  }

  private async clearNow(): Promise<void> {
    this.askGen++;
    this.askCursor = 0;
    this.answerBytes.clear();
    this.readings.clear();
    this.askRunning = false;
    this.set({ answers: [] });
    let reply: { stopped?: unknown; entries?: unknown } | null;
    try {
      reply = (await this.env.commands.askClearKeep()) as typeof reply;
    } catch {
      return;
    }
    const entries = Array.isArray(reply?.entries) ? (reply.entries as AskEntry[]) : [];
    const stopped = Array.isArray(reply?.stopped) ? reply.stopped.filter((n): n is number => typeof n === "number") : [];
    this.saveAnswers(entries, new Set(stopped), CLEARED_MARK);
    // The question being answered for the queue is over: cleared.
    this.env.autoAnswer?.settle([], this.env.now());
  }

  private nativeEnded(): void {
    this.stopTimer();
    const now = this.env.now();
    const id = this.state.sessionId;
    if (id) this.env.updateSessions((list) => list.map((s) => (s.id === id && s.status === "live" ? { ...s, status: "ended", endedAt: now } : s)));
    this.set({ live: false, liveNotice: NATIVE_ENDED_TEXT, noticeActions: [], caption: "", levels: { system: 0, mic: 0 } });
    this.env.onNativeEnded?.(NATIVE_ENDED_TEXT);
    if (id) void this.keepAnswers();
  }

  /** Stops the answer in flight and saves every answer not saved yet, the stopped one marked so. */
  private async keepAnswers(): Promise<void> {
    try {
      const reply = (await this.env.commands.askStop()) as { stopped?: unknown; entries?: unknown } | null;
      const stopped = Array.isArray(reply?.stopped) ? reply.stopped.filter((n): n is number => typeof n === "number") : [];
      this.takeAnswers(reply?.entries, new Set(stopped));
    } catch {
      // Nothing more to save.
    }
  }

  /** One poll outside the loop (end, clear): applied, and returned for the caller's next step. */
  private async finalPoll(): Promise<LiveStatus | null> {
    let status: LiveStatus;
    try {
      status = (await this.env.commands.poll(this.cursor)) as LiveStatus;
      this.apply(status);
    } catch {
      return null;
    }
    return status;
  }

  /**
   * Takes the lines the stopped pipeline still finishes, while it is ending (or while a device
   * switch the stop came during still runs), for `linesLimitMs` at most; a quit may shorten that.
   */
  private async lastLines(): Promise<void> {
    this.linesUntil = Math.min(this.linesUntil, this.env.now() + this.linesLimitMs);
    try {
      for (;;) {
        const status = await this.finalPoll();
        if (!status || (status.stopping !== true && status.switching !== true) || this.env.now() >= this.linesUntil) return;
        // Lines are still to come: the live bar says so and offers to skip them.
        const p = status.pending_ms;
        const pendingMs = p && typeof p === "object" ? (Number(p.system) || 0) + (Number(p.mic) || 0) : null;
        if (!this.state.finishing || pendingMs !== this.state.pendingMs) this.set({ finishing: true, pendingMs });
        await new Promise<void>((ok) => this.env.setTimeout(ok, LIVE_POLL_MS));
      }
    } finally {
      if (this.state.finishing) this.set({ finishing: false, pendingMs: null });
    }
  }

  mute(source: LiveSource, currentlyOn: boolean): void {
    // Shown at once; the next poll reports the native side's own state.
    this.set({ muted: { ...this.state.muted, [source]: currentlyOn } });
    void this.env.commands.mute(source, currentlyOn);
  }

  async openDevices(): Promise<void> {
    try {
      const list = (await this.env.commands.devices()) as LiveDevices;
      this.set({ deviceList: list });
    } catch {
      // The menu keeps the list it has.
    }
  }

  private setDeviceError(text: string): void {
    if (this.deviceErrorTimer !== null) this.env.clearTimeout(this.deviceErrorTimer);
    this.deviceErrorTimer = null;
    this.set({ deviceError: text });
    if (text) {
      this.deviceErrorTimer = this.env.setTimeout(() => {
        this.deviceErrorTimer = null;
        this.set({ deviceError: "" });
      }, DEVICE_ERROR_MS);
    }
  }

  async pickDevice(source: LiveSource, id: string | null): Promise<void> {
    this.setDeviceError("");
    const remembered = this.state.selected;
    this.set({ selected: { ...remembered, [source]: id } });
    this.switching++;
    try {
      await this.env.commands.setDevice(source, id);
    } catch (e) {
      this.set({ selected: remembered });
      this.setDeviceError(error_text(e));
    } finally {
      this.switching--;
    }
  }

  /** Empties the caption and the native line store, after taking the lines not yet seen. */
  async clearTranscript(): Promise<void> {
    this.set({ caption: "" });
    if (this.state.live) await this.tick(null);
    this.set({ caption: "" });
    await this.env.commands.clear();
  }

  /**
   * Ends the session: the last lines and answers are taken before the native side lets go.
   * `lastLinesMs`: how long to wait for the lines the stopped pipeline still finishes. A second
   * call while the end runs (a quit just after End) joins it, its wait cut to `lastLinesMs`.
   */
  end(lastLinesMs: number = END_LINES_MS): Promise<void> {
    if (this.ending) return this.finishEnding(lastLinesMs);
    this.linesLimitMs = lastLinesMs;
    this.linesUntil = Infinity;
    const ending = this.endNow().finally(() => {
      if (this.ending === ending) this.ending = null;
    });
    this.ending = ending;
    return ending;
  }

  /**
   * Resolves once an end under way has taken and saved what it takes, its wait for the last lines
   * cut to `limitMs` from now; at once when none runs.
   */
  async finishEnding(limitMs: number): Promise<void> {
    const ending = this.ending;
    if (!ending) return;
    this.linesLimitMs = Math.min(this.linesLimitMs, limitMs);
    this.linesUntil = Math.min(this.linesUntil, this.env.now() + limitMs);
    await ending;
  }

  private async endNow(): Promise<void> {
    const wasLive = this.state.live;
    this.stopTimer();
    const id = this.state.sessionId;
    const now = this.env.now();
    // The end is saved at once, with every answer still coming as it stands now; the last lines
    // and the answers' final text follow when they come.
    const open = wasLive && id ? this.answersAtEnd() : [];
    this.env.updateSessions((list) => {
      const live = list.find((s) => s.status === "live");
      const ended = live ? list.map((s): Session => (s === live ? { ...s, status: "ended", endedAt: now } : s)) : list;
      return open.length ? replace_timeline_entries(ended, id, open) : ended;
    });
    this.env.saveNow?.();
    this.set({ live: false, answers: [] });
    // What a Clear just took off the screen is saved before the session is.
    await this.clearing;
    if (wasLive && id) await this.tick(null);
    // The answer still coming stops where it stands and is kept with the session, marked so.
    if (wasLive && id) await this.keepAnswers();
    // Answers at once: the pipeline ends on the native side's own time.
    await this.env.commands.stop();
    // The stop may finish one last utterance; the native side keeps the ended store for these polls.
    if (wasLive && id && this.cursor !== null) await this.lastLines();
    await this.env.commands.askClear();
    await this.env.commands.discardScreenshot();
    this.readings.clear();
    this.set({ answers: [] });
  }

  /** Leaves the live screen: the session goes on and so does the poll. */
  leave(session: Session | undefined): void {
    if (session && session.status !== "live") this.env.updateSessions((list) => list.map((s) => (s.id === session.id ? { ...s, status: "live" } : s)));
  }

  dispose(): void {
    this.stopTimer();
    if (this.deviceErrorTimer !== null) this.env.clearTimeout(this.deviceErrorTimer);
  }
}
