// The live screens inside the real shell, with a scripted native side that keeps a line store with
// change numbers, mute flags and an ask list the way the native commands do.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "../testing/dom";
import { build_system_prompt } from "../prompt/systemPrompt";
import { NATIVE_ENDED_TEXT } from "./liveController";
import { format_timer, meter_height, models_loading, server_status_text } from "./LiveScreens";

type Call = [string, Record<string, unknown> | undefined];

const SESSION = {
  id: "s1", type: "interview", title: "Acme", description: "Backend role", status: "ready", createdAt: 1, language: "German",
  model: "Provider default", autoGenerate: false, saveTranscript: true, answerPrefs: {}, instructions: "",
};

/** `asked`: what the next asks' entries hold besides a finished answer to "What is a heap?". */
function installNative(asked: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const native = {
    running: false,
    rev: 0,
    lines: [] as { id: number; source: string; text: string; is_final: boolean; start_ms: number; rev: number }[],
    muted: { system: false, mic: false },
    asks: [] as Record<string, unknown>[],
  };
  const status = (after: number | undefined) => ({
    running: native.running,
    lines: native.lines.filter((l) => after === undefined || l.rev > after).map(({ rev: _r, ...l }) => l),
    system_level: native.running ? 0.1 : 0, mic_level: 0, seconds: 0, stt_errors: 0, stream_errors: 0, stream_glitches: 0,
    stt: "fake", system_device: "Speakers", mic_device: "Mic", mic_silent_ms: 0, health: "ok", health_message: "", recoveries: 0,
    cursor: native.rev, system_muted: native.muted.system, mic_muted: native.muted.mic,
  });
  const reply: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {
    app_flags: () => ({ seed_sessions: null, first_run_notice: false }),
    store_status: () => ({ ready: true, error: null, notice: null, legacyMigratedAt: 1 }),
    store_list: () => [structuredClone(SESSION)],
    store_apply: () => null,
    hotkeys_enable: () => [],
    meeting_poll: () => ({ enabled: false, supported: true, monitoring: false, error: null, state: null, events: [] }),
    servers_status: () => ({ whisper: { wanted: false, state: "off", detail: "" }, llama: { wanted: false, state: "off", detail: "" } }),
    live_start: () => {
      native.running = true;
      native.lines = [];
      return { stt: "fake", system_device: "Speakers", mic_device: "Mic" };
    },
    live_poll: (a) => status(a?.after as number | undefined),
    live_mute: (a) => void (native.muted[a!.source as "system" | "mic"] = a!.muted as boolean),
    live_stop: () => void (native.running = false),
    ask_start: () => {
      native.asks.push({ id: native.asks.length + 1, kind: "answer", question: "What is a heap?", answer: "A tree.\n- ordered by key", has_image: false, done: true, error: null, at_ms: Date.now(), context_note: null, interrupted: false, ...asked });
      return native.asks.length;
    },
    ask_poll: () => structuredClone(native.asks),
    ask_stop: () => {
      const stopped = native.asks.filter((a) => !a.done).map((a) => a.id);
      for (const a of native.asks) if (!a.done) Object.assign(a, { done: true, interrupted: true });
      return { stopped, entries: structuredClone(native.asks) };
    },
    ask_clear: (a) => {
      const stopped = native.asks.filter((e) => !e.done).map((e) => e.id);
      for (const e of native.asks) if (!e.done) Object.assign(e, { done: true, interrupted: true });
      const entries = structuredClone(native.asks);
      native.asks = [];
      return a?.keep ? { stopped, entries } : null;
    },
  };
  (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = {
    invoke: (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      return Promise.resolve(reply[name] ? reply[name](args) : null);
    },
    listen: () => () => {},
  };
  const say = (source: string, id: number, text: string, is_final: boolean, start_ms: number) => {
    const rev = ++native.rev;
    const l = native.lines.find((x) => x.id === id && x.source === source);
    if (l) Object.assign(l, { text, is_final, rev });
    else native.lines.push({ id, source, text, is_final, start_ms, rev });
  };
  return { calls, native, say };
}


// `until` for what comes after the shortcuts' retry period (a few seconds).
async function until_long(check: () => boolean, what: string) {
  for (let i = 0; i < 1200; i++) {
    if (check()) return;
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe("live screens in the shell", () => {
  let root: Root;
  let host: HTMLElement;
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    host = document.createElement("div");
    host.id = "root";
    document.body.appendChild(host);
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
    await until(() => byTestId("session-s1") !== null, "the stored session");
  }

  /** Mounts the shell and connects the stored session. */
  async function goLive() {
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
  }

  /** Everything the page has saved so far, as text. */
  const savedBy = (t: ReturnType<typeof installNative>) => () =>
    t.calls
      .filter(([n]) => n === "store_apply")
      .flatMap(([, a]) => JSON.stringify(a))
      .join("\n");

  it("asks for the servers' status only while the connect screen shows it", async () => {
    const t = installNative();
    await mount();
    const asked = () => t.calls.filter(([n]) => n === "servers_status").length;
    await click("session-s1");
    expect(asked()).toBe(0);
    await click("start-session");
    // At once, and on while the screen shows (a loaded machine may ask twice before this looks);
    // then no more.
    await until(() => asked() >= 1, "the status asked for at once");
    await click("connect-back");
    const left = asked();
    await new Promise((r) => setTimeout(r, 1700));
    expect(asked()).toBe(left);
  });

  it("shows the shortcuts another application holds as the bar's notice, after the live notices", async () => {
    installNative();
    const bridge = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const base = bridge.invoke;
    let health = { health: "recovering", health_message: "Reconnecting the system audio" };
    bridge.invoke = (name, args) => {
      if (name === "hotkeys_enable") return Promise.resolve(args?.on ? ["Ctrl+H", "Ctrl+Left"] : []);
      if (name === "live_poll") return base(name, args).then((s) => ({ ...(s as object), ...health }));
      return base(name, args);
    };
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
    await until(() => byTestId("transcript-text")!.textContent === "Reconnecting the system audio", "the live notice first");
    health = { health: "ok", health_message: "" };
    await until(
      () => byTestId("transcript-text")!.textContent === "Shortcuts in use by another app: Ctrl+H, Ctrl+Left",
      "the shortcuts another application holds",
    );
  });

  it("a shortcut the other application lets go is registered again and its notice goes", async () => {
    const t = installNative();
    const bridge = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const base = bridge.invoke;
    let held = true; // another application holds Ctrl+H
    bridge.invoke = (name, args) => {
      if (name === "hotkeys_enable") {
        t.calls.push([name, args]);
        return Promise.resolve(args?.on && held ? ["Ctrl+H"] : []);
      }
      return base(name, args);
    };
    const asked = () => t.calls.filter(([n, a]) => n === "hotkeys_enable" && a?.on === true).length;
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
    await until(() => byTestId("transcript-text")!.textContent === "Shortcut in use by another app: Ctrl+H", "the notice");
    // Asked for again while the other application holds it, and once it lets go the notice goes.
    const first = asked();
    await until_long(() => asked() > first, "the shortcuts asked for again");
    expect(byTestId("transcript-text")!.textContent).toBe("Shortcut in use by another app: Ctrl+H");
    held = false;
    await until_long(() => byTestId("transcript-text")!.textContent !== "Shortcut in use by another app: Ctrl+H", "the notice gone");
    expect(byTestId("transcript-text")!.textContent).toBe("Listening…");
  }, 30_000);

  it("connects, saves what is said, mutes, answers, and ends after taking the last lines", async () => {
    const t = installNative();
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
    expect(t.calls.find(([n]) => n === "live_start")![1]).toEqual({ language: "German", outputId: null, inputId: null, useMic: true, sessionId: "s1" });
    expect(byTestId("transcript-text")!.textContent).toBe("Listening…");

    t.say("system", 1, "What is", false, 1000);
    await until(() => byTestId("transcript-text")!.textContent === "What is", "the partial caption");
    t.say("system", 1, "What is a heap?", true, 1000);
    await until(() => byTestId("transcript-text")!.textContent === "What is a heap?", "the final caption");
    const saved = savedBy(t);
    await until(() => saved().includes("What is a heap?"), "the saved line");

    // The toggle shows what the native side reports.
    await click("source-mic");
    expect(t.calls.find(([n]) => n === "live_mute")![1]).toEqual({ source: "mic", muted: true });
    await until(() => byTestId("source-mic")!.getAttribute("aria-pressed") === "false", "the muted look");
    t.native.muted.mic = false;
    await until(() => byTestId("source-mic")!.getAttribute("aria-pressed") === "true", "the native unmute");

    await click("act-answer");
    const askArgs = t.calls.find(([n]) => n === "ask_start")![1]!;
    expect(askArgs.system).toBe(build_system_prompt(SESSION));
    await until(() => byTestId("ai-panel")?.textContent?.includes("A tree.") === true, "the answer");
    expect(byTestId("ai-answer")!.querySelectorAll("li")).toHaveLength(1);

    t.say("mic", 2, "A tree ordered by key", true, 3000);
    await click("end");
    await click("end-session");
    await until(() => t.calls.some(([n]) => n === "discard_screenshot"), "the end sequence");
    const order = t.calls.map(([n]) => n).filter((n) => ["live_stop", "ask_clear", "discard_screenshot"].includes(n));
    expect(order).toEqual(["live_stop", "ask_clear", "discard_screenshot"]);
    await until(() => saved().includes("A tree ordered by key") && saved().includes('"status":"ended"'), "the last line and the end saved");
    expect(byTestId("session-list")).not.toBeNull();
  });

  it("an ask the provider cannot take offers Providers as the way out, and the session keeps running there", async () => {
    const t = installNative();
    const unreachable = "transport: Failed to connect to 127.0.0.1 port 8081 after 0 ms: Couldn't connect to server";
    let refusal: string | null = "no API key stored for provider 'openai-chat'";
    const original = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const invoke = original.invoke;
    original.invoke = (name, args) => {
      if (name === "ask_start" && refusal !== null) {
        t.calls.push([name, args]);
        return Promise.reject(refusal);
      }
      if (name === "ask_start") {
        t.calls.push([name, args]);
        t.native.asks.push({ id: 1, kind: "answer", question: "What is a heap?", answer: "", has_image: false, done: true, error: unreachable, at_ms: Date.now(), context_note: null, interrupted: false });
        return Promise.resolve(1);
      }
      return invoke(name, args);
    };
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");

    // A refusal before the ask started: the text as the native side gives it, then the way out.
    await click("act-answer");
    await until(() => byTestId("ai-notice")?.textContent === "no API key stored for provider 'openai-chat'", "the refusal");
    expect(byTestId("ai-open-providers")).not.toBeNull();

    // A provider that is not there: said once, with the same way out.
    refusal = null;
    await click("act-answer");
    await until(() => byTestId("ai-error")?.textContent === unreachable, "the entry's error");
    expect(byTestId("ai-way-out")!.textContent).toContain("The session keeps running meanwhile.");
    await click("ai-open-providers");
    await until(() => byTestId("panel")?.getAttribute("data-screen") === "providers", "the providers screen");
    expect(t.calls.some(([n]) => n === "live_stop")).toBe(false);
    expect(t.native.running).toBe(true);
  });

  it("an answer the server cut off is never shown as complete: its error first, all the text that came, saved marked as cut off", async () => {
    const cut = "The answer was cut off: the server closed the connection before the answer was complete.";
    const longWord = "x".repeat(3000);
    const answer = `First line of the answer.\n- a point ${longWord}`;
    const t = installNative({ answer, error: cut });
    await goLive();
    await click("act-answer");
    await until(() => byTestId("ai-error")?.textContent === cut, "the cut-off error");
    // The first line is not lost behind the error, and the server is not blamed on Providers.
    expect(byTestId("ai-answer")!.textContent).toContain("First line of the answer.");
    expect(byTestId("ai-answer")!.textContent).toContain(longWord);
    expect(byTestId("ai-open-providers")).toBeNull();
    // A word longer than the panel wraps inside it.
    expect(byTestId("ai-message")!.className).toContain("[overflow-wrap:anywhere]");
    const saved = savedBy(t);
    await until(() => saved().includes("(Cut off before it finished.)"), "the saved answer marked as cut off");
    expect(saved()).toContain("First line of the answer.");
  });

  it("an answer that failed after some text shows its error and text and is saved with both, marked", async () => {
    const error = "provider error: The server is overloaded";
    const t = installNative({ question: "What is the budget?", answer: "The budget for next", error });
    await goLive();
    await click("act-answer");
    await until(() => byTestId("ai-error")?.textContent === error, "the error");
    expect(byTestId("ai-answer")!.textContent).toContain("The budget for next");
    const saved = savedBy(t);
    await until(() => saved().includes("The budget for next\\n\\n(The answer failed: provider error: The server is overloaded)"), "the failed answer saved, marked");
    expect(saved()).toContain("What is the budget?");
  });

  it("a finished answer with no text and no error says the model returned no text, never Thinking…", async () => {
    installNative({ answer: "", done: true, error: null });
    await goLive();
    await click("act-answer");
    await until(() => byTestId("ai-error")?.textContent === "The model returned no text.", "the no-text notice");
    expect(byTestId("ai-message")!.textContent).not.toContain("Thinking");
  });

  it("Clear takes a streaming answer off the screen, not out of the session, and keeps the keyboard in the live bar", async () => {
    const t = installNative({ question: "What is the budget?", answer: "The budget for next", done: false });
    await goLive();
    await click("act-answer");
    await until(() => byTestId("ai-panel")?.textContent?.includes("The budget for next") === true, "the answer streaming");
    const clear = byTestId("ai-clear") as HTMLButtonElement;
    clear.focus();
    await act(async () => clear.click());
    await until(() => byTestId("ai-panel") === null, "the panel gone");
    expect(document.activeElement?.getAttribute("data-testid")).toBe("act-answer");
    expect(t.calls.find(([n]) => n === "ask_clear")![1]).toEqual({ keep: true });
    const saved = savedBy(t);
    await until(() => saved().includes("The budget for next\\n\\n(Stopped when the answers were cleared.)"), "the cleared answer saved, marked");
    expect(saved()).toContain("What is the budget?");
  });

  it("the key hints name each key apart: Attach reads Ctrl, Alt and Enter", async () => {
    installNative();
    await goLive();
    await click("act-chat");
    await until(() => byTestId("attach") !== null, "the chat row");
    const cap = byTestId("attach")!.querySelector("span")!;
    expect(cap.textContent).toBe("Ctrl Alt ");
    expect(cap.querySelector('[aria-label="Enter"]')).not.toBeNull();
    expect(byTestId("act-answer")!.querySelector("span")!.textContent).toBe("Ctrl ");
  });

  it("a session whose speech service cannot be reached says so from the first poll, not Listening…", async () => {
    const t = installNative();
    const unreachable = "Speech-to-text is not answering (local whisper-server (127.0.0.1:8082)), so nothing is being transcribed. Check the provider in Providers; the session keeps running and transcribes as soon as it answers.";
    const poll = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const invoke = poll.invoke;
    poll.invoke = (name, args) =>
      name === "live_poll"
        ? invoke(name, args).then((s) => ({ ...(s as object), health: "failed", health_message: unreachable }))
        : invoke(name, args);
    await goLive();
    await until(() => t.calls.some(([n]) => n === "live_poll"), "the first poll");
    await until(() => byTestId("transcript-text")!.textContent === unreachable, "the notice");
    expect(byTestId("transcript-text")!.className).toContain("text-danger");
  });

  it("Velquin's own speech server that stops: the bar says it starts again, then offers its restart and Providers, each notice whole", async () => {
    const t = installNative();
    const url = "http://127.0.0.1:8082";
    let whisper: Record<string, unknown> = { wanted: true, state: "ready", detail: "started by Velquin (ggml-base.en.bin)", url };
    let health = { health: "ok", health_message: "" };
    const bridge = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const base = bridge.invoke;
    bridge.invoke = (name, args) => {
      if (name === "providers_list") {
        t.calls.push([name, args]);
        return Promise.resolve({ active_chat: null, active_transcription: "w", auto_start_local: false, profiles: [{ id: "w", name: "whisper.cpp", protocol: "whisper-cpp", base_url: url, model: "ggml-base.en.bin", language: "en", key_state: "none" }] });
      }
      if (name === "servers_status") {
        t.calls.push([name, args]);
        return Promise.resolve({ whisper: structuredClone(whisper), llama: { wanted: false, state: "off", detail: "", url: "" }, auto_start: false, job: "" });
      }
      if (name === "servers_start_runtime") {
        t.calls.push([name, args]);
        whisper = { wanted: true, state: "starting", detail: "checking", url };
        return Promise.resolve(null);
      }
      if (name === "live_poll") return base(name, args).then((st) => ({ ...(st as object), ...health }));
      return base(name, args);
    };
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
    await until(() => t.calls.some(([n]) => n === "providers_list"), "the session's speech service looked up");
    const strip = () => byTestId("transcript-text")!;

    whisper = { wanted: true, state: "starting", detail: "stopped (killed by signal 9 (Killed)); starting it again", url };
    health = { health: "failed", health_message: "speech-to-text is not answering, so nothing is being transcribed." };
    await until_long(() => strip().textContent === "Velquin's speech server stopped (killed by signal 9 (Killed)); starting it again…", "the restart told");
    // Read whole: the notice wraps instead of being cut, and nothing is offered while it starts.
    expect(strip().className).not.toContain("truncate");
    expect(byTestId("transcript")!.className).not.toContain("whitespace-nowrap");
    expect(byTestId("notice-restart")).toBeNull();

    whisper = { wanted: true, state: "failed", detail: "the server exited while starting (exit code 1); see its log: /tmp/whisper-server.log", url };
    await until_long(() => byTestId("notice-restart") !== null, "the restart offered");
    expect(strip().textContent).toBe("Velquin's speech server is not running: the server exited while starting (exit code 1); see its log: /tmp/whisper-server.log");
    await click("notice-restart");
    await until(() => t.calls.some(([n]) => n === "servers_start_runtime"), "the restart asked for");
    expect(t.calls.find(([n]) => n === "servers_start_runtime")![1]).toEqual({ runtime: "whisper-cpp", url, model: "ggml-base.en.bin", language: "en", restart: true });
    await until_long(() => strip().textContent === "Starting Velquin's speech server again: checking…", "the start told");

    // Back and transcribing: the notice goes.
    whisper = { wanted: true, state: "ready", detail: "started by Velquin (ggml-base.en.bin)", url };
    health = { health: "ok", health_message: "" };
    await until_long(() => strip().textContent === "Listening…", "the notice gone");
    expect(strip().className).not.toContain("text-danger");

    // The way to Providers from the More menu; the session keeps running.
    await click("live-more");
    await click("menu-providers");
    await until(() => byTestId("panel")?.getAttribute("data-screen") === "providers", "the providers screen");
    expect(t.calls.some(([n]) => n === "live_stop")).toBe(false);
    expect(t.native.running).toBe(true);
  });

  it("a service that is not Velquin's own offers Providers from the live bar", async () => {
    const t = installNative();
    const bridge = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const base = bridge.invoke;
    bridge.invoke = (name, args) =>
      name === "live_poll" ? base(name, args).then((st) => ({ ...(st as object), health: "failed", health_message: "The speech service refuses connections." })) : base(name, args);
    await goLive();
    await until(() => byTestId("notice-providers") !== null, "the way to Providers");
    expect(byTestId("notice-restart")).toBeNull();
    await click("notice-providers");
    await until(() => byTestId("panel")?.getAttribute("data-screen") === "providers", "the providers screen");
    expect(t.native.running).toBe(true);
  });

  it("End keeps the bar while the last lines are transcribed, and Skip ends the wait", async () => {
    const t = installNative();
    let stopping = false;
    const bridge = (window as unknown as { __VELQUIN__: { invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown> } }).__VELQUIN__;
    const base = bridge.invoke;
    bridge.invoke = (name, args) => {
      if (name === "live_stop" && args?.skip === true) {
        t.calls.push([name, args]);
        stopping = false;
        return Promise.resolve(null);
      }
      if (name === "live_stop") stopping = true;
      if (name === "live_poll") return base(name, args).then((st) => ({ ...(st as object), stopping }));
      return base(name, args);
    };
    await goLive();
    await click("end");
    await click("end-session");
    await until(() => byTestId("end-skip") !== null, "the Skip");
    expect(byTestId("transcript-text")!.textContent).toBe("Ending the session: transcribing the last lines…");
    expect(byTestId("live-bar")).not.toBeNull();
    expect((byTestId("end") as HTMLButtonElement).disabled).toBe(true);
    await click("end-skip");
    expect(t.calls.some(([n, a]) => n === "live_stop" && a?.skip === true)).toBe(true);
    await until(() => byTestId("session-list") !== null, "the list after the end");
    expect(t.calls.some(([n]) => n === "discard_screenshot")).toBe(true);
  });

  it("shows a notice instead of listening forever when the native side ends the session", async () => {
    const t = installNative();
    await mount();
    await click("session-s1");
    await click("start-session");
    await click("connect");
    await until(() => byTestId("live-bar") !== null, "the live bar");
    t.native.running = false;
    await until(() => byTestId("transcript-text")!.textContent === NATIVE_ENDED_TEXT, "the ended notice");
  });
});

describe("live bar values", () => {
  it.each([
    [0, "00:00"],
    [65, "01:05"],
    [3599, "59:59"],
    [4503, "75:03"],
    [-5, "00:00"],
  ])("format_timer(%i) is %s", (s, text) => {
    expect(format_timer(s)).toBe(text);
  });

  it.each([
    [0, [4, 4, 4]],
    [1 / 9, [11.2, 16, 13.6]],
    [1 / (9 * 0.36), [16, 16, 16]],
  ])("level %f gives bars %j", (level, heights) => {
    heights.forEach((h, k) => expect(meter_height(level, k)).toBeCloseTo(h, 6));
  });
});

describe("connect screen values", () => {
  it.each([
    ["starting", "loading... the first start can take a minute or two"],
    ["ready", "ready"],
    ["external", "ready (already running)"],
    ["failed", "could not start: port in use"],
    ["odd", "checking"],
    ["", "checking"],
    ["checking", "checking"],
  ])("server state %s reads %j", (state, text) => {
    expect(server_status_text({ wanted: true, state, detail: "port in use" })).toBe(text);
  });

  it.each([
    [null, false],
    [{ whisper: { wanted: true, state: "starting" } }, true],
    [{ whisper: { wanted: false, state: "starting" }, llama: { wanted: true, state: "ready" } }, false],
    [{ whisper: { wanted: true, state: "failed" }, llama: { wanted: true, state: "starting" } }, true],
  ])("servers %j loading %s", (servers, loading) => {
    expect(models_loading(servers)).toBe(loading);
  });
});
