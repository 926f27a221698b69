// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement, act } from "react";
import { createRoot } from "react-dom/client";
import * as bridge from "./bridge";
import type { NativeBridge } from "./bridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** A native host stand-in that records calls and answers from a table. */
function installHost(answers: Record<string, (args: unknown) => unknown> = {}) {
  const calls: { name: string; args: unknown; argCount: number }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let subscribe: (() => void) | undefined;
  const host: NativeBridge & { emit(event: string, payload: unknown): void; release(): void } = {
    invoke(name: string, ...rest: unknown[]) {
      calls.push({ name, args: rest[0], argCount: rest.length });
      const answer = answers[name];
      if (!answer) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(answer(rest[0]));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      // Subscriptions complete later, as in the real host; release() completes them.
      return new Promise<() => void>((resolve) => {
        subscribe = () => {
          const set = listeners.get(event) ?? new Set();
          set.add(handler);
          listeners.set(event, set);
          resolve(() => set.delete(handler));
        };
      });
    },
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    release() {
      subscribe?.();
    },
  };
  window.__VELQUIN__ = host;
  return { host, calls, listeners };
}

afterEach(() => {
  delete window.__VELQUIN__;
  window.localStorage.clear();
});

describe("invoke_command", () => {
  it("rejects with the not-in-host error when the page runs in a plain browser", async () => {
    expect(bridge.is_native_host).toBe(false);
    await expect(bridge.invoke_command("live_poll")).rejects.toThrow(bridge.NOT_IN_HOST);
    await expect(bridge.load_app_flags()).rejects.toThrow(bridge.NOT_IN_HOST);
    await expect(bridge.liveCommands.poll()).rejects.toThrow(bridge.NOT_IN_HOST);
  });

  it("resolves swallowing wrappers with nothing outside the host and on native errors", async () => {
    const swallowing = [
      () => bridge.appCommands.openExternal("https://example.com"),
      () => bridge.appCommands.setProtection(true),
      () => bridge.appCommands.nextMonitor(),
      () => bridge.appCommands.quit(),
      () => bridge.overlayCommands.focus(),
      () => bridge.overlayCommands.release(),
      () => bridge.liveCommands.mute("mic", true),
      () => bridge.liveCommands.clear(),
      () => bridge.liveCommands.stop(),
      () => bridge.captureCommands.discard(),
      () => bridge.askCommands.clear(),
      () => bridge.serverCommands.ensure(),
      () => bridge.meetingCommands.sessionActive(true),
      () => bridge.meetingCommands.dismiss(),
      () => bridge.meetingCommands.keepSession(),
    ];
    for (const call of swallowing) await expect(call()).resolves.toBeUndefined();
    installHost(); // every command unknown: rejects natively
    for (const call of swallowing) await expect(call()).resolves.toBeUndefined();
  });

  it("checks for the host on every call, not once", async () => {
    await expect(bridge.invoke_command("app_flags")).rejects.toThrow();
    installHost({ app_flags: () => ({ seed_sessions: null, first_run_notice: true }) });
    await expect(bridge.load_app_flags()).resolves.toEqual({ seed_sessions: null, first_run_notice: true });
  });

  it("passes the native error text unchanged to callers of rejecting wrappers", async () => {
    installHost({
      providers_remove: () => {
        throw "no provider 'x'";
      },
    });
    await expect(bridge.providerCommands.remove("x")).rejects.toBe("no provider 'x'");
    await expect(bridge.liveCommands.poll()).rejects.toBe("Command live_poll not found");
  });
});

