// The page in headless Chromium against the loopback test host: the bridge script loads under
// the page's content security policy, a command round trip answers app_flags in the page, error
// texts reach the page unchanged, and a pushed "hotkey" event reaches a listener in the page.
// Usage: node --experimental-websocket testhost_page.mjs TESTHOST CHROMIUM
// Exit codes: 0 passed, 1 failed, 77 skipped (no browser).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [testhost, chromium] = process.argv.slice(2);
if (!chromium || !existsSync(chromium)) {
  console.log("skipped: no Chromium");
  process.exit(77);
}

const children = [];
const profile = mkdtempSync(join(tmpdir(), "vq-chromium-"));
async function cleanup() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) {
      const ended = new Promise((resolve) => c.once("exit", resolve));
      c.kill("SIGKILL");
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
    }
  }
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  } catch {
    // a leftover temporary profile is not a test failure
  }
}
async function fail(message) {
  console.error("FAILED: " + message);
  await cleanup();
  process.exit(1);
}
const deadline = setTimeout(() => fail("timed out"), 90_000);

function firstLine(stream, test) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: stream });
    rl.on("line", (line) => {
      const m = test(line);
      if (m) {
        resolve(m);
        rl.close();
      }
    });
    rl.on("close", () => reject(new Error("stream ended")));
  });
}

const host = spawn(testhost, [], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, CVL_ALLOW_MULTIPLE: "" } });
children.push(host);
const hello = JSON.parse(await firstLine(host.stdout, (l) => l));
const base = hello.url.slice(0, hello.url.indexOf("/?token="));

const browser = spawn(chromium, ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
  `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"], { stdio: ["ignore", "ignore", "pipe"] });
children.push(browser);
const wsUrl = await firstLine(browser.stderr, (l) => (l.match(/DevTools listening on (ws:\/\/\S+)/) || [])[1]);

// A minimal DevTools protocol client.
const ws = new WebSocket(wsUrl);
await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
let nextId = 1;
const pending = new Map();
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.id && pending.has(msg.id)) {
    pending.get(msg.id)(msg);
    pending.delete(msg.id);
  }
};
function send(method, params = {}, sessionId) {
  const id = nextId++;
  ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
  return new Promise((resolve) => pending.set(id, resolve));
}

const { result: { targetId } } = await send("Target.createTarget", { url: hello.url });
const { result: { sessionId } } = await send("Target.attachToTarget", { targetId, flatten: true });
async function evaluate(expression) {
  const r = await send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
  if (r.error || r.result.exceptionDetails) return undefined;
  return r.result.result.value;
}
async function waitFor(expression, expected, what) {
  let last;
  for (let i = 0; i < 200; i++) {
    last = await evaluate(expression);
    if (last === expected) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  await fail(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(last)}`);
}

// app_flags through the bridge, answered in the page (the page itself is loaded and rendered).
await waitFor(`typeof window.__VELQUIN__?.invoke`, "function", "bridge in the page");
await waitFor(`window.__VELQUIN__.invoke("app_flags").then((f) => JSON.stringify(f))`,
  JSON.stringify({ seed_sessions: null, first_run_notice: false, capture_protection: false, update_site: null }), "app_flags in the page");
await waitFor(`(document.getElementById("root")?.childElementCount ?? 0) > 0`, true, "the page rendered");

// Rejections reach the page as the native text.
const errors = await evaluate(`Promise.all([
  window.__VELQUIN__.invoke("open_external", { url: 5 }).then(() => "resolved", (e) => e),
  window.__VELQUIN__.invoke("Live_poll").then(() => "resolved", (e) => e),
  window.__VELQUIN__.invoke("trace_focus", { kind: "x" }),
])`);
const expected = [
  "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string",
  "Command Live_poll not found",
  null,
];
if (JSON.stringify(errors) !== JSON.stringify(expected)) await fail("invoke answers: " + JSON.stringify(errors));

// The bridge object is frozen and the prototype chain locked, as in the window.
if ((await evaluate(`Object.isFrozen(Object.prototype) && Object.isFrozen(window.__VELQUIN__)`)) !== true) {
  await fail("bridge not frozen");
}

// A pushed "hotkey" event reaches a listener in the page.
await evaluate(`(window.__vqTestHotkeys = [], window.__VELQUIN__.listen("hotkey", (p) => window.__vqTestHotkeys.push(p)), true)`);
const pushed = await fetch(base + "/__test/hotkey", {
  method: "POST",
  headers: { "X-Velquin-Token": hello.token },
  body: JSON.stringify("answer"),
});
if (pushed.status !== 200) await fail("hotkey push status " + pushed.status);
await waitFor(`window.__vqTestHotkeys.join(",")`, "answer", "hotkey in the page");

clearTimeout(deadline);
ws.close();
await cleanup();
console.log("passed");
process.exit(0);
