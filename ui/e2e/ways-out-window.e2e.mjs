// The ways out of the real application that no window close covers keep the meeting too (run it
// under tools/dev/with-services.sh): the X connection cut (what xkill and `xdotool windowkill` do)
// while an answer streams and a moment after End, and the X server ending; a quit while the
// import file dialog is open; a quit sent as the page loads again after its web process ended;
// and a kill a moment after End. Each reads the store right after the exit, before any later
// start could close the session: ended, every line the page polled, the question with its text
// so far, marked as the session's end cuts it off.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rmSync } from "node:fs";
import { suiteBrowser } from "./testhost.mjs";
import { overlayWindow, pointAt, privateDesktop, sleep, startApp, xdo } from "./realwindow.mjs";
import { assertEndIn, pressStep } from "./live-window.mjs";
import { assertKept, closeWindow, exitOf, importDialog, keepSkip, keepSuite, webProcesses } from "./keep-window.mjs";

const skip = keepSkip("the ways-out window runs");
const DISPLAY_LOST_CODE = 3;
const DISPLAY_LOST_TEXT = "Velquin lost its connection to the display";
const PICK_REFUSED = "Velquin is quitting: nothing was imported.";
// The page's limit at a quit, and the grace it gets once it has stopped the session.
const QUIT_LIMIT_MS = 5000 + 2000;

/** The trace lines the application wrote from index `from` on. */
const since = (app, from) => app.lines.slice(from);