describe("wrappers send the exact command and argument object", () => {
  const fixedNow = new Date(2026, 0, 5, 23, 30); // local 5 January 2026
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(fixedNow);
  });
  afterEach(() => vi.useRealTimers());

  const table: [string, () => Promise<unknown>, string, unknown][] = [
    ["saveTextFile", () => bridge.appCommands.saveTextFile("a.txt", "x"), "save_text_file", { fileName: "a.txt", contents: "x" }],
    ["checkForUpdates", () => bridge.appCommands.checkForUpdates(), "check_for_updates", undefined],
    ["hotkeys enable", () => bridge.overlayCommands.enable(true), "hotkeys_enable", { on: true }],
    ["live start defaults", () => bridge.liveCommands.start("English"), "live_start", { language: "English", outputId: null, inputId: null, useMic: true }],
    ["live start full", () => bridge.liveCommands.start("German", "o", "i", false), "live_start", { language: "German", outputId: "o", inputId: "i", useMic: false }],
    ["setDevice", () => bridge.liveCommands.setDevice("mic", null), "live_set_device", { source: "mic", id: null }],
    ["ask start defaults", () => bridge.askCommands.start("sys"), "ask_start", { system: "sys", question: null, screenshot: false, parts: null, autoQuestion: null }],
    ["ask start full", () => bridge.askCommands.start("sys", "q?", true, { a: 1 }, "auto"), "ask_start", { system: "sys", question: "q?", screenshot: true, parts: { a: 1 }, autoQuestion: "auto" }],
    ["capture", () => bridge.captureCommands.capture(), "capture_screenshot", undefined],
    ["hardware", () => bridge.wizardCommands.hardware(true), "wizard_hardware", { englishOnly: true, ollamaUrl: null }],
    ["downloadModel", () => bridge.wizardCommands.downloadModel("stt", "base"), "wizard_download_model", { kind: "stt", model: "base", ollamaUrl: null }],
    ["startManaged", () => bridge.wizardCommands.startManaged("llama", "http://127.0.0.1:1", "m.gguf", null), "servers_start_runtime", { runtime: "llama", url: "http://127.0.0.1:1", model: "m.gguf", language: null }],
    ["copyKey", () => bridge.wizardCommands.copyKey("a", "b"), "wizard_copy_key", { from: "a", to: "b" }],
    ["regions", () => bridge.send_regions([{ x: 1, y: 2, w: 3, h: 4, r: 5 }]), "set_regions", { rects: [{ x: 1, y: 2, w: 3, h: 4, r: 5 }] }],
    ["meeting setEnabled", () => bridge.meetingCommands.setEnabled(false), "meeting_set_enabled", { on: false }],
    ["store apply", () => bridge.storeCommands.apply({ sessions: [] }), "store_apply", { delta: { sessions: [] } }],
    ["exportSessions stamps the local date", () => bridge.storeCommands.exportSessions(["s1"]), "store_export", { ids: ["s1"], stamp: "2026-01-05" }],
    ["deleteData", () => bridge.storeCommands.deleteData(["keys"], "DELETE"), "data_delete", { kinds: ["keys"], confirm: "DELETE" }],
    ["providers setKey", () => bridge.providerCommands.setKey("p", "k"), "providers_set_key", { id: "p", key: "k" }],
  ];

  it.each(table)("%s", async (_label, call, command, args) => {
    const echo = () => "done";
    const { calls } = installHost({ [command]: echo });
    await expect(call()).resolves.toBe("done");
    expect(calls).toHaveLength(1);
    expect(calls[0].name).toBe(command);
    expect(calls[0].args).toEqual(args);
    // Commands without arguments get no argument object at all.
    expect(calls[0].argCount).toBe(args === undefined ? 0 : 1);
  });
});

describe("local_date_stamp and is_chat_protocol", () => {
  it("pads month and day", () => {
    expect(bridge.local_date_stamp(new Date(2027, 8, 9))).toBe("2027-09-09");
    expect(bridge.local_date_stamp(new Date(2027, 11, 31))).toBe("2027-12-31");
  });
  it.each([
    ["openai-chat", true],
    ["anthropic-messages", true],
    ["openai-transcription", false],
    ["whisper-cpp", false],
    ["speechmatics", false],
  ])("%s -> %s", (protocol, chat) => expect(bridge.is_chat_protocol(protocol)).toBe(chat));
});

