// The page's one live controller and ask flow, alive for the whole life of the page, so that the
// poll follows the native session whichever screen is shown.
import { read_stored } from "../bridge";
import { AskFlow, nativeAskCommands } from "../answer/askFlow";
import type { PromptSession } from "../prompt/systemPrompt";
import { AutoAnswerQueue, queue_hook } from "./autoAnswerQueue";
import { LiveController, QUIT_LINES_MS, nativeLiveCommands, type SelectedDevices } from "./liveController";
import { resumeLooked } from "./resume";

let sessionForAsk: () => PromptSession | undefined = () => undefined;

export const liveController = new LiveController(
  {
    commands: nativeLiveCommands,
    now: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    updateSessions: () => {},
  },
  {
    selected: read_stored<SelectedDevices>("cvl.devices", { system: null, mic: null }) ?? { system: null, mic: null },
    useMic: read_stored<boolean>("cvl.useMic.v1", true) !== false,
  },
);

export const askFlow = new AskFlow(nativeAskCommands, liveController, () => sessionForAsk());

/** One queue for the page's whole life; every connect resets it. */
export const autoAnswerQueue = new AutoAnswerQueue();

liveController.setEnv({
  answerQuestion: (q) => void askFlow.answerQuestion(q),
  autoAnswer: queue_hook(autoAnswerQueue, () => Date.now(), (q) => void askFlow.answerQuestion(q)),
});

/** The session every ask speaks for, read at the moment of the ask. */
export function set_ask_session_source(fn: () => PromptSession | undefined): void {
  sessionForAsk = fn;
}

/**
 * Ends the live session (the End choice, and the "Meeting ended?" card); resolves once the last
 * lines and answers are taken.
 */
export function end_live_session(): Promise<void> {
  askFlow.sessionEnded();
  return liveController.end();
}

/**
 * Before the application quits: ends the live session the page holds (or takes up again, when the
 * quit comes as the page starts) as the End choice does, or
 * finishes an end already under way (End pressed a moment ago), and resolves once its last lines
 * (the sentence in progress, which the stop finishes) and answers are in the session list, or
 * QUIT_LINES_MS after the stop or the quit.
 */
export async function end_live_session_before_quit(): Promise<void> {
  // A quit heard while the page is still starting (loading again after its web process ended)
  // first lets it take the live session up, within the time it has for its last lines.
  await Promise.race([resumeLooked, new Promise<void>((ok) => setTimeout(ok, QUIT_LINES_MS))]);
  if (!liveController.snapshot.live) return liveController.finishEnding(QUIT_LINES_MS);
  askFlow.sessionEnded();
  await liveController.end(QUIT_LINES_MS);
}