describe("the ways out no window close covers keep the meeting", { skip }, () => {
  const browser = suiteBrowser();
  const suite = keepSuite("vq-ways-out-");
  before(suite.before);
  after(suite.after);
  const { silence, dataFolder, appEnv, stored } = suite;

  /** Runs `body` with the application live, an answer growing on the page; stops everything after. */
  async function withLive(t, id, body) {
    if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const { data, seed } = dataFolder(id);
    const app = startApp(appEnv(data, seed), { feed: true });
    try {
      const live = await suite.liveWithAnswer({ browser, t, app, id, seed });
      // What the page has shown and polled so far: all of it must be kept.
      await body(app, live, { shown: live.shown(), had: live.lines(), read: () => stored(data, id) });
    } finally {
      silence();
      await app.stop();
      rmSync(data, { recursive: true, force: true });
    }
  }

  /**
   * Presses End and the dialog's "End session" (the release without waiting); resolves with the
   * press's time on the wall clock (beside the stored end) and on the monotonic clock.
   */
  async function pressEnd(app, live) {
    await pressStep(app, live.points.end, "End");
    await pointAt(app, live.points.endSession.x, live.points.endSession.y);
    const pressed = Date.now(); // the wall clock, as the application's stamps
    const pressedMono = performance.now();
    const clicked = new Promise((r) => execFile("xdotool", ["click", "1"], () => r()));
    return { pressed, pressedMono, clicked };
  }

  it("the X connection cut while an answer streams keeps the session, ended at the cut, and says the display was lost", async (t) => {
    await withLive(t, "cut-streaming", async (app, live, { shown, had, read }) => {
      const { win } = await overlayWindow(app.pid);
      const cut = Date.now(); // the wall clock, as the application's stamps
      xdo("windowkill", win);
      const exit = await exitOf(app);
      silence();
      assert.deepEqual(exit, { code: DISPLAY_LOST_CODE, signal: null }, app.stderr().slice(-2000));
      assert.ok(app.stderr().includes(DISPLAY_LOST_TEXT), app.stderr().slice(-2000));
      const s = await read();
      assertKept(t, s, { askId: live.askId, had, shown, after: cut });
      assertEndIn(app, s.endedAt, cut, "cut");
    });
  });

  // An X server that ends (a desktop's logout, a crash) cuts every connection at once: the
  // window's and the shortcut thread's. On an X server of the test's own, with its window manager.
  it("the X server ending while an answer streams keeps the session, ended at that moment", async (t) => {
    if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const desktop = await privateDesktop();
    try {
      await withLive(t, "server-gone", async (app, live, { shown, had, read }) => {
        const gone = Date.now(); // the wall clock, as the application's stamps
        desktop.xserver.stop();
        const exit = await exitOf(app);
        silence();
        assert.deepEqual(exit, { code: DISPLAY_LOST_CODE, signal: null }, app.stderr().slice(-2000));
        assert.ok(app.stderr().includes(DISPLAY_LOST_TEXT), app.stderr().slice(-2000));
        const s = await read();
        assertKept(t, s, { askId: live.askId, had, shown, after: gone });
        assertEndIn(app, s.endedAt, gone, "X server's end");
      });
    } finally {
      desktop.stop();
    }
  });

  // The cut finds the page taking the end's last lines and answers, or (at once) before the press
  // reached the page at all: either way the session ends, nothing of it lost.
  for (const delay of [0, 100, 300]) {
    it(`the X connection cut ${delay} ms after End keeps the end, every line and the answer, marked`, async (t) => {
      await withLive(t, `cut-end-${delay}`, async (app, live, { shown, had, read }) => {
        const { win } = await overlayWindow(app.pid);
        const { pressed, clicked } = await pressEnd(app, live);
        if (delay > 0) await sleep(delay);
        xdo("windowkill", win);
        await clicked;
        const exit = await exitOf(app);
        silence();
        assert.deepEqual(exit, { code: DISPLAY_LOST_CODE, signal: null }, app.stderr().slice(-2000));
        const s = await read();
        t.diagnostic(`cut ${delay} ms after End; end stored ${s.endedAt - pressed} ms after the press`);
        assertKept(t, s, { askId: live.askId, had, shown, after: pressed });
        assertEndIn(app, s.endedAt, pressed, "press");
      });
    });
  }

  // The dialog runs a loop of its own: a quit closes it first, refuses its pick, and ends within
  // the quit's limit.
  for (const [name, quit] of [
    ["SIGTERM", (app) => app.signal("SIGTERM")],
    ["the window manager's close (_NET_CLOSE_WINDOW)", async (app, win) => closeWindow("net", win)],
  ]) {
    it(`${name} with the import dialog open ends Velquin within the quit's limit and keeps everything`, async (t) => {
      await withLive(t, `dialog-${name.startsWith("SIG") ? "term" : "close"}`, async (app, live, { shown, had, read }) => {
        const { win } = await overlayWindow(app.pid);
        const from = app.lines.length;
        app.send("store_import_pick");
        await importDialog(app.pid);
        const quitAt = Date.now(); // the wall clock, as the application's stamps
        const quitMono = performance.now();
        await quit(app, win);
        const exit = await exitOf(app, 30_000);
        silence();
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
        const ended = app.lines.find((j) => j.trace === "exit");
        const took = Math.round(ended.seenMono - quitMono);
        t.diagnostic(`the event loop ended ${took} ms after the quit`);
        assert.ok(took < QUIT_LIMIT_MS + 3000, `the quit ended ${took} ms after it was asked for`);
        const pick = since(app, from).find((j) => j.trace === "invoke" && j.cmd === "store_import_pick");
        assert.deepEqual([pick?.ok, pick?.result], [false, PICK_REFUSED]);
        assert.ok(!since(app, from).some((j) => j.trace === "invoke" && j.cmd === "store_import"), "nothing was imported");
        const s = await read();
        assertKept(t, s, { askId: live.askId, had, shown, after: quitAt });
        assertEndIn(app, s.endedAt, quitAt, "quit");
      });
    });
  }

  // The page's web process ends; the page loads again and takes the session up. A quit in the
  // moments after the load (before the page listens) is held until it does, then the page ends
  // the session as End does (or, past the limit, Velquin keeps it itself with the same marks).
  for (const delay of [0, 100, 300]) {
    it(`a quit sent ${delay} ms after the page loads again is heard and keeps everything`, async (t) => {
      await withLive(t, `reload-${delay}`, async (app, live, { shown, had, read }) => {
        const web = webProcesses(app, "WebKitWebProcess");
        assert.ok(web.length > 0, "the page's web process");
        const from = app.lines.length;
        for (const pid of web) process.kill(pid, "SIGKILL");
        await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "page-lost", "the page's loss");
        await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "loaded", "the page loaded again", 60_000);
        if (delay > 0) await sleep(delay);
        const quitAt = Date.now(); // the wall clock, as the application's stamps
        const quitMono = performance.now();
        app.signal("SIGTERM");
        const exit = await exitOf(app);
        silence();
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
        const quits = since(app, from).filter((j) => j.trace === "event" && j.payload === "quit");
        t.diagnostic(`the quit was sent ${quits.length} times: ${JSON.stringify(quits.map((j) => [Math.round(j.seenMono - quitMono), j.delivered]))}`);
        assert.ok(quits.some((j) => j.delivered >= 1), "the page heard the quit");
        const s = await read();
        assertKept(t, s, { askId: live.askId, had, shown, after: quitAt });
        const ids = (s.timeline ?? []).map((e) => e.id);
        assert.deepEqual(ids, [...new Set(ids)], "nothing doubled");
      });
    });
  }

  // End saves the session's end at once: a kill (or a power cut) a moment later keeps it, with
  // the answer as the page showed it, marked as the end cut it off.
  // The kill comes 300 ms after the page has taken the press (its stop of the session), not after
  // the press itself: on a busy machine the page may take longer than that to hear it.
  it("a kill 300 ms after End keeps the end, every line and the answer, marked", async (t) => {
    await withLive(t, "kill-end", async (app, live, { shown, had, read }) => {
      const from = app.lines.length;
      const { pressed, pressedMono, clicked } = await pressEnd(app, live);
      // Without a compositor a press before the dialog is part of the window's shape reaches the
      // desktop below: it is pressed again until the page takes it.
      for (let tries = 1; ; tries++) {
        try {
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "live_stop", "the page taking End", tries === 8 ? 60_000 : 3_000);
          break;
        } catch (e) {
          if (tries === 8) throw e;
          xdo("click", "1");
        }
      }
      await sleep(300);
      app.signal("SIGKILL");
      await clicked;
      await app.exited;
      silence();
      const saves = since(app, from).filter((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok);
      t.diagnostic(`saves before the kill, ms after the press: ${JSON.stringify(saves.map((j) => Math.round(j.seenMono - pressedMono)))}`);
      const s = await read();
      assertKept(t, s, { askId: live.askId, had, shown, after: pressed });
      assertEndIn(app, s.endedAt, pressed, "press");
    });
  });
});
