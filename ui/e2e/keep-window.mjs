// What the tests of the ways out of the real application share (run them under
// tools/dev/with-services.sh): a live session in the real window with one sentence taken and an
// answer growing on the page (whisper.cpp's own whisper-server answers for what espeak-ng says on
// the virtual speakers; a loopback chat server sends one word of its answer every 400 ms), the
// application's exit with its last words when it does not come, the window manager's close, and
// the check of what every way out must leave in the store.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { uiDir } from "./testhost.mjs";
import { sleep, xdo } from "./realwindow.mjs";
import { startTrickleChat } from "./loopback.mjs";
import { dataFolder as dataFolderIn, firstLine, goLive, liveSetUp, liveSkip, polledAnswers, polledLines, sound, speakers, stored as storedIn } from "./live-window.mjs";

export const CUT_MARK = "(Cut off when the session ended.)";
export const CLOSED_MARK = "(Cut off when Velquin closed.)";
export const QUESTION = "What is the budget?";
export const closer = process.env.VQ_X_CLOSE || resolve(uiDir, "../build/debug/apps/desktop/vq-x-close");

/** Why the runs of `what` are skipped, or false: those of liveSkip, and no close tool. */
export function keepSkip(what) {
  return liveSkip(what) || (existsSync(closer) ? false : `no ${closer} (build the vq-x-close target)`);
}

export const isAskPoll = (j) => j.trace === "invoke" && j.cmd === "ask_poll" && j.ok;

/** The answer `id` as the page shows it now, from all its `ask_poll` replies so far. */
export function answerShown(app, id) {
  const answers = polledAnswers();
  for (const j of app.lines) answers.take(j);
  return answers.held.get(id)?.answer ?? "";
}

/** The page's web and network processes (children of the application). */
export function webProcesses(app, which = "WebKit(Web|Network)Process") {
  try {
    return execFileSync("pgrep", ["-P", String(app.pid), "-f", which], { encoding: "utf8" })
      .trim()
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

/** The window manager's close ("delete": WM_DELETE_WINDOW; "net": _NET_CLOSE_WINDOW) of the overlay. */
export function closeWindow(how, win) {
  return new Promise((ok, fail) => execFile(closer, [how, win], (e) => (e ? fail(e) : ok())));
}

/** The application's exit, or a failure with its last words when it has not ended within `ms`. */
export async function exitOf(app, ms = 60_000) {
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

/**
 * A suite's set-up for live sessions that end in every way: whisper-server, the trickling chat
 * server, a settings file naming both, the clips and the players. Call `before()`/`after()` from
 * the suite's hooks; `ready` tells whether a sound server runs here.
 */
export function keepSuite(prefix) {
  const s = { work: null, server: null, chat: null, settings: null, clips: {}, ...speakers() };
  s.before = async () => {
    const live = await liveSetUp(prefix);
    if (!live) return;
    ({ work: s.work, server: s.server, clips: s.clips } = live);
    s.chat = await startTrickleChat();
    s.settings = join(s.work, "settings.toml");
    writeFileSync(
      s.settings,
      `active_transcription = "whisper-local"\nactive_chat = "chat-local"\nauto_start_local = false\n\n` +
        `[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\nprotocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${live.port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n\n` +
        `[[profiles]]\nid = "chat-local"\nname = "Loopback chat"\nprotocol = "openai-chat"\nbase_url = "${s.chat.url}"\nmodel = "loop"\nuses_api_key = false\n`,
    );
  };
  s.after = async () => {
    s.server?.kill("SIGKILL");
    await s.chat?.close();
    if (s.work) rmSync(s.work, { recursive: true, force: true });
  };
  s.dataFolder = (id) => dataFolderIn(`${prefix}data-`, id, true);
  s.appEnv = (data, seed) => ({ CVL_SETTINGS: s.settings, CVL_DATA_DIR: data, CVL_SEED_SESSIONS: seed, CVL_NO_MIC: "1", ...sound() });
  s.stored = (data, id) => storedIn(s.settings, data, id);
  /**
   * Live in the real window with one sentence taken and an answer growing on the page. Resolves
   * with End's points, the ask's id, the final lines' keys and the answer as the page shows it.
   */
  s.liveWithAnswer = async ({ browser, t, app, id, seed }) => {
    const points = await goLive({ browser, settings: s.settings, t, app, id, seed, ends: true });
    s.play(s.clips.quiet);
    await firstLine(app, s.play, s.clips.short);
    const asked = await app.call("ask_start", { system: "You help.", question: QUESTION, screenshot: false, parts: null, autoQuestion: null });
    assert.equal(asked.ok, true, JSON.stringify(asked.result));
    const shown = () => answerShown(app, asked.result);
    await app.waitFor((j) => isAskPoll(j) && shown().split(" ").length >= 3, "the answer growing on the page", 90_000);
    const lines = () => [...polledLines(app)].filter(([, l]) => l.is_final).map(([k]) => k);
    return { points, askId: asked.result, lines, shown };
  };
  return s;
}

/** What every way out must leave: the end, every line polled, the question with its text so far, marked. */
export function assertKept(t, s, { askId, had, shown, after, mark = CUT_MARK }) {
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

/** The import dialog of the application `pid` once it is on the screen. */
export async function importDialog(pid) {
  for (const deadline = performance.now() + 120_000; performance.now() < deadline; await sleep(100)) {
    try {
      return xdo("search", "--all", "--pid", String(pid), "--name", "^Import Velquin sessions$").split("\n")[0];
    } catch {
      // Not shown yet.
    }
  }
  throw new Error("the import dialog never showed");
}
