// How a live session ends in the real application window under X (run it under
// tools/dev/with-services.sh): while an answer streams, while the recogniser hangs, and killed
// after its page stalled. whisper.cpp's own whisper-server (its fixed-sentence model) answers for
// what espeak-ng says on the virtual speakers; a loopback chat server sends one word of its answer
// every 400 ms. The session is started and ended by presses on the real window, placed with the
// same page at the window's size in headless Chromium (the twin). What is stored is read back
// through the test host's store commands, or, while the application runs, from its database file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { until, suiteBrowser } from "./testhost.mjs";
import { startTrickleChat } from "./loopback.mjs";
import { pointAt, sleep, startApp, xdo } from "./realwindow.mjs";
import { assertEndIn, dataFolder as dataFolderIn, dbValue, firstLine, goLive as goLiveIn, liveSetUp, liveSkip, polledAnswers, polledLines, pressStep, sound, speakers, stored as storedIn } from "./live-window.mjs";

const SENTENCE = "Hello, can you hear me? What is the budget for next quarter?";
const CUT_MARK = "(Cut off when the session ended.)";
const skip = liveSkip("the session-end window runs");

describe("a live session ended in the real window", { skip }, () => {
  const browser = suiteBrowser();
  let work;
  let server;
  let chat;
  let settings;
  let clips = {};

  before(async () => {
    const live = await liveSetUp("vq-session-end-");
    if (!live) return;
    ({ work, server, clips } = live);
    const port = live.port;
    chat = await startTrickleChat();
    settings = join(work, "settings.toml");
    writeFileSync(
      settings,
      `active_transcription = "whisper-local"\nactive_chat = "chat-local"\nauto_start_local = false\n\n` +
        `[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\nprotocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n\n` +
        `[[profiles]]\nid = "chat-local"\nname = "Loopback chat"\nprotocol = "openai-chat"\nbase_url = "${chat.url}"\nmodel = "loop"\nuses_api_key = false\n`,
    );
  });
  after(async () => {
    if (server?.pid) {
      try {
        process.kill(server.pid, "SIGCONT");
      } catch {
        // Already gone.
      }
    }
    server?.kill("SIGKILL");
    await chat?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const { play, silence: silencePlayers } = speakers();
  const dataFolder = (id) => dataFolderIn("vq-session-end-data-", id, true);
  const appEnv = (data, seed) => ({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1", ...sound() });

  /**
   * Starts the application and connects the seeded session by pressing the real window. Resolves
   * with where the twin shows the live bar's End and the dialog's "End session".
   */
  async function goLive(t, app, id, seed) {
    const points = await goLiveIn({ browser, settings, t, app, id, seed, ends: true });
    play(clips.quiet);
    return points;
  }
  const stored = (data, id) => storedIn(settings, data, id);

  /** A whole sentence said and taken by the page's poll; resolves with the keys of the final lines. */
  async function oneSentence(app) {
    await firstLine(app, play, clips.short);
  }

  /**
   * The End choice pressed in the real window: End, then "End session" in its dialog. Resolves with
   * the live stop's answer and when the last press was made.
   */
  async function pressEnd(app, points) {
    await pressStep(app, points.end, "End");
    await pointAt(app, points.endSession.x, points.endSession.y);
    // Without a compositor the dialog takes clicks once the window has painted it (it joins the
    // window's shape then): a press before that reaches the desktop below, so it is pressed again
    // until the stop comes.
    // The first press counts: a press the page was slow to answer may be the one it took.
    const pressed = Date.now(); // the wall clock, as the application's stamps
    for (let tries = 1; ; tries++) {
      xdo("click", "1");
      try {
        const last = tries === 8;
        const stop = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_stop", "the live stop", last ? 60_000 : 3_000);
        return { stop, pressed };
      } catch (e) {
        if (tries === 8) throw e;
      }
    }
  }

  for (const how of ["End", "SIGTERM"]) {
    it(`${how} while an answer streams stores its question and the text so far, marked as cut off, beside every line`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `answer-${how.toLowerCase()}`;
      const { data, seed } = dataFolder(id);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        const points = await goLive(t, app, id, seed);
        await oneSentence(app);
        // Ctrl+Enter: an answer to what the other side said last.
        xdo("key", "--clearmodifiers", "ctrl+Return");
        const answers = polledAnswers();
        const growingNow = () => [...answers.held.values()].find((e) => !e.done && e.answer.split(" ").length >= 3);
        await app.waitFor((j) => answers.take(j) && growingNow() !== undefined, "the answer growing", 90_000);
        const asked = { ...growingNow() };
        const had = [...polledLines(app)].filter(([, l]) => l.is_final).map(([k]) => k);
        let ended = Date.now(); // the wall clock, as the application's stamps
        if (how === "End") {
          const { stop, pressed } = await pressEnd(app, points);
          ended = pressed;
          assert.equal(stop.ok, true);
          // Saved by the page: the answer's entry reaches the database.
          await until(() => dbValue(data, `select count(*) from entries where session_id = '${id}' and kind = 'ai'`) === "1", "the answer's entry in the store", 60_000);
          app.signal("SIGTERM");
        } else {
          app.signal("SIGTERM");
        }
        const exit = await app.exited;
        silencePlayers();
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));

        const s = await stored(data, id);
        assert.equal(s.status, "ended");
        assertEndIn(app, s.endedAt, ended, how);
        const keys = new Set((s.timeline ?? []).map((e) => e.id));
        for (const k of had) assert.ok(keys.has(k), `line ${k} is stored (had ${JSON.stringify(had)})`);
        const ai = (s.timeline ?? []).filter((e) => e.kind === "ai");
        t.diagnostic(`stored answer: ${JSON.stringify(ai)}`);
        assert.equal(ai.length, 1, JSON.stringify(s.timeline));
        assert.equal(ai[0].id, `ai-${asked.id}`);
        assert.equal(ai[0].question, asked.question);
        assert.ok(ai[0].answer.startsWith(asked.answer), `the answer keeps what was on screen: ${JSON.stringify(ai[0].answer)} from ${JSON.stringify(asked.answer)}`);
        assert.ok(ai[0].answer.endsWith(`\n\n${CUT_MARK}`), `the answer is marked as cut off: ${JSON.stringify(ai[0].answer)}`);
      } finally {
        silencePlayers();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }

  for (const how of ["End", "SIGTERM"]) {
    it(`${how} while the recogniser hangs keeps the window answering and stores the end`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `hung-${how.toLowerCase()}`;
      const { data, seed } = dataFolder(id);
      const app = startApp(appEnv(data, seed), { feed: true });
      let stopped = false;
      try {
        const points = await goLive(t, app, id, seed);
        await oneSentence(app);
        const had = [...polledLines(app)].filter(([, l]) => l.is_final).map(([k]) => k);
        // During the next sentence the recogniser hangs.
        const before = new Set(polledLines(app).keys());
        play(clips.long);
        await app.waitFor(() => [...polledLines(app)].some(([k, l]) => !before.has(k) && !l.is_final), "the long sentence in progress", 60_000);
        process.kill(server.pid, "SIGSTOP");
        stopped = true;
        let ended = Date.now(); // the wall clock, as the application's stamps
        const endedMono = performance.now();
        if (how === "End") {
          const { stop, pressed } = await pressEnd(app, points);
          ended = pressed;
          assert.equal(stop.ok, true);
          // Answered while the recogniser still hangs; the window goes on answering meanwhile.
          const status = await app.call("get_status");
          assert.equal(status.ok, true);
          const poll = await app.call("live_poll", { after: 0 });
          t.diagnostic(`after End: running ${poll.result.running}, stopping ${poll.result.stopping}`);
          assert.equal(poll.result.running, false);
          await until(() => dbValue(data, `select status from sessions where id = '${id}'`) === "ended", "the end in the store", 60_000);
          const endedAt = Number(dbValue(data, `select ended_at from sessions where id = '${id}'`));
          assertEndIn(app, endedAt, ended, "press");
          app.signal("SIGTERM");
          assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr().slice(-2000));
        } else {
          app.signal("SIGTERM");
          const exit = await app.exited;
          // The application's own last word ends its exit (what a sanitizer build checks after it
          // is not the application's).
          const done = app.lines.find((j) => j.trace === "exit");
          assert.ok(done, "the application's exit");
          const took = Math.round(done.seenMono - endedMono);
          t.diagnostic(`exited ${took} ms after the SIGTERM (the process ended ${Math.round(performance.now() - endedMono)} ms after it)`);
          for (const j of app.lines.filter((k) => k.seenMono >= endedMono && k.cmd !== "set_regions" && k.cmd !== "get_status"))
            t.diagnostic(`+${Math.round(j.seenMono - endedMono)} ms ${j.trace} ${j.cmd ?? j.event ?? ""} ${j.payload ?? ""} ${j.cmd === "live_poll" ? JSON.stringify({ running: j.result?.running, stopping: j.result?.stopping }) : ""}`);
          assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
          // The quit's own limit: 5 s for the page to end the session and 2 s more to save it.
          assert.ok(took < 7000, `exited ${took} ms after the SIGTERM`);
          const asked = app.lines.find((j) => j.trace === "event" && j.payload === "quit");
          assert.ok(asked && asked.delivered >= 1, "the page was asked to end the session");
        }
        // The stop answered at once: the page's polls after it saw the stopped pipeline still
        // ending (the recogniser held its request), rather than a stop already over.
        const stopAt = app.lines.findIndex((j) => j.trace === "invoke" && j.cmd === "live_stop");
        assert.ok(stopAt >= 0, "the page stopped the session");
        const after = app.lines.slice(stopAt).filter((j) => j.trace === "invoke" && j.cmd === "live_poll" && j.ok && j.via !== "feed");
        assert.ok(
          after.some((j) => j.result.running === false && j.result.stopping === true),
          `the page saw the stopped pipeline ending: ${JSON.stringify(after.map((j) => j.result.stopping))}`,
        );
        silencePlayers();
        const s = await stored(data, id);
        t.diagnostic(`end ${s.endedAt - ended} ms after the ${how}`);
        assert.equal(s.status, "ended");
        assertEndIn(app, s.endedAt, ended, how);
        const keys = new Set((s.timeline ?? []).map((e) => e.id));
        for (const k of had) assert.ok(keys.has(k), `line ${k} is stored`);
      } finally {
        if (stopped) process.kill(server.pid, "SIGCONT");
        silencePlayers();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }

  // A quit that comes a moment after End (a session manager's SIGTERM, the tray's Quit) finds no
  // live session any more, while the page is still taking the end's last lines and answers and has
  // not saved them: it must be let save them all the same. At several moments after the press,
  // three runs each.
  for (const delay of [0, 100, 300, 600]) {
    it(`SIGTERM ${delay} ms after End stores the question, the text so far and the end (3 runs)`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      for (let run = 1; run <= 3; run++) {
        const id = `quit-${delay}-${run}`;
        const { data, seed } = dataFolder(id);
        const app = startApp(appEnv(data, seed), { feed: true });
        try {
          const points = await goLive(t, app, id, seed);
          const asked = await app.call("ask_start", { system: "You help.", question: "What is the budget?", screenshot: false, parts: null, autoQuestion: null });
          assert.equal(asked.ok, true, JSON.stringify(asked.result));
          const answers = polledAnswers();
          const growing = () => answers.held.get(asked.result);
          await app.waitFor((j) => answers.take(j) && (growing()?.answer ?? "").split(" ").length >= 3, "the answer growing on the page", 90_000);
          const shown = growing().answer;
          await pressStep(app, points.end, "End");
          await pointAt(app, points.endSession.x, points.endSession.y);
          // The delay counts from the press itself, not from when xdotool is done.
          const pressed = Date.now(); // the wall clock, as the application's stamps
          const clicked = new Promise((r) => execFile("xdotool", ["click", "1"], () => r()));
          if (delay > 0) await sleep(delay);
          app.signal("SIGTERM");
          await clicked;
          const exit = await app.exited;
          assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
          silencePlayers();

          const s = await stored(data, id);
          t.diagnostic(`run ${run}: SIGTERM ${delay} ms after End; end stored ${s.endedAt - pressed} ms after the press`);
          assert.equal(s.status, "ended");
          assertEndIn(app, s.endedAt, pressed, "press");
          const ai = (s.timeline ?? []).filter((e) => e.kind === "ai");
          assert.equal(ai.length, 1, `run ${run}: ${JSON.stringify(s.timeline)}`);
          assert.equal(ai[0].id, `ai-${asked.result}`);
          assert.equal(ai[0].question, "What is the budget?");
          assert.ok(ai[0].answer.startsWith(shown), `the answer keeps what was on screen: ${JSON.stringify(ai[0].answer)} from ${JSON.stringify(shown)}`);
          assert.ok(ai[0].answer.endsWith(`\n\n${CUT_MARK}`), `the answer is marked as cut off: ${JSON.stringify(ai[0].answer)}`);
        } finally {
          silencePlayers();
          await app.stop();
          rmSync(data, { recursive: true, force: true });
        }
      }
    });
  }

  it("a session killed after its page stalled is closed by the next start near the kill", async (t) => {
    if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
    const id = "stalled-page";
    const { data, seed } = dataFolder(id);
    const app = startApp(appEnv(data, seed), { feed: true });
    let web = [];
    let next = null;
    try {
      await goLive(t, app, id, seed);
      await oneSentence(app);
      // The page stops: its web process no longer runs (as a page stuck in a long task).
      web = execFileSync("pgrep", ["-P", String(app.pid), "-f", "WebKitWebProcess"], { encoding: "utf8" }).trim().split("\n").filter(Boolean).map(Number);
      assert.ok(web.length > 0, "the page's web process");
      for (const pid of web) process.kill(pid, "SIGSTOP");
      const stalled = Date.now(); // the wall clock, as the application's stamps
      // The application notes the session alive by itself: a note from well after the stall.
      await until(() => Number(dbValue(data, `select json_extract(extra, '$.aliveAt') from sessions where id = '${id}'`)) > stalled + 5000, "a note of the running session after the page stalled", 60_000);
      const killed = Date.now(); // the wall clock, as the application's stamps
      app.signal("SIGKILL");
      await app.exited;
      for (const pid of web) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // Gone with the application.
        }
      }
      web = [];
      silencePlayers();

      next = startApp({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_NO_MIC: "1", ...sound() });
      await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_list" && j.ok, "the next start's load");
      await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the next start's save of the closed session");
      next.signal("SIGTERM");
      assert.deepEqual(await next.exited, { code: 0, signal: null });

      const s = await stored(data, id);
      t.diagnostic(`closed ${killed - s.endedAt} ms before the kill, ${killed - stalled} ms after the stall`);
      assert.equal(s.status, "ended");
      assert.ok(s.endedAt <= killed && killed - s.endedAt <= 5000, `the end ${s.endedAt} lies within 5 s before the kill at ${killed}`);
    } finally {
      for (const pid of web) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // Gone.
        }
      }
      silencePlayers();
      await next?.stop();
      await app.stop();
      rmSync(data, { recursive: true, force: true });
    }
  });
});