describe("overlayCommands.onPress", () => {
  it("delivers each payload and stops after unsubscribe", async () => {
    const { host, listeners } = installHost();
    const seen: string[] = [];
    const off = bridge.overlayCommands.onPress((a) => seen.push(a));
    host.release();
    await Promise.resolve();
    await Promise.resolve();
    host.emit("hotkey", "show");
    host.emit("hotkey", "answer");
    expect(seen).toEqual(["show", "answer"]);
    off();
    host.emit("hotkey", "hide");
    expect(seen).toEqual(["show", "answer"]);
    expect(listeners.get("hotkey")?.size).toBe(0);
  });

  it("ends a subscription that completes after its owner unsubscribed", async () => {
    const { host, listeners } = installHost();
    const seen: string[] = [];
    const off = bridge.overlayCommands.onPress((a) => seen.push(a));
    off(); // before the subscription completed
    host.release();
    await Promise.resolve();
    await Promise.resolve();
    host.emit("hotkey", "show");
    expect(seen).toEqual([]);
    expect(listeners.get("hotkey")?.size).toBe(0);
  });

  it("works with a host whose listen returns the unlisten function directly", () => {
    const handlers = new Set<(p: unknown) => void>();
    window.__VELQUIN__ = {
      invoke: () => Promise.resolve(null),
      listen: (_e, h) => {
        handlers.add(h);
        return () => handlers.delete(h);
      },
    };
    const seen: string[] = [];
    const off = bridge.overlayCommands.onPress((a) => seen.push(a));
    for (const h of handlers) h("chat");
    off();
    expect(handlers.size).toBe(0);
    expect(seen).toEqual(["chat"]);
  });

  it("subscribes to nothing outside the host", () => {
    const off = bridge.overlayCommands.onPress(() => {});
    expect(() => off()).not.toThrow();
  });
});

describe("persistent_state", () => {
  function renderHook<T>(key: string, fallback: T) {
    const result: { value?: T; set?: (v: T | ((old: T) => T)) => void } = {};
    function Probe() {
      const [value, set] = bridge.persistent_state(key, fallback);
      result.value = value;
      result.set = set;
      return null;
    }
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() => root.render(createElement(Probe)));
    return { result, unmount: () => act(() => root.unmount()) };
  }

  it.each([
    ["absent item gives the default", null, 1, 1],
    ["JSON null stays null", "null", 1, null],
    ["text that is not JSON gives the default", "{oops", 1, 1],
    ["a value of the wrong shape is used unchanged", '"big"', 1, "big"],
    ["objects are parsed", '{"x":3,"y":4}', null, { x: 3, y: 4 }],
  ])("%s", (_label, stored, fallback, expected) => {
    if (stored !== null) window.localStorage.setItem("cvl.test", stored);
    const { result, unmount } = renderHook<unknown>("cvl.test", fallback);
    expect(result.value).toEqual(expected);
    unmount();
  });

  it("writes the default at start-up and every change right after it renders", () => {
    const { result, unmount } = renderHook("cvl.zoom", 1);
    expect(window.localStorage.getItem("cvl.zoom")).toBe("1");
    act(() => result.set!((z) => z + 0.5));
    expect(result.value).toBe(1.5);
    expect(window.localStorage.getItem("cvl.zoom")).toBe("1.5");
    unmount();
  });

  it("keeps working when storage refuses writes", () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    const { result, unmount } = renderHook("cvl.theme", "light");
    act(() => result.set!("dark"));
    expect(result.value).toBe("dark");
    spy.mockRestore();
    unmount();
  });

  it("has the defaults of every stored page setting", () => {
    expect(bridge.PERSISTENT_DEFAULTS).toEqual({
      "cvl.theme": "light",
      "cvl.zoom": 1,
      "cvl.private.v2": true,
      "cvl.pos": null,
      "cvl.anchor": null,
      "cvl.consent.v1": null,
      "cvl.sort": "status",
      "cvl.opacity": 1,
      "cvl.fontScale": 1,
      "cvl.useMic.v1": true,
      "cvl.devices": { system: null, mic: null },
      "cvl.shortcuts.v1": true,
      "cvl.presentation.v1": false,
    });
  });
});
