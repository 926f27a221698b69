// A live session in the real application window under X (run it under tools/dev/with-services.sh),
// ended from outside the page. whisper.cpp's own whisper-server (its fixed-sentence model) answers
// for what espeak-ng says on the virtual speakers; the session is started by clicks, placed with the
// same page at the window's size in headless Chromium (the twin). SIGTERM, SIGHUP and quit_app store
// every line the page had and the sentence in progress, with an end within 2 s of the signal;
// a session killed with SIGKILL is closed by the next start within 30 s of the kill, whether it
// saves its transcript or not, and its card tells how long it ran. What is stored is read back
// through the test host's store commands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WAIT, sessionRecord, startHost, suiteBrowser } from "./testhost.mjs";
import { scriptLive } from "./scripted-live.mjs";
import { pressAt, sleep, startApp, startedWindow, windowSkip } from "./realwindow.mjs";

const whisper = { program: process.env.VQ_WHISPER_SERVER, model: process.env.VQ_WHISPER_MODEL };
const SENTENCE = "Hello, can you hear me? What is the budget for next quarter?";
const skip =
  windowSkip("the outside-end window runs") ||
  (!whisper.program || !whisper.model
    ? "VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are not set: tools/test.sh builds whisper-server (tools/dev/build-whisper-server.sh) and sets them"
    : false);

