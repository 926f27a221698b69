// Records for tests, with `over` applied on top: a ready regular session, and a live status.
import { DEFAULT_ANSWER_PREFS } from "../answerPrefs";
import type { LiveStatus } from "../live/liveController";
import type { Session } from "../sessions";

export function session(id: string, over: Partial<Session> = {}): Session {
  return {
    id,
    type: "regular",
    title: id,
    description: "",
    status: "ready",
    createdAt: 1000,
    language: "English",
    model: "Provider default",
    autoGenerate: false,
    saveTranscript: true,
    answerPrefs: { ...DEFAULT_ANSWER_PREFS },
    instructions: "",
    ...over,
  };
}

// A quiet, healthy live poll answer: no lines, silent levels, no errors.
export function liveStatus(over: Partial<LiveStatus> = {}): LiveStatus {
  return {
    running: true,
    lines: [],
    system_level: 0,
    mic_level: 0,
    stt_errors: 0,
    stream_errors: 0,
    health: "ok",
    health_message: "",
    ...over,
  };
}
