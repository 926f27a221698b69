// Every way of closing the real application window keeps the meeting (run it under
// tools/dev/with-services.sh): the window manager's close (WM_DELETE_WINDOW, what Alt+F4 sends)
// and a taskbar's (_NET_CLOSE_WINDOW), while an answer streams and a moment after End; a
// terminal's Ctrl+C, which reaches the application and its web processes at once; the page's web
// process killed during the session; and a kill while an answer streams. whisper.cpp's own
// whisper-server (its fixed-sentence model) answers for what espeak-ng says on the virtual
// speakers; a loopback chat server sends one word of its answer every 400 ms. What is stored is
// read back through the test host's store commands, or, while the application runs, from its
// database file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { suiteBrowser, until } from "./testhost.mjs";
import { overlayWindow, pointAt, sleep, startApp } from "./realwindow.mjs";
import { assertEndIn, dbValue, pressStep, sound } from "./live-window.mjs";
import { CLOSED_MARK, QUESTION, assertKept as assertKeptIn, closeWindow, exitOf, isAskPoll, keepSkip, keepSuite, webProcesses } from "./keep-window.mjs";

const skip = keepSkip("the close window runs");

const CLOSES = [
  ["WM_DELETE_WINDOW", "delete"],
  ["_NET_CLOSE_WINDOW", "net"],
];

