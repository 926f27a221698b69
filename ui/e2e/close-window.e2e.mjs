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
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { suiteBrowser, uiDir, until } from "./testhost.mjs";
import { startTrickleChat } from "./loopback.mjs";
import { overlayWindow, pointAt, sleep, startApp } from "./realwindow.mjs";
import { dataFolder as dataFolderIn, dbValue, goLive as goLiveIn, liveSetUp, liveSkip, polledAnswers, polledLines, pressStep, sound, speakers, stored as storedIn } from "./live-window.mjs";

const CUT_MARK = "(Cut off when the session ended.)";
const CLOSED_MARK = "(Cut off when Velquin closed.)";
const QUESTION = "What is the budget?";
const closer = process.env.VQ_X_CLOSE || resolve(uiDir, "../build/debug/apps/desktop/vq-x-close");
const skip = liveSkip("the close window runs") || (existsSync(closer) ? false : `no ${closer} (build the vq-x-close target)`);

/** The answer `id` as the page shows it now, from all its `ask_poll` replies so far. */
function answerShown(app, id) {
  const answers = polledAnswers();
  for (const j of app.lines) answers.take(j);
  return answers.held.get(id)?.answer ?? "";
}
const isAskPoll = (j) => j.trace === "invoke" && j.cmd === "ask_poll" && j.ok;