function soundServerRuns() {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** The lines of the app's `live_poll` answers so far, by key ("system:12"), the last version of each. */
function polledLines(app) {
  const lines = new Map();
  for (const j of app.lines) {
    if (j.trace !== "invoke" || j.cmd !== "live_poll" || !j.ok || !Array.isArray(j.result?.lines)) continue;
    for (const l of j.result.lines) if (typeof l.text === "string" && l.text.trim()) lines.set(`${l.source}:${l.id}`, l);
  }
  return lines;
}

describe("a live session ended from outside, in the real window", { skip }, () => {
  const browser = suiteBrowser();
  let work;
  let server;
  let settings;
  const clips = {};

  before(async () => {
    if (!soundServerRuns()) {
      if (process.env.CI) throw new Error("no sound server for the live sessions");
      return;
    }
    work = mkdtempSync(join(tmpdir(), "vq-outside-end-"));
    const port = await freePort();
    server = spawn(whisper.program, ["-m", whisper.model, "--host", "127.0.0.1", "--port", String(port), "-l", "en", "-sns"], {
      env: { ...process.env, OMP_WAIT_POLICY: "PASSIVE" },
      stdio: "ignore",
    });
    for (let up = false; !up; ) {
      assert.equal(server.exitCode, null, "whisper-server ended at its start");
      up = await fetch(`http://127.0.0.1:${port}/`).then(
        () => true,
        () => false,
      );
      if (!up) await sleep(200);
    }
    settings = join(work, "settings.toml");
    writeFileSync(
      settings,
      `active_transcription = "whisper-local"\nauto_start_local = false\n\n[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\n` +
        `protocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n`,
    );
    // One short sentence, and one long one without a pause in it (about 12 s): it is still being
    // said when the application is ended.
    clips.short = join(work, "short.wav");
    clips.long = join(work, "long.wav");
    execFileSync("espeak-ng", ["-w", clips.short, "Good morning everyone and thank you for joining the call today"]);
    execFileSync("espeak-ng", [
      "-s",
      "140",
      "-w",
      clips.long,
      "We should now go through the budget for the next quarter and then the hiring plan for the new office and the travel costs of the whole team in the spring",
    ]);
    // Idle null sinks deliver nothing: the speakers play faint noise all along, as real ones do.
    clips.quiet = join(work, "quiet.wav");
    execFileSync("sox", ["-n", "-r", "48000", "-c", "2", clips.quiet, "synth", "150", "whitenoise", "vol", "0.002"]);
  });
  after(() => {
    server?.kill("SIGKILL");
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const players = [];
  const play = (file) => {
    const p = execFile("paplay", ["--device=virt_speaker", file], () => {});
    players.push(p);
    return new Promise((ok) => p.once("exit", ok));
  };
  const silencePlayers = () => {
    for (const p of players.splice(0)) p.kill();
  };

  /** A data folder of the test's own with one ready session to seed an empty store with. */
  function dataFolder(id, saveTranscript) {
    const data = mkdtempSync(join(tmpdir(), "vq-outside-end-data-"));
    writeFileSync(join(data, ".cvl-data-test-root"), "");
    const seed = join(data, "seed.json");
    writeFileSync(seed, JSON.stringify([sessionRecord(id, { type: "regular", title: `Call ${id}`, saveTranscript })]));
    return { data, seed };
  }

  // The application runs with a runtime folder of its own: it is shown the test's sound server.
  const sound = () => (process.env.PULSE_SERVER ? {} : { PULSE_SERVER: `unix:${process.env.XDG_RUNTIME_DIR}/pulse/native` });
  const appEnv = (data, seed) => ({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1", ...sound() });

  /**
   * Starts the application and connects the seeded session by clicking the real window where the
   * twin shows the buttons: its card, "Start session", "Connect". Resolves once the native start
   * answered.
   */
  async function goLive(t, app, id, seed) {
    const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);
    await app.waitFor((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the seeded session's save");
    const host = await startHost({ CVL_SETTINGS: settings, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1" });
    const context = await browser().newContext({ viewport: { width: ww, height: wh } });
    try {
      await scriptLive(context); // the twin's Connect must not open the sound devices as well
      const twin = await context.newPage();
      await twin.goto(host.url);
      const click = async (testid) => {
        const el = twin.getByTestId(testid);
        await el.waitFor(WAIT);
        const box = await el.boundingBox();
        const x = Math.round(wx + box.x + box.width / 2);
        const y = Math.round(wy + box.y + box.height / 2);
        // The real page has drawn the step when its interactive rectangles change after the click.
        const regions = app.lines.filter((j) => j.trace === "invoke" && j.cmd === "set_regions").length;
        await el.click();
        await pressAt(app, x, y);
        await app.waitFor(
          (j) => j.trace === "invoke" && j.cmd === "set_regions" && app.lines.filter((k) => k.trace === "invoke" && k.cmd === "set_regions").indexOf(j) >= regions,
          `the window's next step after ${testid}`,
          20_000,
        );
        await sleep(300);
      };
      await click(`session-${id}`);
      await click("start-session");
      await twin.getByTestId("screen-connect").waitFor(WAIT);
      await click("connect");
      const started = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_start", "the live start in the window", 30_000);
      assert.equal(started.ok, true, JSON.stringify(started.result));
    } finally {
      await context.close();
      await host.stop();
    }
    play(clips.quiet);
  }

  /** The stored session `id` as the store lists it, read by a test host on the data folder. */
  async function stored(data, id) {
    const host = await startHost({ CVL_SETTINGS: settings }, data);
    try {
      const list = (await host.ipc("store_list")).ok;
      const s = list.find((x) => x.id === id);
      assert.ok(s, `session ${id} is stored`);
      return s;
    } finally {
      await host.stop({ keep: true });
    }
  }

  const graceful = [
    ["SIGTERM", (app) => app.signal("SIGTERM")],
    ["SIGHUP", (app) => app.signal("SIGHUP")],
    ["quit_app", (app) => app.send("quit_app")],
  ];
  for (const [name, end] of graceful) {
    it(`${name} during a sentence stores every line the page had, the sentence in progress and the real end`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const id = `end-${name.toLowerCase()}`;
      const { data, seed } = dataFolder(id, true);
      const app = startApp(appEnv(data, seed), { feed: true });
      try {
        await goLive(t, app, id, seed);
        // A whole sentence, taken by the page's poll.
        await play(clips.short);
        await app.waitFor(() => [...polledLines(app).values()].some((l) => l.is_final), "the first sentence's line", 60_000);
        // The next sentence, ended while it is being said: the recogniser has shown it in part.
        const before = new Set(polledLines(app).keys());
        const saying = play(clips.long);
        await app.waitFor(() => [...polledLines(app)].some(([k, l]) => !before.has(k) && !l.is_final), "the long sentence in progress", 60_000);
        const lines = polledLines(app);
        const inProgress = [...lines].filter(([, l]) => !l.is_final).map(([k]) => k);
        const had = [...lines].filter(([, l]) => l.is_final).map(([k]) => k);
        const ended = Date.now();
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
        assert.ok(s.endedAt >= ended && s.endedAt - ended <= 2000, `the end ${s.endedAt} lies within 2 s after the ${name} at ${ended}`);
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
      const { data, seed } = dataFolder(id, saveTranscript);
      const app = startApp(appEnv(data, seed), { feed: true });
      let next = null;
      try {
        await goLive(t, app, id, seed);
        const started = Date.now();
        await play(clips.short);
        await app.waitFor(() => [...polledLines(app).values()].some((l) => l.is_final), "the sentence's line", 60_000);
        // Longer than the bound, so that only what the running session noted can meet it.
        while (Date.now() - started < 40_000) await sleep(1000);
        const killed = Date.now();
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