describe("every way of closing the real window keeps the meeting", { skip }, () => {
  const browser = suiteBrowser();
  const suite = keepSuite("vq-close-window-");
  before(suite.before);
  after(suite.after);
  const { silence: silencePlayers, dataFolder, appEnv, stored } = suite;
  const liveWithAnswer = (t, app, id, seed) => suite.liveWithAnswer({ browser, t, app, id, seed });
  const assertKept = assertKeptIn;

  for (const [name, how] of CLOSES) {
    it(`${name} while an answer streams ends the session through the page and keeps everything`, async (t) => {
      if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `close-${how}`;
      const { data, seed } = dataFolder(id);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        const live = await liveWithAnswer(t, app, id, seed);
        const shown = live.shown();
        const had = live.lines();
        const { win } = await overlayWindow(app.pid);
        const closed = Date.now(); // the wall clock, as the application's stamps
        await closeWindow(how, win);
        const exit = await exitOf(app);
        silencePlayers();
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
        assert.ok(app.lines.some((j) => j.trace === "close-request"), "the window's close reached the application");
        const asked = app.lines.find((j) => j.trace === "event" && j.payload === "quit");
        assert.ok(asked && asked.delivered >= 1, "the page was asked to end the session");
        assert.ok(!app.stderr().includes("Gtk-CRITICAL"), app.stderr().slice(-2000));
        const s = await stored(data, id);
        assertKept(t, s, { askId: live.askId, had, shown, after: closed });
        assertEndIn(app, s.endedAt, closed, "close");
      } finally {
        silencePlayers();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }

  // A close a moment after End finds the page still taking the end's last lines and answers.
  for (const [name, how] of CLOSES) {
    for (const delay of [0, 300, 600]) {
      it(`${name} ${delay} ms after End stores the question, the text so far and the end`, async (t) => {
        if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
        const id = `close-${how}-${delay}`;
        const { data, seed } = dataFolder(id);
        const app = startApp(appEnv(data, seed), { feed: true });
        try {
          const live = await liveWithAnswer(t, app, id, seed);
          const shown = live.shown();
          const had = live.lines();
          const { win } = await overlayWindow(app.pid);
          await pressStep(app, live.points.end, "End");
          await pointAt(app, live.points.endSession.x, live.points.endSession.y);
          const pressed = Date.now(); // the wall clock, as the application's stamps
          const clicked = new Promise((r) => execFile("xdotool", ["click", "1"], () => r()));
          if (delay > 0) await sleep(delay);
          await closeWindow(how, win);
          await clicked;
          const exit = await exitOf(app);
          silencePlayers();
          assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
          const s = await stored(data, id);
          t.diagnostic(`${name} ${delay} ms after End; end stored ${s.endedAt - pressed} ms after the press`);
          assertKept(t, s, { askId: live.askId, had, shown, after: pressed });
          assertEndIn(app, s.endedAt, pressed, "press");
        } finally {
          silencePlayers();
          await app.stop();
          rmSync(data, { recursive: true, force: true });
        }
      });
    }
  }

  it("Ctrl+C in the terminal (SIGINT to the application and its web processes at once) keeps everything", async (t) => {
    if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const id = "ctrl-c";
    const { data, seed } = dataFolder(id);
    const app = startApp(appEnv(data, seed), { feed: true });
    try {
      const live = await liveWithAnswer(t, app, id, seed);
      const shown = live.shown();
      const had = live.lines();
      const web = webProcesses(app);
      assert.ok(web.length > 0, "the page's web processes");
      const interrupted = Date.now(); // the wall clock, as the application's stamps
      const interruptedMono = performance.now();
      for (const pid of [app.pid, ...web]) process.kill(pid, "SIGINT");
      const exit = await exitOf(app);
      silencePlayers();
      const took = Math.round(performance.now() - interruptedMono);
      t.diagnostic(`exited ${took} ms after the SIGINT`);
      assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
      // The page went with the signal: the application kept the session itself.
      assert.ok(app.lines.some((j) => j.trace === "page-lost"), "the page's web process ended with the signal");
      const s = await stored(data, id);
      assertKept(t, s, { askId: live.askId, had, shown, after: interrupted });
      assertEndIn(app, s.endedAt, interrupted, "SIGINT");
    } finally {
      silencePlayers();
      await app.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });

  // The page's web process is killed mid-session: the application keeps what the page had not
  // saved, the page loads again and takes the session up, and a quit later ends it whole. Quit
  // at once (the page not back yet) and once the page has taken the session up again.
  for (const when of ["at once", "once the page is back"]) {
    it(`the page's web process killed mid-session, then a quit ${when}, keeps everything`, async (t) => {
      if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `web-killed-${when === "at once" ? "now" : "later"}`;
      const { data, seed } = dataFolder(id);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        const live = await liveWithAnswer(t, app, id, seed);
        const shown = live.shown();
        const had = live.lines();
        const web = execFileSync("pgrep", ["-P", String(app.pid), "-f", "WebKitWebProcess"], { encoding: "utf8" }).trim().split("\n").filter(Boolean).map(Number);
        assert.ok(web.length > 0, "the page's web process");
        const from = app.lines.length;
        for (const pid of web) process.kill(pid, "SIGKILL");
        await app.waitFor((j) => j.trace === "page-lost", "the page's loss");
        // Kept at once by the application: the question with its text so far, and the lines.
        await until(() => dbValue(data, `select count(*) from entries where session_id = '${id}' and kind = 'ai' and question = '${QUESTION}'`) === "1", "the question in the store");
        const storedAnswer = dbValue(data, `select answer from entries where session_id = '${id}' and kind = 'ai'`);
        assert.ok(storedAnswer.startsWith(shown), `kept as it stood: ${JSON.stringify(storedAnswer)} from ${JSON.stringify(shown)}`);
        for (const k of had) assert.equal(dbValue(data, `select count(*) from entries where session_id = '${id}' and id = '${k}'`), "1", `line ${k} once`);
        if (when !== "at once") {
          // The page is back and polls the session it took up again.
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "loaded", "the page loaded again", 60_000);
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "live_poll" && j.ok && j.result?.running === true && j.via !== "feed", "the page polling the session again", 60_000);
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the page's save after it came back", 60_000);
        }
        const quit = Date.now(); // the wall clock, as the application's stamps
        app.signal("SIGTERM");
        const exit = await exitOf(app);
        silencePlayers();
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
        const s = await stored(data, id);
        assertKept(t, s, { askId: live.askId, had, shown, after: quit });
        // Nothing doubled: each line once.
        const ids = (s.timeline ?? []).map((e) => e.id);
        assert.deepEqual(ids, [...new Set(ids)]);
        const texts = (s.timeline ?? []).filter((e) => e.kind !== "ai").map((e) => `${e.kind}:${e.at}:${e.text}`);
        assert.deepEqual(texts, [...new Set(texts)], "no line stored twice under two ids");
      } finally {
        silencePlayers();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }

  it("a kill while an answer streams keeps the question and its text as it grew; the next start marks it", async (t) => {
    if (!suite.work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const id = "killed-answer";
    const { data, seed } = dataFolder(id);
    const app = startApp(appEnv(data, seed), { feed: true });
    let next = null;
    try {
      const live = await liveWithAnswer(t, app, id, seed);
      const had = live.lines();
      const storedText = () => dbValue(data, `select answer from entries where session_id = '${id}' and kind = 'ai' and json_extract(extra, '$.inProgress') = 1`);
      // Saved as it grows: what the page shows reaches the store while the answer still comes.
      const lag = [];
      let shown = "";
      for (let step = 0; step < 3; step++) {
        const before = shown;
        await app.waitFor((j) => isAskPoll(j) && live.shown().length > before.length, "more of the answer on the page", 60_000);
        shown = live.shown();
        const seen = performance.now();
        await until(() => storedText().startsWith(shown), `the answer's text ${JSON.stringify(shown)} in the store`);
        lag.push(Math.round(performance.now() - seen));
      }
      t.diagnostic(`the store followed the page's text within ${JSON.stringify(lag)} ms`);
      const killed = Date.now(); // the wall clock, as the application's stamps
      app.signal("SIGKILL");
      await app.exited;
      silencePlayers();
      const kept = storedText();
      assert.ok(kept.startsWith(shown), `kept after the kill: ${JSON.stringify(kept)} from ${JSON.stringify(shown)}`);
      assert.equal(dbValue(data, `select question from entries where session_id = '${id}' and kind = 'ai'`), QUESTION);

      next = startApp({ CVL_SETTINGS: suite.settings, CVL_DATA_DIR: data, CVL_NO_MIC: "1", ...sound() });
      await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_list" && j.ok, "the next start's load");
      await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the next start's save of the closed session");
      next.signal("SIGTERM");
      assert.deepEqual(await next.exited, { code: 0, signal: null });
      const s = await stored(data, id);
      assertKept(t, s, { askId: live.askId, had, shown: kept, mark: CLOSED_MARK });
      assert.ok(s.endedAt <= killed, `the end ${s.endedAt} is not after the kill at ${killed}`);
    } finally {
      silencePlayers();
      await next?.stop();
      await app.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
});
