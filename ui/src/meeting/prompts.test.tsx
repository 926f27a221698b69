// The meeting cards: what each event shows, what each button does, and how a session is found
// or made for a meeting; then the same through the shell with a scripted native side.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { Note } from "../components/ui";
import type { Session } from "../sessions";
import { session } from "../testing/fixtures";
import { byTestId, click } from "../testing/dom";
import { DEFAULT_ANSWER_PREFS } from "../answerPrefs";
import {
  MEET_END_ID,
  MEET_START_ID,
  handle_meeting_event,
  start_from_meeting,
  type MeetingApp,
  type MeetingEvent,
  type MeetingPromptEnv,
} from "./prompts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const zoom: MeetingApp = { slug: "zoom", name: "Zoom", exe: "/opt/zoom/zoom", is_browser: false, web_service: null };
const chromeMeet: MeetingApp = { slug: "chrome", name: "Chrome", exe: "chrome.exe", is_browser: true, web_service: "Google Meet" };
const started = (id: number, app = zoom): MeetingEvent => ({ kind: "started", id, app });
const ended = (id: number, active: boolean, app = zoom): MeetingEvent => ({ kind: "ended", id, app, session_active: active });

function fakeEnv(initial: Session[] = [], presentation = false) {
  const log: string[] = [];
  let sessions = initial;
  let notes: Note[] = [];
  let screen = "list";
  let currentId = "";
  let prefill: unknown = null;
  const env: MeetingPromptEnv = {
    sessions: () => sessions,
    setSessions: (change) => void (sessions = change(sessions)),
    presentation: () => presentation,
    pushNote: (n) => void (notes = [...notes.filter((x) => x.id !== n.id), n]),
    removeNote: (id) => void (notes = notes.filter((x) => x.id !== id)),
    setCurrentId: (id) => void (currentId = id),
    setScreen: (s) => void (screen = s),
    setPrefill: (p) => void (prefill = p),
    setCollapsed: (c) => log.push(`collapsed:${c}`),
    endLiveSession: () => log.push("end"),
    dismiss: () => log.push("dismiss"),
    keepSession: () => log.push("keep"),
    now: () => 5000,
  };
  return {
    env,
    log,
    note: (id: string) => notes.find((n) => n.id === id),
    notes: () => notes.map((n) => n.id),
    sessions: () => sessions,
    screen: () => screen,
    currentId: () => currentId,
    prefill: () => prefill,
  };
}

describe("meeting events", () => {
  it("a started meeting shows the detected card named after the web service or the application", () => {
    for (const [app, name] of [[zoom, "Zoom"], [chromeMeet, "Google Meet"]] as const) {
      const f = fakeEnv();
      handle_meeting_event(f.env, started(3, app));
      const card = f.note(MEET_START_ID)!;
      expect(card.kind).toBe("info");
      expect(card.duration).toBe(10000);
      expect(card.title).toBe("Meeting detected");
      expect(card.body).toBe(`Looks like you've started a meeting in ${name}. Would you like Velquin to assist?`);
      expect([card.primary.label, card.secondary?.label, card.icon?.label]).toEqual(["Start Session", "Dismiss", "Start a custom session"]);
    }
  });

  it("no detected card while a session is live or in presentation mode", () => {
    const live = fakeEnv([session("a", { status: "live" })]);
    handle_meeting_event(live.env, started(1));
    const presenting = fakeEnv([], true);
    handle_meeting_event(presenting.env, started(1));
    expect([...live.notes(), ...presenting.notes()]).toEqual([]);
  });

  it("dismissing, closing or letting the detected card time out tells the detector", () => {
    for (const act of ["dismiss", "closed", "timeout"] as const) {
      const f = fakeEnv();
      handle_meeting_event(f.env, started(1));
      const card = f.note(MEET_START_ID)!;
      if (act === "dismiss") card.secondary!.onClick();
      else card.onClose(act);
      expect(f.notes()).toEqual([]);
      expect(f.log).toEqual(["dismiss"]);
    }
  });

  it("an ended meeting removes the detected card and asks to end a live session only when the detector says so", () => {
    const cases: [Session[], boolean, string[]][] = [
      [[session("a", { status: "live" })], true, [MEET_END_ID]],
      [[session("a", { status: "live" })], false, []],
      [[session("a", { status: "ready" })], true, []],
    ];
    for (const [list, active, want] of cases) {
      const f = fakeEnv(list);
      f.env.pushNote({ id: MEET_START_ID } as Note);
      handle_meeting_event(f.env, ended(1, active));
      expect(f.notes()).toEqual(want);
    }
  });

  it("the ended card ends the live session, or keeps it on its button, close and timeout", () => {
    const f = fakeEnv([session("a", { status: "live" })]);
    handle_meeting_event(f.env, ended(1, true));
    const card = f.note(MEET_END_ID)!;
    expect([card.kind, card.title, card.body, card.duration]).toEqual([
      "safety",
      "Meeting ended?",
      "Your meeting may have ended. Would you like to finish this session?",
      15000,
    ]);
    expect([card.primary.label, card.secondary?.label]).toEqual(["End Session", "Keep Session Running"]);
    card.primary.onClick();
    expect(f.log).toEqual(["end"]);
    expect(f.screen()).toBe("list");
    expect(f.notes()).toEqual([]);
    for (const how of ["button", "closed", "timeout"] as const) {
      const g = fakeEnv([session("a", { status: "live" })]);
      handle_meeting_event(g.env, ended(1, true));
      const c = g.note(MEET_END_ID)!;
      if (how === "button") c.secondary!.onClick();
      else c.onClose(how);
      expect(g.log).toEqual(["keep"]);
      expect(g.notes()).toEqual([]);
    }
  });

  it("started then ended in one poll leaves no card", () => {
    const f = fakeEnv();
    handle_meeting_event(f.env, started(4));
    handle_meeting_event(f.env, ended(4, false));
    expect(f.notes()).toEqual([]);
  });
});

