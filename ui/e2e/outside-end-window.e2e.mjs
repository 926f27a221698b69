// A live session in the real application window under X (run it under tools/dev/with-services.sh),
// ended from outside the page. whisper.cpp's own whisper-server (its fixed-sentence model) answers
// for what espeak-ng says on the virtual speakers; the session is started by clicks, placed with the
// same page at the window's size in headless Chromium (the twin). SIGTERM, SIGHUP and quit_app store
// every line the page had and the sentence in progress, with the end at the signal (not after the page stopped the session);
// a session killed with SIGKILL is closed by the next start within 30 s of the kill, whether it
// saves its transcript or not, and its card tells how long it ran. What is stored is read back
// through the test host's store commands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { WAIT, startHost, suiteBrowser } from "./testhost.mjs";
import { sleep, startApp } from "./realwindow.mjs";
import { assertEndIn, dataFolder, firstLine, goLive as goLiveIn, liveSetUp, liveSkip, polledLines, sound, speakers, stored as storedIn } from "./live-window.mjs";

const SENTENCE = "Hello, can you hear me? What is the budget for next quarter?";
const skip = liveSkip("the outside-end window runs");

describe("a live session ended from outside, in the real window", { skip }, () => {
  const browser = suiteBrowser();
  let work;
  let server;
  let settings;
  let clips = {};

  before(async () => {
    const live = await liveSetUp("vq-outside-end-");
    if (!live) return;
    ({ work, server, clips } = live);
    settings = join(work, "settings.toml");
    writeFileSync(
      settings,
      `active_transcription = "whisper-local"\nauto_start_local = false\n\n[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\n` +
        `protocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${live.port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n`,
    );
  });
  after(() => {
    server?.kill("SIGKILL");
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const { play, silence: silencePlayers } = speakers();
  const appEnv = (data, seed) => ({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1", ...sound() });

  async function goLive(t, app, id, seed) {
    await goLiveIn({ browser, settings, t, app, id, seed });
    play(clips.quiet);
  }
  const stored = (data, id) => storedIn(settings, data, id);

  const graceful = [
    ["SIGTERM", (app) => app.signal("SIGTERM")],
    ["SIGHUP", (app) => app.signal("SIGHUP")],
    ["quit_app", (app) => app.send("quit_app")],
  ];
  for (const [name, end] of graceful) {
    it(`${name} during a sentence stores every line the page had, the sentence in progress and the real end`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `end-${name.toLowerCase()}`;
      const { data, seed } = dataFolder("vq-outside-end-data-", id, true);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        await goLive(t, app, id, seed);
        // A whole sentence, taken by the page's poll.
        await firstLine(app, play, clips.short);
        // The next sentence, ended while it is being said: the recogniser has shown it in part.
        const before = new Set(polledLines(app).keys());
        const saying = play(clips.long);
        await app.waitFor(() => [...polledLines(app)].some(([k, l]) => !before.has(k) && !l.is_final), "the long sentence in progress", 60_000);
        const lines = polledLines(app);
        const inProgress = [...lines].filter(([, l]) => !l.is_final).map(([k]) => k);
        const had = [...lines].filter(([, l]) => l.is_final).map(([k]) => k);
        const ended = Date.now(); // the wall clock, as the application's stamps
        end(app);
        const exit = await app.exited;
        silencePlayers();
        await saying;
        assert.deepEqual(exit, { code: 0, signal: null }, app.stderr().slice(-2000));
        const asked = app.lines.find((j) => j.trace === "event" && j.payload === "quit");
        assert.ok(asked && asked.delivered >= 1, "the page was asked to end the session");

        const s = await stored(data, id);
        t.diagnostic(`end ${s.endedAt - ended} ms after the ${name}; lines ${JSON.stringify((s.timeline ?? []).map((e) => e.id))}`);
        assert.equal(s.status, "ended");
        assertEndIn(app, s.endedAt, ended, name);
        const keys = new Set((s.timeline ?? []).map((e) => e.id));
        for (const k of [...had, ...inProgress]) assert.ok(keys.has(k), `line ${k} is stored (had ${JSON.stringify(had)}, in progress ${JSON.stringify(inProgress)})`);
        for (const e of s.timeline) assert.equal(e.text, SENTENCE);
      } finally {
        silencePlayers();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }

  for (const saveTranscript of [true, false]) {
    it(`a session killed with SIGKILL is closed by the next start near the kill, transcript ${saveTranscript ? "on" : "off"}`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `killed-${saveTranscript ? "on" : "off"}`;
      const { data, seed } = dataFolder("vq-outside-end-data-", id, saveTranscript);
      const app = startApp(appEnv(data, seed), { feed: true });
      let next = null;
      try {
        await goLive(t, app, id, seed);
        const started = performance.now();
        await play(clips.short);
        await app.waitFor(() => [...polledLines(app).values()].some((l) => l.is_final), "the sentence's line", 60_000);
        // Longer than the bound, so that only what the running session noted can meet it.
        while (performance.now() - started < 40_000) await sleep(1000);
        const killed = Date.now(); // the wall clock, as the application's stamps
        app.signal("SIGKILL");
        await app.exited;
        silencePlayers();

        next = startApp({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_NO_MIC: "1", ...sound() });
        await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_list" && j.ok, "the next start's load");
        await next.waitFor((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the next start's save of the closed session");
        next.signal("SIGTERM");
        assert.deepEqual(await next.exited, { code: 0, signal: null });

        const s = await stored(data, id);
        t.diagnostic(`closed ${killed - s.endedAt} ms before the kill, ${s.endedAt - s.startedAt} ms after the start`);
        assert.equal(s.status, "ended");
        assert.ok(s.endedAt <= killed && killed - s.endedAt <= 30_000, `the end ${s.endedAt} lies within 30 s before the kill at ${killed}`);
        assert.equal((s.timeline ?? []).length > 0, saveTranscript);

        // The session's card tells how long it ran.
        const host = await startHost({ CVL_SETTINGS: settings }, data);
        const context = await browser().newContext({ viewport: { width: 1280, height: 900 } });
        try {
          const page = await context.newPage();
          await page.goto(host.url);
          const detail = page.getByTestId(`row-detail-${id}`);
          await detail.waitFor(WAIT);
          const text = await detail.innerText();
          // Over 40 s live and closed at most 30 s early: at least 10 s, never "0s".
          const m = /^(?:(\d+)h )?(?:(\d+)m )?(\d+)s · Local session$/.exec(text.trim());
          assert.ok(m, `the card reads "${text}"`);
          assert.ok(Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3]) >= 10, `the card reads "${text}"`);
        } finally {
          await context.close();
          await host.stop({ keep: true });
        }
      } finally {
        silencePlayers();
        await next?.stop();
        await app.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }
});
