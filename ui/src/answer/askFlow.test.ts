import { describe, expect, it } from "vitest";
import { AskFlow, type AskCommands } from "./askFlow";
import { LiveController } from "../live/liveController";
import { build_prompt_parts, build_system_prompt } from "../prompt/systemPrompt";

function setup(opts: { startError?: string; captureError?: string } = {}) {
  const starts: Record<string, unknown>[] = [];
  const calls: string[] = [];
  const commands: AskCommands = {
    start: async (args) => {
      starts.push(args);
      if (opts.startError) throw opts.startError;
      return starts.length;
    },
    capture: async () => {
      calls.push("capture");
      if (opts.captureError) throw opts.captureError;
      return { width: 10, height: 10, kilobytes: 1, thumbnail: "data:image/jpeg;base64,AA==" };
    },
    discard: async () => void calls.push("discard"),
    focusOverlay: async () => void calls.push("focus"),
  };
  const bound: number[] = [];
  const rejected: string[] = [];
  const live = new LiveController({
    commands: { askClearKeep: async () => void calls.push("clear") } as never,
    now: () => 0,
    setInterval: () => 0,
    clearInterval: () => {},
    setTimeout: () => 0,
    clearTimeout: () => {},
    updateSessions: () => {},
    autoAnswer: {
      reset: () => {},
      note: () => {},
      next: () => null,
      settle: () => {},
      counters: () => ({ waiting: 0, skipped: [], evicted: 0 }),
      bind: (id) => bound.push(id),
      rejected: (q) => rejected.push(q),
    },
  });
  let session: Record<string, unknown> | undefined = { type: "mock", title: "Beta Corp", language: "Hindi", answerPrefs: {} };
  const flow = new AskFlow(commands, live, () => session);
  return { flow, live, starts, calls, bound, rejected, setSession: (s: typeof session) => (session = s) };
}

describe("ask flow", () => {
  it("sends the current session's instructions as text and parts, built at the moment of the ask", async () => {
    const t = setup();
    await t.flow.answer();
    t.setSession({ type: "interview", title: "Acme", answerPrefs: { format: "Full script" } });
    await t.flow.answer();
    const second = { type: "interview", title: "Acme", answerPrefs: { format: "Full script" } };
    expect(t.starts[1]).toEqual({ system: build_system_prompt(second), question: null, screenshot: false, parts: build_prompt_parts(second), autoQuestion: null });
    expect(t.starts[0].system).toContain("The call is a mock interview (Beta Corp).");
  });

  it("shows a refused ask and clears the error at the next action", async () => {
    const t = setup({ startError: "Nothing has been heard yet. Wait for the other side to speak." });
    await t.flow.answer();
    expect(t.flow.getSnapshot().askError).toBe("Nothing has been heard yet. Wait for the other side to speak.");
    t.flow.pick(0);
    t.flow.clearAnswers();
    expect(t.flow.getSnapshot()).toMatchObject({ askError: "", picked: null });
    expect(t.calls).toEqual(["clear"]);
  });

  it("starts no ask after a failed capture", async () => {
    const t = setup({ captureError: "no monitor found" });
    await t.flow.screenshot();
    expect(t.starts).toEqual([]);
    expect(t.flow.getSnapshot().askError).toBe("no monitor found");
  });

  it("sends a chat with the attached screenshot and drops the attachment even when the ask fails", async () => {
    const t = setup({ startError: "No chat provider is active. Add one in Providers." });
    await t.flow.attach();
    expect(t.flow.getSnapshot()).toMatchObject({ chatOpen: true, attachment: { width: 10 } });
    await t.flow.chatSend("");
    expect(t.starts[0]).toMatchObject({ question: "", screenshot: true });
    expect(t.flow.getSnapshot().attachment).toBeNull();
    expect(t.flow.getSnapshot().askError).toBe("No chat provider is active. Add one in Providers.");
  });

  it("binds an auto-answer ask to the queue, and on refusal clears the running flag and tells the queue", async () => {
    const t = setup();
    await t.flow.answerQuestion("What is a heap?");
    expect(t.starts[0]).toMatchObject({ autoQuestion: "What is a heap?", question: null });
    expect(t.bound).toEqual([1]);
    expect(t.live.isAskRunning()).toBe(true);

    const u = setup({ startError: "No chat provider is active. Add one in Providers." });
    await u.flow.answerQuestion("Why?");
    expect(u.live.isAskRunning()).toBe(false);
    expect(u.rejected).toEqual(["Why?"]);
  });
});