describe("start_from_meeting", () => {
  it("automatic: a new ready session first in the list, with the latest session's settings", () => {
    const template = session("t", {
      createdAt: 900,
      language: "German",
      model: "Provider default",
      autoGenerate: true,
      saveTranscript: false,
      answerPrefs: { ...DEFAULT_ANSWER_PREFS, tone: "Formal" },
      instructions: "Be brief.",
    });
    const older = session("o", { createdAt: 100, language: "French" });
    const f = fakeEnv([older, template]);
    start_from_meeting(f.env, started(7, chromeMeet), "automatic");
    const [made, ...rest] = f.sessions();
    expect(rest).toEqual([older, template]);
    expect(rest[0]).toBe(older);
    expect(made).toMatchObject({
      type: "regular",
      title: "Google Meet call",
      description: "",
      status: "ready",
      createdAt: 5000,
      language: "German",
      autoGenerate: true,
      saveTranscript: false,
      answerPrefs: { ...DEFAULT_ANSWER_PREFS, tone: "Formal" },
      instructions: "Be brief.",
      meetingApp: "chrome",
      meetingId: 7,
    });
    expect(f.currentId()).toBe(made.id);
    expect(f.screen()).toBe("start");
    expect(f.log).toEqual(["collapsed:false"]);
  });

  it("automatic with no sessions uses the defaults", () => {
    const f = fakeEnv();
    start_from_meeting(f.env, started(1), "automatic");
    expect(f.sessions()[0]).toMatchObject({
      title: "Zoom call",
      language: "English",
      model: "Provider default",
      autoGenerate: false,
      saveTranscript: true,
      answerPrefs: DEFAULT_ANSWER_PREFS,
      instructions: "",
    });
  });

  it("custom: the create form with the meeting's prefill", () => {
    const f = fakeEnv();
    start_from_meeting(f.env, started(2), "custom");
    expect(f.prefill()).toEqual({ title: "Zoom call", meetingApp: "zoom", meetingId: 2 });
    expect(f.screen()).toBe("create");
    expect(f.sessions()).toEqual([]);
  });

  it("a meeting that already has a session opens it instead of making another", () => {
    for (const [status, screen] of [["live", "live"], ["ready", "start"]] as const) {
      const f = fakeEnv([session("old", { meetingId: 9, meetingApp: "zoom", status: "ended" }), session("mine", { meetingId: 9, meetingApp: "zoom", status })]);
      start_from_meeting(f.env, started(9), "automatic");
      expect(f.sessions().length).toBe(2);
      expect(f.currentId()).toBe("mine");
      expect(f.screen()).toBe(screen);
    }
  });

  it("a session made for another application's meeting of the same number is never reopened", () => {
    // An earlier launch's Zoom meeting had id 1 and its session was left ready; Slack's meeting
    // of a later launch gets a session of its own, named for Slack.
    const slack: MeetingApp = { slug: "slack", name: "Slack", exe: "/usr/bin/slack", is_browser: false, web_service: null };
    for (const mode of ["automatic", "custom"] as const) {
      const f = fakeEnv([session("zoom-call", { title: "Zoom call", meetingId: 1, meetingApp: "zoom", status: "ready" })]);
      start_from_meeting(f.env, started(1, slack), mode);
      expect(f.currentId()).not.toBe("zoom-call");
      if (mode === "automatic") {
        expect(f.sessions().length).toBe(2);
        expect(f.sessions()[0]).toMatchObject({ title: "Slack call", meetingApp: "slack", meetingId: 1, status: "ready" });
        expect(f.screen()).toBe("start");
      } else {
        expect(f.prefill()).toEqual({ title: "Slack call", meetingApp: "slack", meetingId: 1 });
        expect(f.screen()).toBe("create");
      }
      expect(f.sessions().find((s) => s.id === "zoom-call")).toMatchObject({ title: "Zoom call", meetingApp: "zoom" });
    }
  });
});