/** The page's web and network processes (children of the application). */
function webProcesses(app) {
  try {
    return execFileSync("pgrep", ["-P", String(app.pid), "-f", "WebKit(Web|Network)Process"], { encoding: "utf8" })
      .trim()
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

/** The window manager's close ("delete": WM_DELETE_WINDOW; "net": _NET_CLOSE_WINDOW) of the overlay. */
function closeWindow(how, win) {
  return new Promise((ok, fail) => execFile(closer, [how, win], (e) => (e ? fail(e) : ok())));
}

/** The application's exit, or a failure with its last words when it has not ended within `ms`. */
async function exitOf(app, ms = 60_000) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => {
      // Where it stands, for the report (the debugger may be missing).
      let stacks = "";
      try {
        stacks = execFileSync("gdb", ["-p", String(app.pid), "-batch", "-ex", "thread apply all bt 12"], { encoding: "utf8", timeout: 60_000 });
      } catch (e) {
        stacks = String(e);
      }
      const last = app.lines.slice(-15).map((j) => JSON.stringify(j).slice(0, 200)).join("\n");
      fail(new Error(`the application did not end within ${ms} ms; last trace:\n${last}\nstderr:\n${app.stderr().slice(-4000)}\n${stacks.slice(-20000)}`));
    }, ms);
  });
  try {
    return await Promise.race([app.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

const CLOSES = [
  ["WM_DELETE_WINDOW", "delete"],
  ["_NET_CLOSE_WINDOW", "net"],
];

describe("every way of closing the real window keeps the meeting", { skip }, () => {
  const browser = suiteBrowser();
  let work;
  let server;
  let chat;
  let settings;
  let clips = {};

  before(async () => {
    const live = await liveSetUp("vq-close-window-");
    if (!live) return;
    ({ work, server, clips } = live);
    chat = await startTrickleChat();
    settings = join(work, "settings.toml");
    writeFileSync(
      settings,
      `active_transcription = "whisper-local"\nactive_chat = "chat-local"\nauto_start_local = false\n\n` +
        `[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\nprotocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${live.port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n\n` +
        `[[profiles]]\nid = "chat-local"\nname = "Loopback chat"\nprotocol = "openai-chat"\nbase_url = "${chat.url}"\nmodel = "loop"\nuses_api_key = false\n`,
    );
  });
  after(async () => {
    server?.kill("SIGKILL");
    await chat?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const { play, silence: silencePlayers } = speakers();
  const dataFolder = (id) => dataFolderIn("vq-close-window-data-", id, true);
  const appEnv = (data, seed) => ({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1", ...sound() });
  const stored = (data, id) => storedIn(settings, data, id);

  /**
   * Live in the real window with one sentence taken and an answer growing on the page. Resolves
   * with End's points, the ask's id, the final lines' keys and the answer as the page shows it.
   */
  async function liveWithAnswer(t, app, id, seed) {
    const points = await goLiveIn({ browser, settings, t, app, id, seed, ends: true });
    play(clips.quiet);
    await play(clips.short);
    await app.waitFor(() => [...polledLines(app).values()].some((l) => l.is_final), "the first sentence's line", 60_000);
    const asked = await app.call("ask_start", { system: "You help.", question: QUESTION, screenshot: false, parts: null, autoQuestion: null });
    assert.equal(asked.ok, true, JSON.stringify(asked.result));
    const shown = () => answerShown(app, asked.result);
    await app.waitFor((j) => isAskPoll(j) && shown().split(" ").length >= 3, "the answer growing on the page", 90_000);
    const lines = () => [...polledLines(app)].filter(([, l]) => l.is_final).map(([k]) => k);
    return { points, askId: asked.result, lines, shown };
  }

  /** What every close must leave: the end, every line polled, the question with its text so far, marked. */
  function assertKept(t, s, { askId, had, shown, after, mark = CUT_MARK }) {
    t.diagnostic(`stored: ${JSON.stringify(s.timeline)}`);
    assert.equal(s.status, "ended");
    if (after !== undefined) assert.ok(s.endedAt >= after, `the end ${s.endedAt} is not before the close at ${after}`);
    const keys = new Set((s.timeline ?? []).map((e) => e.id));
    for (const k of had) assert.ok(keys.has(k), `line ${k} is stored (had ${JSON.stringify(had)})`);
    const ai = (s.timeline ?? []).filter((e) => e.kind === "ai");
    assert.equal(ai.length, 1, JSON.stringify(s.timeline));
    assert.equal(ai[0].id, `ai-${askId}`);
    assert.equal(ai[0].question, QUESTION);
    assert.ok(!ai[0].inProgress, "the answer is no longer in progress");
    assert.ok(ai[0].answer.startsWith(shown), `the answer keeps what was on screen: ${JSON.stringify(ai[0].answer)} from ${JSON.stringify(shown)}`);
    assert.ok(ai[0].answer.endsWith(`\n\n${mark}`), `the answer is marked: ${JSON.stringify(ai[0].answer)}`);
  }

  for (const [name, how] of CLOSES) {
    it(`${name} while an answer streams ends the session through the page and keeps everything`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `close-${how}`;
      const { data, seed } = dataFolder(id);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        const live = await liveWithAnswer(t, app, id, seed);
        const shown = live.shown();
        const had = live.lines();
        const { win } = await overlayWindow(app.pid);
        const closed = Date.now();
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
        assert.ok(s.endedAt - closed <= 2000, `the end ${s.endedAt} lies within 2 s after the close at ${closed}`);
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
        if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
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
          const pressed = Date.now();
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
          assert.ok(s.endedAt - pressed <= 2000, `the end ${s.endedAt} lies within 2 s after the press at ${pressed}`);
        } finally {
          silencePlayers();
          await app.stop();
          rmSync(data, { recursive: true, force: true });
        }
      });
    }
  }

  it("Ctrl+C in the terminal (SIGINT to the application and its web processes at once) keeps everything", async (t) => {
    if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const id = "ctrl-c";
    const { data, seed } = dataFolder(id);
    const app = startApp(appEnv(data, seed), { feed: true });
    try {
      const live = await liveWithAnswer(t, app, id, seed);
      const shown = live.shown();
      const had = live.lines();
      const web = webProcesses(app);
      assert.ok(web.length > 0, "the page's web processes");
      const interrupted = Date.now();
      for (const pid of [app.pid, ...web]) process.kill(pid, "SIGINT");
      const exit = await exitOf(app);
      silencePlayers();
      const took = Date.now() - interrupted;
      t.diagnostic(`exited ${took} ms after the SIGINT`);
      assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
      // The page went with the signal: the application kept the session itself.
      assert.ok(app.lines.some((j) => j.trace === "page-lost"), "the page's web process ended with the signal");
      const s = await stored(data, id);
      assertKept(t, s, { askId: live.askId, had, shown, after: interrupted });
      assert.ok(s.endedAt - interrupted <= 2000, `the end ${s.endedAt} lies within 2 s after the SIGINT at ${interrupted}`);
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
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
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
        await until(() => dbValue(data, `select count(*) from entries where session_id = '${id}' and kind = 'ai' and question = '${QUESTION}'`) === "1", "the question in the store", 30_000);
        const storedAnswer = dbValue(data, `select answer from entries where session_id = '${id}' and kind = 'ai'`);
        assert.ok(storedAnswer.startsWith(shown), `kept as it stood: ${JSON.stringify(storedAnswer)} from ${JSON.stringify(shown)}`);
        for (const k of had) assert.equal(dbValue(data, `select count(*) from entries where session_id = '${id}' and id = '${k}'`), "1", `line ${k} once`);
        if (when !== "at once") {
          // The page is back and polls the session it took up again.
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "loaded", "the page loaded again", 60_000);
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "live_poll" && j.ok && j.result?.running === true && j.via !== "feed", "the page polling the session again", 60_000);
          await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the page's save after it came back", 60_000);
        }
        const quit = Date.now();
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
    if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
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
        await app.waitFor((j) => isAskPoll(j) && live.shown().length > before.length, "more of the answer on the page", 30_000);
        shown = live.shown();
        const seen = Date.now();
        await until(() => storedText().startsWith(shown), `the answer's text ${JSON.stringify(shown)} in the store`, 30_000);
        lag.push(Date.now() - seen);
      }
      t.diagnostic(`the store followed the page's text within ${JSON.stringify(lag)} ms`);
      const killed = Date.now();
      app.signal("SIGKILL");
      await app.exited;
      silencePlayers();
      const kept = storedText();
      assert.ok(kept.startsWith(shown), `kept after the kill: ${JSON.stringify(kept)} from ${JSON.stringify(shown)}`);
      assert.equal(dbValue(data, `select question from entries where session_id = '${id}' and kind = 'ai'`), QUESTION);

      next = startApp({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_NO_MIC: "1", ...sound() });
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
