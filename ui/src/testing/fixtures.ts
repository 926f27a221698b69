// A ready regular session for tests, with `over` applied on top.
import { DEFAULT_ANSWER_PREFS } from "../answerPrefs";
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