// Waits (letting React settle) until `check` holds; generous, for a loaded machine.
async function until(check: () => boolean, what: string, ms = 20_000) {
  const deadline = performance.now() + ms;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
}

// Through the shell: a scripted native side whose meeting_poll hands over events.
describe("meeting prompts in the shell", () => {
  let root: Root;
  let host: HTMLElement;
  const calls: [string, unknown][] = [];
  let queue: unknown[] = [];
  let detecting = true;

  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    calls.length = 0;
    queue = [];
    detecting = true;
    host = document.createElement("div");
    document.body.appendChild(host);
    const reply: Record<string, (args: unknown) => unknown> = {
      app_flags: () => ({ seed_sessions: null, first_run_notice: false }),
      store_status: () => ({ ready: true, error: null, notice: null, legacyMigratedAt: 1 }),
      store_list: () => [],
      meeting_poll: () => {
        const events = queue;
        queue = [];
        return { enabled: detecting, supported: true, monitoring: detecting, error: null, state: null, events };
      },
      meeting_set_enabled: (args) => {
        detecting = (args as { on: boolean }).on;
        return { enabled: detecting, supported: true, monitoring: detecting, error: null, state: null, events: [] };
      },
    };
    (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = {
      invoke: (name: string, args?: unknown) => {
        calls.push([name, args]);
        return Promise.resolve(reply[name] ? reply[name](args) : null);
      },
      listen: () => () => {},
    };
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    delete (window as unknown as { __VELQUIN__?: unknown }).__VELQUIN__;
  });

  async function mount() {
    await import("./register");
    const { OverlayApp } = await import("../OverlayApp");
    root = createRoot(host);
    await act(async () => root.render(<OverlayApp />));
    await until(() => byTestId("panel") !== null, "the panel");
  }

  it("with detection off the page stops asking; switching it on from the More menu asks again and shows what comes", async () => {
    detecting = false;
    const polls = () => calls.filter(([n]) => n === "meeting_poll").length;
    await mount();
    await until(() => polls() === 1, "the first poll");
    await act(() => new Promise((r) => setTimeout(r, 2200)));
    expect(polls()).toBe(1);
    await click("more");
    const sw = byTestId("switch-meeting-detect")!.querySelector('[role="switch"]') as HTMLElement;
    await act(async () => sw.click());
    // Asked at once, and then on as before (a loaded machine may have both by the time this looks).
    await until(() => polls() >= 2, "the poll asked again at once");
    queue = [started(1, chromeMeet)];
    await until(() => byTestId(`note-${MEET_START_ID}`) !== null, "the detected card");
  });

  it("a started event shows the card; Start Session makes the meeting's session and opens its start screen", async () => {
    await mount();
    queue = [started(1, chromeMeet)];
    await until(() => byTestId(`note-${MEET_START_ID}`) !== null, "the detected card");
    expect(byTestId(`note-body-${MEET_START_ID}`)!.textContent).toBe(
      "Looks like you've started a meeting in Google Meet. Would you like Velquin to assist?",
    );
    await click(`note-primary-${MEET_START_ID}`);
    await until(() => byTestId("screen-start") !== null, "the start screen");
    expect(byTestId(`note-${MEET_START_ID}`)).toBeNull();
    await until(() => calls.some(([n]) => n === "store_apply"), "the save of the new session");
    const saved = calls.filter(([n]) => n === "store_apply").pop()![1] as { delta: { sessions: { meta: Session }[] } };
    expect(saved.delta.sessions[0].meta).toMatchObject({ title: "Google Meet call", meetingApp: "chrome", meetingId: 1, status: "ready" });
  }, 60_000);

  it("Dismiss takes the card away and tells the detector", async () => {
    await mount();
    queue = [started(2)];
    await until(() => byTestId(`note-${MEET_START_ID}`) !== null, "the detected card");
    await click(`note-secondary-${MEET_START_ID}`);
    expect(byTestId(`note-${MEET_START_ID}`)).toBeNull();
    expect(calls.some(([n]) => n === "meeting_dismiss")).toBe(true);
  }, 60_000);
});
