// What the live sessions in the real application window share: whisper.cpp's own whisper-server
// for what espeak-ng says on the virtual speakers, the clips it says, the seeded data folders, and
// the session started by presses on the real window where the same page at the window's size in
// headless Chromium (the twin) shows the buttons. Run under tools/dev/with-services.sh.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WAIT, sessionRecord, startHost } from "./testhost.mjs";
import { scriptLive } from "./scripted-live.mjs";
import { freePort } from "./loopback.mjs";
import { pressAt, sleep, startedWindow, windowSkip } from "./realwindow.mjs";

const whisper = { program: process.env.VQ_WHISPER_SERVER, model: process.env.VQ_WHISPER_MODEL };

/** Why the runs of `what` are skipped, or false. */
export function liveSkip(what) {
  return (
    windowSkip(what) ||
    (!whisper.program || !whisper.model
      ? "VQ_WHISPER_SERVER and VQ_WHISPER_MODEL are not set: tools/test.sh builds whisper-server (tools/dev/build-whisper-server.sh) and sets them"
      : false)
  );
}

function soundServerRuns() {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/** Starts whisper-server on a free port; resolves with it and its port once it answers. */
async function startWhisper() {
  const port = await freePort();
  const server = spawn(whisper.program, ["-m", whisper.model, "--host", "127.0.0.1", "--port", String(port), "-l", "en", "-sns"], {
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
  return { server, port };
}

/**
 * The clips in `work`: one short sentence, one long one without a pause in it (about 12 s, still
 * being said when a session is ended), and faint noise to play all along.
 */
function speechClips(work) {
  const clips = { short: join(work, "short.wav"), long: join(work, "long.wav"), quiet: join(work, "quiet.wav") };
  execFileSync("espeak-ng", ["-w", clips.short, "Good morning everyone and thank you for joining the call today"]);
  execFileSync("espeak-ng", [
    "-s",
    "140",
    "-w",
    clips.long,
    "We should now go through the budget for the next quarter and then the hiring plan for the new office and the travel costs of the whole team in the spring",
  ]);
  // Idle null sinks deliver nothing: the speakers play faint noise all along, as real ones do.
  execFileSync("sox", ["-n", "-r", "48000", "-c", "2", clips.quiet, "synth", "150", "whitenoise", "vol", "0.002"]);
  return clips;
}

/**
 * A suite's work folder (named from `prefix`), whisper-server and clips; null where no sound server
 * runs (which fails on CI instead).
 */
export async function liveSetUp(prefix) {
  if (!soundServerRuns()) {
    if (process.env.CI) throw new Error("no sound server for the live sessions");
    return null;
  }
  const work = mkdtempSync(join(tmpdir(), prefix));
  let server;
  try {
    const whisper = await startWhisper();
    server = whisper.server;
    return { work, server, port: whisper.port, clips: speechClips(work) };
  } catch (e) {
    server?.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
    throw e;
  }
}

/** Plays clips on the virtual speakers; `silence` stops whatever still plays. */
export function speakers() {
  const players = [];
  const play = (file) => {
    const p = execFile("paplay", ["--device=virt_speaker", file], () => {});
    players.push(p);
    return new Promise((ok) => p.once("exit", ok));
  };
  const silence = () => {
    for (const p of players.splice(0)) p.kill();
  };
  return { play, silence };
}

/** The lines of the app's `live_poll` answers so far, by key ("system:12"), the last version of each. */
export function polledLines(app) {
  const lines = new Map();
  for (const j of app.lines) {
    if (j.trace !== "invoke" || j.cmd !== "live_poll" || !j.ok || !Array.isArray(j.result?.lines)) continue;
    for (const l of j.result.lines) if (typeof l.text === "string" && l.text.trim()) lines.set(`${l.source}:${l.id}`, l);
  }
  return lines;
}

/**
 * Plays `clip` with `play` and waits for the first final line the page polled. A player a starved
 * machine holds back can leave the sentence out of what the speakers played: it is said again,
 * three times at most, and a failure tells where the session stood.
 */
export async function firstLine(app, play, clip) {
  for (let tries = 1; ; tries++) {
    await play(clip);
    try {
      return await app.waitFor(() => [...polledLines(app).values()].some((l) => l.is_final), "the first sentence's line", 45_000);
    } catch (e) {
      if (tries === 3) {
        const polls = app.lines.filter((j) => j.trace === "invoke" && j.cmd === "live_poll");
        const last = JSON.stringify(polls.at(-1)?.result ?? null).slice(0, 3000);
        throw new Error(`${e.message}\nsaid ${tries} times; the last live_poll: ${last}`);
      }
    }
  }
}

/** A data folder of the test's own with one ready session to seed an empty store with. */
export function dataFolder(prefix, id, saveTranscript) {
  const data = mkdtempSync(join(tmpdir(), prefix));
  writeFileSync(join(data, ".cvl-data-test-root"), "");
  const seed = join(data, "seed.json");
  writeFileSync(seed, JSON.stringify([sessionRecord(id, { type: "regular", title: `Call ${id}`, saveTranscript })]));
  return { data, seed };
}

// The application runs with a runtime folder of its own: it is shown the test's sound server.
export const sound = () => (process.env.PULSE_SERVER ? {} : { PULSE_SERVER: `unix:${process.env.XDG_RUNTIME_DIR}/pulse/native` });

const regionCount = (app) => app.lines.filter((k) => k.trace === "invoke" && k.cmd === "set_regions").length;

/** Presses the real window at `point` and waits until the page has drawn what the press did. */
export async function pressStep(app, point, what) {
  const regions = regionCount(app);
  await pressAt(app, point.x, point.y);
  // The real page has drawn the step when its interactive rectangles change after the press.
  await app.waitFor(
    (j) => j.trace === "invoke" && j.cmd === "set_regions" && app.lines.filter((k) => k.trace === "invoke" && k.cmd === "set_regions").indexOf(j) >= regions,
    `the window's next step after ${what}`,
    60_000,
  );
  await sleep(300);
}

/**
 * Starts the application's session `id` by pressing the real window where the twin shows the
 * buttons: its card, "Start session", "Connect". Resolves once the native start answered; with
 * `ends`, with where the twin shows the live bar's End and the dialog's "End session".
 */
export async function goLive({ browser, settings, t, app, id, seed, ends = false }) {
  const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);
  await app.waitFor((j) => j.trace === "invoke" && j.cmd === "store_apply" && j.ok, "the seeded session's save");
  const host = await startHost({ CVL_SETTINGS: settings, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1" });
  const context = await browser().newContext({ viewport: { width: ww, height: wh } });
  const points = {};
  try {
    await scriptLive(context); // the twin's Connect must not open the sound devices as well
    const twin = await context.newPage();
    await twin.goto(host.url);
    const at = async (testid) => {
      const el = twin.getByTestId(testid);
      await el.waitFor(WAIT);
      const box = await el.boundingBox();
      return { x: Math.round(wx + box.x + box.width / 2), y: Math.round(wy + box.y + box.height / 2) };
    };
    const click = async (testid) => {
      const point = await at(testid);
      await twin.getByTestId(testid).click();
      await pressStep(app, point, testid);
    };
    await click(`session-${id}`);
    await click("start-session");
    await twin.getByTestId("screen-connect").waitFor(WAIT);
    await click("connect");
    const started = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_start", "the live start in the window", 60_000);
    assert.equal(started.ok, true, JSON.stringify(started.result));
    if (ends) {
      // Where End and the dialog's "End session" are (the twin's own dialog is left unanswered).
      points.end = await at("end");
      await twin.getByTestId("end").click();
      points.endSession = await at("end-session");
    }
  } finally {
    await context.close();
    await host.stop();
  }
  return points;
}

/** The stored session `id` as the store lists it, read by a test host on the data folder. */
export async function stored(settings, data, id) {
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

/** One value from the application's database while it runs (read-only, beside its writes). */
export function dbValue(data, sql) {
  try {
    return execFileSync("sqlite3", ["-readonly", join(data, "velquin.db"), sql], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

/**
 * The answers as the page holds them, followed through its `ask_poll` replies in the trace: a whole
 * list, or (with the cursor the page passes) only what changed, a growing answer as its new text.
 */
export function polledAnswers() {
  const held = new Map();
  return {
    held,
    /** Takes one trace line; true when it was an `ask_poll` reply. */
    take(j) {
      if (j.trace !== "invoke" || j.cmd !== "ask_poll" || !j.ok) return false;
      const r = j.result;
      if (Array.isArray(r)) {
        held.clear();
        for (const e of r) held.set(e.id, { ...e });
        return true;
      }
      if (!r || !Array.isArray(r.entries) || !Array.isArray(r.ids)) return false;
      for (const { answer_from: from, ...e } of r.entries) {
        const old = held.get(e.id);
        const piece = typeof e.answer === "string" ? e.answer : "";
        held.set(e.id, { ...e, answer: from > 0 && old ? old.answer + piece : piece });
      }
      for (const id of [...held.keys()]) if (!r.ids.includes(id)) held.delete(id);
      return true;
    },
  };
}

/**
 * The stored end is the moment the user ended the session: not before `from` (taken just before
 * the press, close or signal) and not after the page's stop of the pipeline, which the page asks
 * for once it has stamped the end (or, without one, the application's exit). Bounded by what
 * happened, not by a time: a busy machine may take seconds between the press and the stop.
 */
export function assertEndIn(app, endedAt, from, what) {
  const stop = app.lines.find((j) => j.trace === "invoke" && j.cmd === "live_stop" && j.seenAt >= from);
  const exit = app.lines.find((j) => j.trace === "exit");
  // Wall-clock times throughout (`from` and the lines' seenAt), as the application's stamps.
  const limit = stop?.seenAt ?? exit?.seenAt ?? Date.now();
  assert.ok(endedAt >= from && endedAt <= limit, `the end ${endedAt} lies between the ${what} at ${from} and the session's stop at ${limit} (${stop ? "the page's stop" : "the exit"})`);
}
