// The page's side of meeting detection: a "started" event becomes the "Meeting detected" card,
// which offers a session for that meeting; an "ended" event while a session is live becomes the
// "Meeting ended?" card, which offers to end it. The shell polls meeting_poll and hands every
// event to the handler installed here.
import { useEffect, useRef } from "react";
import { Pencil } from "lucide-react";
import { meetingCommands } from "../bridge";
import { BRAND, type Note } from "../components/ui";
import { normalise_answer_prefs } from "../answerPrefs";
import { latest_session, make_session, type Session } from "../sessions";
import type { CreatePrefill } from "../screens/CreateSession";
import type { ScreenName, ShellApi } from "../screens/slots";

export const MEET_START_ID = "meet-start";
export const MEET_END_ID = "meet-end";
export const MEET_START_MS = 10000;
export const MEET_END_MS = 15000;

export interface MeetingApp {
  slug: string;
  name: string;
  exe: string;
  is_browser: boolean;
  web_service: string | null;
}

export interface MeetingEvent {
  kind: string;
  id: number;
  app: MeetingApp;
  session_active?: boolean;
}

/** Everything the handlers need, read afresh at each use so timers see current values. */
export interface MeetingPromptEnv {
  sessions: () => Session[];
  setSessions: (change: (list: Session[]) => Session[]) => void;
  presentation: () => boolean;
  pushNote: (note: Note) => void;
  removeNote: (id: string) => void;
  setCurrentId: (id: string) => void;
  setScreen: (s: ScreenName) => void;
  setPrefill: (p: CreatePrefill | null) => void;
  setCollapsed: (c: boolean) => void;
  endLiveSession: () => void;
  dismiss: () => void;
  keepSession: () => void;
  now: () => number;
}

/** The name a card shows: the web service of a browser meeting, else the application's name. */
export function meeting_name(app: MeetingApp | undefined): string {
  return app?.web_service ?? app?.name ?? "a meeting app";
}

const anyLive = (list: readonly Session[]) => list.some((s) => s.status === "live");

export function handle_meeting_event(env: MeetingPromptEnv, event: MeetingEvent): void {
  if (event?.kind === "started") {
    if (anyLive(env.sessions()) || env.presentation()) return;
    const name = meeting_name(event.app);
    const close = () => {
      env.removeNote(MEET_START_ID);
      env.dismiss();
    };
    env.pushNote({
      id: MEET_START_ID,
      kind: "info",
      title: "Meeting detected",
      body: `Looks like you've started a meeting in ${name}. Would you like ${BRAND.name} to assist?`,
      duration: MEET_START_MS,
      primary: { label: "Start Session", onClick: () => start_from_meeting(env, event, "automatic") },
      secondary: { label: "Dismiss", onClick: close },
      icon: { label: "Start a custom session", onClick: () => start_from_meeting(env, event, "custom"), icon: <Pencil size={14} /> },
      onClose: close,
    });
    return;
  }
  env.removeNote(MEET_START_ID);
  if (!event?.session_active || !anyLive(env.sessions())) return;
  const keep = () => {
    env.removeNote(MEET_END_ID);
    env.keepSession();
  };
  env.pushNote({
    id: MEET_END_ID,
    kind: "safety",
    title: "Meeting ended?",
    body: "Your meeting may have ended. Would you like to finish this session?",
    duration: MEET_END_MS,
    primary: {
      label: "End Session",
      onClick: () => {
        env.removeNote(MEET_END_ID);
        env.endLiveSession();
        env.setScreen("list");
      },
    },
    secondary: { label: "Keep Session Running", onClick: keep },
    onClose: keep,
  });
}

export function start_from_meeting(env: MeetingPromptEnv, event: MeetingEvent, mode: "automatic" | "custom"): void {
  env.removeNote(MEET_START_ID);
  env.setCollapsed(false);
  const list = env.sessions();
  // The meeting's own session: made for this meeting (ids never repeat across launches) and for
  // its application; never one made for another meeting that happened to have the same number.
  const existing = list.find((s) => s.meetingId === event.id && s.meetingApp === event.app?.slug && s.status !== "ended");
  if (existing) {
    env.setCurrentId(existing.id);
    env.setScreen(existing.status === "live" ? "live" : "start");
    return;
  }
  const name = meeting_name(event.app);
  if (mode === "custom") {
    env.setPrefill({ title: `${name} call`, meetingApp: event.app.slug, meetingId: event.id });
    env.setScreen("create");
    return;
  }
  const template = latest_session(list);
  const session = make_session(
    {
      type: "regular",
      title: `${name} call`,
      description: "",
      language: template?.language ?? "English",
      model: template?.model ?? "Provider default",
      autoGenerate: template?.autoGenerate ?? false,
      saveTranscript: template?.saveTranscript ?? true,
      answerPrefs: normalise_answer_prefs(template?.answerPrefs),
      instructions: template?.instructions ?? "",
      meetingApp: event.app.slug,
      meetingId: event.id,
    },
    env.now(),
  );
  env.setSessions((old) => [session, ...old]);
  env.setCurrentId(session.id);
  env.setScreen("start");
}

/** Installs the meeting event handler on the shell and takes the start card away once a session is live. */
export function useMeetingPrompts(shell: ShellApi, endLiveSession: () => void): void {
  const ref = useRef(shell);
  ref.current = shell;
  const envRef = useRef<MeetingPromptEnv | null>(null);
  if (envRef.current === null) {
    envRef.current = {
      sessions: () => ref.current.sync.sessions,
      setSessions: (change) => ref.current.sync.setSessions(change),
      presentation: () => Boolean(ref.current.settings.presentation?.[0]),
      pushNote: (note) => ref.current.pushNote(note),
      removeNote: (id) => ref.current.removeNote(id),
      setCurrentId: (id) => ref.current.setCurrentId(id),
      setScreen: (s) => ref.current.setScreen(s),
      setPrefill: (p) => ref.current.setPrefill(p),
      setCollapsed: (c) => ref.current.setCollapsed(c),
      endLiveSession,
      dismiss: () => void meetingCommands.dismiss(),
      keepSession: () => void meetingCommands.keepSession(),
      now: () => Date.now(),
    };
  }
  const env = envRef.current;
  shell.setMeetingHandler((event) => handle_meeting_event(env, event as MeetingEvent));
  const live = anyLive(shell.sync.sessions);
  useEffect(() => {
    if (live) ref.current.removeNote(MEET_START_ID);
  }, [live]);
}
