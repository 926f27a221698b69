// What the browser tests share: the test host they drive (a fresh data folder each) and the
// session records they seed, Debian's headless Chromium (one for each group of tests), and
// pictures of the page in both themes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const hostPath = process.env.VQ_TESTHOST || resolve(uiDir, "../build/debug/apps/desktop/velquin-testhost");
export const WAIT = { timeout: 60_000 }; // a hang guard: a busy machine may take seconds

// Whether the test host is missing (the tests are then skipped, and say so once).
export function hostMissing(what) {
  const missing = !existsSync(hostPath);
  if (missing) console.log(`# skipping ${what}: no test host at ${hostPath} (build velquin-testhost or set VQ_TESTHOST)`);
  return missing;
}

/** A stored session record as the page keeps it: a ready interview with the page's defaults, `over` on top. */
export function sessionRecord(id, over = {}) {
  return {
    id,
    type: "interview",
    title: id,
    description: "",
    status: "ready",
    createdAt: Date.now(),
    language: "English",
    model: "Provider default",
    autoGenerate: false,
    saveTranscript: true,
    answerPrefs: {},
    instructions: "",
    ...over,
  };
}

/** Starts a test host on a fresh data folder; resolves with its address and a stop function. */
export async function startHost(env = {}, keepData = null) {
  const data = keepData ?? mkdtempSync(join(tmpdir(), "vq-ui-e2e-"));
  writeFileSync(join(data, ".cvl-data-test-root"), "");
  const child = spawn(hostPath, [], {
    // Keys go to a key-store service of this data folder's own: hosts share the test session's
    // Secret Service, and one test's saved keys must not show up in the next one's store.
    env: {
      ...process.env,
      CVL_DATA_DIR: data,
      XDG_DATA_HOME: join(data, "xdg"),
      XDG_CONFIG_HOME: join(data, "cfg"),
      CVL_KEYSTORE_SERVICE: `Corvalent-e2e-${basename(data)}`,
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((ok, fail) => {
    const t = setTimeout(() => fail(new Error("the test host printed no address within 60 s")), 60_000);
    createInterface({ input: child.stdout }).once("line", (l) => {
      clearTimeout(t);
      ok(l);
    });
    child.once("exit", (code) => fail(new Error(`the test host exited with ${code}`)));
  });
  const hello = JSON.parse(line);
  const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
  return {
    data,
    exited,
    url: hello.url,
    token: hello.token,
    async ipc(cmd, args = {}) {
      const r = await fetch(new URL(`/__ipc/${cmd}`, hello.url), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": hello.token },
        body: JSON.stringify(args),
      });
      return r.json();
    },
    async hotkey(action) {
      await fetch(new URL("/__test/hotkey", hello.url), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": hello.token },
        body: JSON.stringify(action),
      });
    },
    async stop({ keep = false } = {}) {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => {
          const t = setTimeout(() => (child.kill("SIGKILL"), r()), 5000);
          child.once("exit", () => (clearTimeout(t), r()));
        });
      }
      if (!keep) rmSync(data, { recursive: true, force: true });
    },
  };
}

// launch() gives the browser a fresh temporary profile of its own (its --user-data-dir).
export function launchBrowser(extra = {}) {
  return chromium.launch({
    ...extra,
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    timeout: 60_000,
  });
}

/**
 * One browser for the tests of the enclosing describe block: launched before them (once the
 * `artifacts` folder, where given, is made) and closed after them. Returns a getter, as the
 * browser is there only while they run.
 */
export function suiteBrowser({ artifacts = null, ...launch } = {}) {
  let browser = null;
  before(async () => {
    if (artifacts) mkdirSync(artifacts, { recursive: true });
    browser = await launchBrowser(launch);
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

/**
 * A page in a browser context of its own (`options` as for a new context; `init`, where given, is
 * run on the context first), with the errors the page throws collected in `errors`.
 */
export async function newPage(browser, options = {}, init = null) {
  const context = await browser.newContext(options);
  if (init) await init(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, context, errors };
}

/** newPage on the test host's page, once its panel shows. */
export async function openPanel(browser, host, options = {}, init = null) {
  const opened = await newPage(browser, options, init);
  await opened.page.goto(host.url);
  await opened.page.getByTestId("panel").waitFor(WAIT);
  return opened;
}

/** Saves sessions through the real store command, as the page would. */
export async function seedStore(host, sessions) {
  const delta = {
    sessions: sessions.map(({ timeline, ...meta }) => ({ meta, entriesUpsert: timeline ?? [], entriesRemove: [], hasTimeline: timeline !== undefined })),
    deleteSessions: [],
  };
  const r = await host.ipc("store_apply", { delta });
  assert.equal(r.err, undefined, `store_apply: ${r.err}`);
}

/** Posts `body` to one of the test host's own test calls (`/__test/...`); resolves with its answer. */
export async function testCall(host, path, body) {
  const r = await fetch(new URL(path, host.url), { method: "POST", headers: { "X-Velquin-Token": host.token }, body: JSON.stringify(body) });
  assert.equal(r.status, 200, `${path}: ${r.status}`);
  return r.json();
}

/** From the panel, through the providers screen and the wizard, to the form of a custom cloud chat provider. */
export async function openCustomChatForm(page) {
  const id = (x) => page.getByTestId(x);
  await id("providers-pill").click(WAIT);
  await id("screen-providers").waitFor(WAIT);
  await id("providers-add").click();
  await id("wz-task-chat").click();
  await id("wz-host-cloud").click();
  await id("wz-custom").click();
}

/** The `data-state` of the element with data-testid `testId`, or null (no element, or no state). */
export function dataState(page, testId) {
  return page.evaluate((tid) => document.querySelector(`[data-testid="${tid}"]`)?.getAttribute("data-state") ?? null, testId);
}

/** Checks `check` every 200 ms until it holds; fails naming `what` when `ms` pass first. */
export async function until(check, what, ms = 60_000) {
  const deadline = performance.now() + ms;
  while (performance.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Switches the theme and waits for the colour transitions to end, so a picture shows no half-way colours.
export function setTheme(page, theme) {
  return page.evaluate(async (t) => {
    document.documentElement.setAttribute("data-theme", t);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
  }, theme);
}

/** Pictures of the page in the light and the dark theme (`${file}-light.png`, `${file}-dark.png`); the page is left light. */
export async function snapThemes(page, file) {
  for (const t of ["light", "dark"]) {
    await setTheme(page, t);
    await page.screenshot({ path: `${file}-${t}.png` });
  }
  await setTheme(page, "light");
}
