// The keyboard in the real application under X (an X server and window manager of the test's
// own; run it under tools/dev/with-services.sh for the session bus): a click in a dialog, or in
// the session detail, gives the overlay the keyboard even after another window took it, so
// Escape (and Tab) reach the page there without a text field clicked first; Escape then closes
// the dialog, or leaves the detail. Where to click is measured on the same page in headless
// Chromium at the window's size. Another window is xev, which prints every key it receives.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WAIT, sessionRecord, startHost, suiteBrowser } from "./testhost.mjs";
import { pressAt, privateDesktop, sleep, startApp, startedWindow, windowSkip, xdo } from "./realwindow.mjs";

const skip = windowSkip("the keyboard window run");

/** Xvfb with metacity, made the display of this process (and so of xdotool and the application) until `stop`. */
const privateDisplay = () => privateDesktop();

/** The page's rectangles as the window reports them: the dialogs' layers and the others. */
async function rects(app) {
  const status = (await app.call("get_status")).result;
  const all = status.interactive_rects ?? [];
  const [l, t, r, b] = status.window_rect;
  const whole = (x) => x.x <= 0 && x.y <= 0 && x.w >= r - l - 1 && x.h >= b - t - 1;
  return { backdrops: all.filter(whole), drawn: all.filter((x) => !whole(x)) };
}

async function waitRects(app, pred, what, ms = 60_000) {
  const deadline = performance.now() + ms;
  let last = null;
  while (performance.now() < deadline) {
    last = await rects(app);
    if (pred(last)) return last;
    await sleep(150);
  }
  throw new Error(`the window never showed ${what}: ${JSON.stringify(last)}`);
}

/**
 * Another application's window (xev) in the screen's bottom right corner, given the keyboard by a
 * click as a user would; what it prints tells which keys reached it.
 */
async function otherWindow() {
  const xev = spawn("xev", ["-geometry", "220x120+1040+660", "-name", "vq-other-window", "-event", "keyboard"], { stdio: ["ignore", "pipe", "ignore"] });
  let printed = "";
  xev.stdout.on("data", (d) => (printed += d));
  let win = "";
  for (const until = performance.now() + 90_000; !win && performance.now() < until; ) {
    try {
      win = xdo("search", "--name", "^vq-other-window$").split("\n")[0];
    } catch {
      await sleep(100);
    }
  }
  assert.ok(win, "the other window");
  return {
    win,
    escapes: () => (printed.match(/keysym 0xff1b, Escape/g) ?? []).length,
    /** Gives it the keyboard (a click there would land on an open dialog's backdrop) and waits until it has it. */
    async take() {
      xdo("windowfocus", "--sync", win);
      for (const deadline = performance.now() + 60_000; performance.now() < deadline; await sleep(100)) {
        if (xdo("getwindowfocus") === win) return;
      }
      assert.fail(`the other window never took the keyboard (it is on ${xdo("getwindowfocus")})`);
    },
    stop: () => xev.kill("SIGTERM"),
  };
}

describe("the keyboard in the real window", { skip }, () => {
  const browser = suiteBrowser();

  it("a click in Your data or in the session detail gives the window the keyboard back from another application: Escape closes them there", async (t) => {
    const display = await privateDisplay();
    const dir = mkdtempSync(join(tmpdir(), "vq-keyboard-window-"));
    const seed = join(dir, "seed.json");
    writeFileSync(seed, JSON.stringify([sessionRecord("s-1", { title: "Platform round", status: "ended", createdAt: Date.now() - 60_000 })]));
    // An isolated instance (its own data folder, marked as a test's): no first-run notice in the way.
    mkdirSync(join(dir, "data"));
    writeFileSync(join(dir, "data", ".cvl-data-test-root"), "");
    const app = startApp({ CVL_DATA_DIR: join(dir, "data"), CVL_SEED_SESSIONS: seed }, { feed: true });
    const host = await startHost({ CVL_SEED_SESSIONS: seed });
    const other = await otherWindow();
    try {
      const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);
      const context = await browser().newContext({ viewport: { width: ww, height: wh } });
      const twin = await context.newPage();
      await twin.goto(host.url);
      const centre = async (id) => {
        const el = twin.getByTestId(id);
        await el.waitFor(WAIT);
        const b = await el.boundingBox();
        return [wx + b.x + b.width / 2, wy + b.y + b.height / 2];
      };
      const list = await waitRects(app, (s) => s.drawn.length > 0 && s.backdrops.length === 0, "the session list");

      // Your data, opened from the More menu; then another application takes the keyboard.
      const more = await centre("more");
      await twin.getByTestId("more").click(WAIT);
      const yourData = await centre("menu-your-data");
      await pressAt(app, ...more);
      await waitRects(app, (s) => s.drawn.length > list.drawn.length, "the More menu");
      await pressAt(app, ...yourData);
      await waitRects(app, (s) => s.backdrops.length > 0, "the data dialog");
      await twin.getByTestId("menu-your-data").click(WAIT);
      await other.take();
      // A click on the dialog's text (no field, no button), then Escape: the dialog closes, and
      // the other application never hears the key.
      await pressAt(app, ...(await centre("data-summary-sessions")));
      xdo("key", "Escape");
      await waitRects(app, (s) => s.backdrops.length === 0, "the data dialog closed by Escape");
      assert.equal(other.escapes(), 0, "the other application heard the Escape meant for the dialog");
      await twin.keyboard.press("Escape");

      // The session detail: opened with "View transcript", the keyboard taken away, a click on its title, Escape.
      await pressAt(app, ...(await centre("view-transcript-s-1")));
      await twin.getByTestId("view-transcript-s-1").click(WAIT);
      const detail = await waitRects(app, (s) => JSON.stringify(s.drawn) !== JSON.stringify(list.drawn), "the session detail");
      await other.take();
      await pressAt(app, ...(await centre("detail-title")));
      xdo("key", "Escape");
      await waitRects(app, (s) => JSON.stringify(s.drawn) === JSON.stringify(list.drawn), "the list again after Escape in the detail");
      assert.equal(other.escapes(), 0, "the other application heard the Escape meant for the detail");
      t.diagnostic(`detail rectangles ${JSON.stringify(detail.drawn)}`);
      await context.close();
    } finally {
      other.stop();
      await host.stop();
      await app.stop();
      display.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
