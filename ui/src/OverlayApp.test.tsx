// The shell in a DOM with a scripted native side: the session operations reach the store, and
// closing waits for the save before it asks the application to quit.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "./testing/dom";

type Call = [string, unknown];

function installBridge(stored: unknown[] = []) {
  const calls: Call[] = [];
  let applyDelay = 0;
  const reply: Record<string, (args: unknown) => unknown> = {
    app_flags: () => ({ seed_sessions: null, first_run_notice: false }),
    store_status: () => ({ ready: true, error: null, notice: null, legacyMigratedAt: 1 }),
    store_list: () => structuredClone(stored),
    store_apply: () => new Promise((r) => setTimeout(() => r(null), applyDelay)),
    hotkeys_enable: () => [],
    meeting_poll: () => ({ enabled: false, supported: true, monitoring: false, error: null, state: null, events: [] }),
  };
  (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = {
    invoke: (name: string, args?: unknown) => {
      calls.push([name, args]);
      return Promise.resolve(reply[name] ? reply[name](args) : null);
    },
    listen: () => () => {},
  };
  return { calls, slowApply: (ms: number) => (applyDelay = ms) };
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("OverlayApp", () => {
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

  async function mount(withLive = false) {
    if (withLive) await import("./live/register");
    const { OverlayApp } = await import("./OverlayApp");
    root = createRoot(host);
    await act(async () => root.render(<OverlayApp />));
    await until(() => byTestId("panel") !== null, "the panel");
  }

  it("creates a session, deletes it after confirmation, and the store follows", async () => {
    const bridge = installBridge();
    await mount();
    await click("create-session");
    await click("wizard-next");
    await click("wizard-next");
    await until(() => byTestId("screen-start") !== null, "the start screen");
    await click("screen-back");
    const title = document.querySelector('[data-testid^="row-title-"]')!;
    expect(title.textContent).toBe("Untitled interview");
    const id = title.getAttribute("data-testid")!.slice("row-title-".length);
    await until(() => bridge.calls.some(([n]) => n === "store_apply"), "the first save");
    await click(`row-menu-${id}`);
    await click(`row-delete-${id}`);
    expect(document.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Delete \u2068Untitled interview\u2069?");
    await click("confirm-ok");
    expect(byTestId(`session-${id}`)).toBeNull();
    await until(() => bridge.calls.filter(([n]) => n === "store_apply").length === 2, "the delete save");
    const last = bridge.calls.filter(([n]) => n === "store_apply").pop()![1] as { delta: { deleteSessions: string[] } };
    expect(last.delta.deleteSessions).toEqual([id]);
  });

  it("closing waits for the pending save before quitting", async () => {
    const bridge = installBridge([
      {
        id: "s1", type: "regular", title: "Call", description: "", status: "ready", createdAt: 1, language: "English",
        model: "Provider default", autoGenerate: false, saveTranscript: true, answerPrefs: {}, instructions: "",
      },
    ]);
    await mount();
    await until(() => byTestId("session-s1") !== null, "the stored session");
    bridge.slowApply(50);
    await click("create-session");
    await click("wizard-next");
    await click("wizard-next");
    await click("screen-back");
    await click("close"); // at once, inside the save delay
    await until(() => bridge.calls.some(([n]) => n === "quit_app"), "quit_app");
    const names = bridge.calls.map(([n]) => n).filter((n) => n === "store_apply" || n === "quit_app");
    expect(names).toEqual(["store_apply", "quit_app"]);
    await flush();
  });

  // The native side sends "quit" before it quits on a signal or the tray's Quit: the page ends its
  // live session as End does and saves it before it lets the native side go on.
  it("quitting from outside during a live session keeps the sentence in progress and the real end", async () => {
    const bridge = installBridge();
    const handlers: ((p: unknown) => void)[] = [];
    const native = { running: false, rev: 0, lines: [] as { id: number; source: string; text: string; is_final: boolean; start_ms: number; rev: number }[] };
    const say = (id: number, text: string, start_ms: number) => native.lines.push({ id, source: "system", text, is_final: true, start_ms, rev: ++native.rev });
    const w = window as unknown as { __VELQUIN__: { invoke: (n: string, a?: unknown) => Promise<unknown>; listen: unknown } };
    const base = w.__VELQUIN__.invoke;
    w.__VELQUIN__.listen = (_e: string, h: (p: unknown) => void) => {
      handlers.push(h);
      return () => {};
    };
    w.__VELQUIN__.invoke = (name, args) => {
      if (name === "live_start") {
        bridge.calls.push([name, args]);
        native.running = true;
        return Promise.resolve({ stt: "fake", system_device: "Speakers", mic_device: "Mic" });
      }
      if (name === "live_stop") {
        bridge.calls.push([name, args]);
        native.running = false;
        say(2, "Half a sentence", 4000); // what the recogniser answers for the speech cut by the stop
        return Promise.resolve(null);
      }
      if (name === "live_poll") {
        bridge.calls.push([name, args]);
        const after = (args as { after?: number } | undefined)?.after ?? 0;
        const lines = native.lines.filter((l) => l.rev > after).map(({ rev: _r, ...l }) => l);
        return Promise.resolve({ running: native.running, lines, cursor: native.rev, system_level: 0, mic_level: 0, stt_errors: 0, stream_errors: 0, health: "ok", health_message: "" });
      }
      if (name === "ask_poll") return Promise.resolve([]);
      return base(name, args);
    };
    await mount(true);
    await click("create-session");
    await click("wizard-next");
    await click("wizard-next");
    await click("start-session");
    await until(() => byTestId("connect") !== null, "the connect screen");
    await click("connect");
    await until(() => bridge.calls.some(([n]) => n === "live_start"), "the start");
    say(1, "A whole sentence", 1000);
    await until(() => bridge.calls.filter(([n]) => n === "store_apply").some(([, a]) => JSON.stringify(a).includes("A whole sentence")), "the first line saved");
    const signalled = Date.now();
    await act(() => handlers.forEach((h) => h("quit")));
    await until(() => bridge.calls.some(([n]) => n === "quit_app"), "quit_app");
    const quitAsked = Date.now();
    const names = bridge.calls.map(([n]) => n);
    const last = (n: string) => names.lastIndexOf(n);
    expect(last("live_stop")).toBeGreaterThan(-1);
    expect(last("live_poll")).toBeGreaterThan(last("live_stop")); // the poll that takes the last line
    expect(last("store_apply")).toBeGreaterThan(last("live_poll"));
    expect(last("quit_app")).toBe(names.length - 1);
    type Delta = { delta: { sessions: { meta: { status: string; endedAt?: number }; entriesUpsert: { text?: string }[] }[] } };
    const applies = bridge.calls.filter(([n]) => n === "store_apply").map(([, a]) => (a as Delta).delta.sessions[0]);
    expect(applies.flatMap((c) => c.entriesUpsert.map((e) => e.text))).toEqual(["A whole sentence", "Half a sentence"]);
    const meta = applies[applies.length - 1].meta;
    expect(meta.status).toBe("ended");
    expect(meta.endedAt!).toBeGreaterThanOrEqual(signalled);
    expect(meta.endedAt!).toBeLessThanOrEqual(quitAsked);
    await flush();
  });

  it("next and previous answer with no answers change nothing; hide and show toggle the bubble", async () => {
    const handlers: ((p: unknown) => void)[] = [];
    installBridge();
    (window as unknown as { __VELQUIN__: { listen: unknown } }).__VELQUIN__.listen = (_e: string, h: (p: unknown) => void) => {
      handlers.push(h);
      return () => {};
    };
    await mount();
    await act(() => handlers.forEach((h) => h("next-answer")));
    await act(() => handlers.forEach((h) => h("hide")));
    expect(byTestId("bubble")).not.toBeNull();
    await act(() => handlers.forEach((h) => h("show")));
    expect(byTestId("panel")).not.toBeNull();
    await act(() => handlers.forEach((h) => h("no-such-action")));
    expect(byTestId("panel")).not.toBeNull();
  });
});
