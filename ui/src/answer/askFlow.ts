// The actions that start an ask during a live call (Answer, Screenshot, chat, questions handed over
// by the auto-answer queue), the attached screenshot and the picked answer. Every ask carries the
// standing instructions built from the current session at that moment.
import { error_text, invoke_command } from "../bridge";
import type { LiveController } from "../live/liveController";
import { build_prompt_parts, build_system_prompt, type PromptSession } from "../prompt/systemPrompt";
import { next_answer, prev_answer } from "./answerText";

export interface ShotInfo {
  width: number;
  height: number;
  kilobytes: number;
  thumbnail: string;
}

export interface AskCommands {
  start(args: { system: string; question: string | null; screenshot: boolean; parts: unknown; autoQuestion: string | null }): Promise<unknown>;
  capture(): Promise<unknown>;
  discard(): Promise<unknown>;
  focusOverlay(): Promise<unknown>;
}

const quiet = (p: Promise<unknown>) => p.then(
  () => undefined,
  () => undefined,
);

export const nativeAskCommands: AskCommands = {
  start: (args) => invoke_command("ask_start", args),
  capture: () => invoke_command("capture_screenshot"),
  discard: () => quiet(invoke_command("discard_screenshot")),
  focusOverlay: () => quiet(invoke_command("focus_overlay")),
};

export interface AskFlowState {
  askError: string;
  picked: number | null;
  attachment: ShotInfo | null;
  chatOpen: boolean;
}

export class AskFlow {
  private state: AskFlowState = { askError: "", picked: null, attachment: null, chatOpen: false };
  private listeners = new Set<() => void>();

  constructor(
    private commands: AskCommands,
    private live: LiveController,
    private session: () => PromptSession | undefined,
  ) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  getSnapshot = (): AskFlowState => this.state;

  setSessionSource(fn: () => PromptSession | undefined): void {
    this.session = fn;
  }

  private set(change: Partial<AskFlowState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of this.listeners) fn();
  }

  private ask(question: string | null, screenshot: boolean, autoQuestion: string | null): Promise<unknown> {
    const s = this.session();
    // Any answer being written holds the auto-answer line, from the moment it is asked for: a
    // question handed over before the next answer poll would otherwise cut a typed one short.
    this.live.setAskRunning(true);
    return this.commands.start({ system: build_system_prompt(s), question, screenshot, parts: build_prompt_parts(s), autoQuestion }).catch((e) => {
      this.live.setAskRunning(false);
      throw e;
    });
  }

  async answer(): Promise<void> {
    this.set({ askError: "", picked: null });
    try {
      await this.ask(null, false, null);
    } catch (e) {
      this.set({ askError: error_text(e) });
    }
  }

  async answerQuestion(q: string): Promise<void> {
    this.set({ askError: "", picked: null });
    this.live.setAskRunning(true);
    // Only the question the queue handed out is bound to it; one answered by hand from the
    // skipped list is not.
    const hook = this.live.autoAnswerHook;
    const queued = hook?.processingIs ? hook.processingIs(q) : true;
    try {
      const id = await this.ask(null, false, q);
      if (queued && typeof id === "number") hook?.bind?.(id);
    } catch (e) {
      this.live.setAskRunning(false);
      if (queued) hook?.rejected?.(q, error_text(e));
      this.set({ askError: error_text(e) });
    }
  }

  async screenshot(): Promise<void> {
    this.set({ askError: "", picked: null });
    try {
      await this.commands.capture();
    } catch (e) {
      this.set({ askError: error_text(e) });
      return;
    }
    try {
      await this.ask(null, true, null);
    } catch (e) {
      this.set({ askError: error_text(e) });
    }
  }

  async attach(): Promise<void> {
    this.set({ askError: "", chatOpen: true });
    try {
      const shot = (await this.commands.capture()) as ShotInfo;
      this.set({ attachment: shot });
    } catch (e) {
      this.set({ askError: error_text(e) });
    }
  }

  detach(): void {
    this.set({ attachment: null });
    void this.commands.discard();
  }

  async chatSend(text: string): Promise<void> {
    const withShot = this.state.attachment !== null;
    this.set({ askError: "", picked: null, attachment: null });
    try {
      await this.ask(text, withShot, null);
    } catch (e) {
      this.set({ askError: error_text(e) });
    }
  }

  toggleChat(fromShortcut = false): void {
    const open = !this.state.chatOpen;
    this.set({ chatOpen: open });
    if (open && fromShortcut) void this.commands.focusOverlay();
  }

  closeChat(): void {
    if (this.state.chatOpen) this.set({ chatOpen: false });
  }

  clearAnswers(): void {
    this.set({ askError: "", picked: null });
    void this.live.clearAnswers();
  }

  pick(index: number): void {
    this.set({ picked: index });
  }

  prev(): void {
    this.set({ picked: prev_answer(this.live.snapshot.answers.length, this.state.picked) });
  }

  next(): void {
    this.set({ picked: next_answer(this.live.snapshot.answers.length, this.state.picked) });
  }

  /** What the end of a live session resets here (the native calls are the controller's). */
  sessionEnded(): void {
    this.set({ attachment: null, chatOpen: false, askError: "", picked: null });
  }
}
