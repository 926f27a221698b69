// @vitest-environment node
// The script the desktop window injects before the page runs (ui/native/webkit-bridge.js), run
// in a realm of its own because it freezes that realm's Object.prototype.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { describe, expect, it } from "vitest";

const source = readFileSync(fileURLToPath(new URL("../native/webkit-bridge.js", import.meta.url)), "utf8");

type Reply = (message: string) => Promise<string>;

function loadBridge(reply?: Reply) {
  const posted: string[] = [];
  const context = vm.createContext({ console: { error: () => {} } });
  context.window = context;
  if (reply) {
    context.webkit = {
      messageHandlers: {
        velquin: {
          postMessage(message: string) {
            posted.push(message);
            return reply(message);
          },
        },
      },
    };
  }
  vm.runInContext(source, context);
  const run = (code: string) => vm.runInContext(code, context);
  return { context, posted, run, bridge: context.__VELQUIN__ };
}

const echo: Reply = async (message) => {
  const call = JSON.parse(message);
  if (call.cmd === "fails") return JSON.stringify({ err: "that address is not allowed" });
  return JSON.stringify({ ok: { cmd: call.cmd, args: call.args ?? null } });
};

describe("webkit bridge script", () => {
  it("sends {cmd, args} and resolves with the ok value", async () => {
    const { bridge, posted } = loadBridge(echo);
    await expect(bridge.invoke("live_start", { language: "English" })).resolves.toEqual({
      cmd: "live_start",
      args: { language: "English" },
    });
    await expect(bridge.invoke("app_flags")).resolves.toEqual({ cmd: "app_flags", args: null });
    expect(posted).toEqual(['{"cmd":"live_start","args":{"language":"English"}}', '{"cmd":"app_flags"}']);
  });

  it("rejects with the error text itself", async () => {
    const { bridge } = loadBridge(echo);
    await expect(bridge.invoke("fails", {})).rejects.toBe("that address is not allowed");
  });

  it("rejects arguments that are not JSON without calling the native side", async () => {
    const { bridge, posted, run } = loadBridge(echo);
    const cyclic = run("(() => { const o = {}; o.self = o; return o; })()");
    await expect(bridge.invoke("store_apply", cyclic)).rejects.toEqual(expect.any(String));
    expect(posted).toEqual([]);
  });

  it("delivers events to every listener until it unlistens", () => {
    const { bridge } = loadBridge(echo);
    const seen: unknown[] = [];
    const off = bridge.listen("hotkey", (p: unknown) => seen.push(p));
    bridge.listen("hotkey", () => {
      throw new Error("a failing handler does not stop the others");
    });
    expect(bridge.__emit("hotkey", "show")).toBe(1);
    expect(bridge.__emit("other", "x")).toBe(0);
    off();
    expect(bridge.__emit("hotkey", "hide")).toBe(0);
    expect(seen).toEqual(["show"]);
    expect(() => bridge.listen("hotkey", "not a function")).toThrow();
  });

  it("exposes a fixed object and freezes Object.prototype before the page runs", () => {
    const { run } = loadBridge(echo);
    expect(run("Object.keys(window.__VELQUIN__).sort().join()")).toBe("__emit,invoke,listen");
    expect(run("Object.isFrozen(window.__VELQUIN__)")).toBe(true);
    expect(run('"use strict"; (() => { try { window.__VELQUIN__ = {}; return "replaced"; } catch (e) { return e.name; } })()')).toBe(
      "TypeError",
    );
    expect(run('"use strict"; (() => { try { Object.prototype.polluted = 1; return "changed"; } catch (e) { return e.name; } })()')).toBe(
      "TypeError",
    );
  });

  it("defines no bridge outside the desktop window but still freezes the prototype", () => {
    const { run } = loadBridge();
    expect(run("typeof window.__VELQUIN__")).toBe("undefined");
    expect(run("Object.isFrozen(Object.prototype)")).toBe(true);
  });
});
