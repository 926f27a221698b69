// Meeting detection in the real application window under X (run it under
// tools/dev/with-services.sh, on PulseAudio and with VQ_SOUND=pipewire): a recorder named as a
// meeting application (a copy of pw-cat on PipeWire, of pacat on PulseAudio, called "zoom")
// records from the virtual microphone; the "Meeting detected" card's Start Session makes the
// meeting's session and the window goes live; the recorder stops, the "Meeting ended?" card is
// drawn in the window, and each of its choices does what it says. The detector runs with its fast
// timings (CVL_MEETING_FAST). Presses land where the same page at the window's size in headless
// Chromium (the twin, whose detector reads a snapshot file) shows the buttons.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, startHost, suiteBrowser, uiDir, until } from "./testhost.mjs";
import { scriptLive } from "./scripted-live.mjs";
import { pointAt, startApp, startedWindow, xdo } from "./realwindow.mjs";
import { dbValue, liveSetUp, liveSkip, pressStep, sound } from "./live-window.mjs";

const skip = liveSkip("the meeting window runs");
const artifacts = resolve(uiDir, "../test-artifacts/ui");
const CARD_WAIT = { timeout: 60_000 };

/** Whether the sound server is PipeWire (its PulseAudio server says so). */
function onPipeWire() {
  try {
    return execFileSync("pactl", ["info"], { encoding: "utf8" }).includes("PipeWire");
  } catch {
    return false;
  }
}

/** How bright the screen is, from 0 (black) to 1 (white), in `box` (screen pixels). */
function brightness(box) {
  const crop = `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`;
  return Number(execFileSync("import", ["-window", "root", "-crop", crop, "+repage", "-format", "%[fx:mean]", "info:"], { encoding: "utf8" }));
}

describe("meeting cards in the real window", { skip }, () => {
  const browser = suiteBrowser({ artifacts });
  let work;
  let server;
  let settings;
  let recorder;
  before(async () => {
    const live = await liveSetUp("vq-meeting-window-");
    if (!live) return;
    ({ work, server } = live);
    settings = join(work, "settings.toml");
    writeFileSync(
      settings,
      `active_transcription = "whisper-local"\nauto_start_local = false\nmeeting_detect = true\n\n` +
        `[[profiles]]\nid = "whisper-local"\nname = "whisper.cpp"\nprotocol = "whisper-cpp"\nbase_url = "http://127.0.0.1:${live.port}"\nmodel = ""\nlanguage = "en"\nuses_api_key = false\n`,
    );
    // The meeting application: the sound server's own recorder under Zoom's Linux name.
    const pipewire = onPipeWire();
    const exe = join(work, "zoom");
    copyFileSync(pipewire ? "/usr/bin/pw-cat" : "/usr/bin/pacat", exe);
    chmodSync(exe, 0o755);
    const args = pipewire ? ["--record", "--target", "virt_mic", join(work, "heard.wav")] : ["--record", "--device=virt_mic", "--raw", "/dev/null"];
    recorder = () => {
      const p = spawn(exe, args, { stdio: "ignore" });
      return { pid: p.pid, stop: () => p.kill("SIGTERM"), kill: () => p.kill("SIGKILL") };
    };
  });
  after(() => {
    server?.kill("SIGKILL");
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const meetingEvent = (app, kind) =>
    app.waitFor((j) => j.trace === "invoke" && j.cmd === "meeting_poll" && j.ok && j.result?.events?.some((e) => e.kind === kind), `the meeting's "${kind}" event`, 60_000);

  for (const choice of ["End Session", "Keep Session Running"]) {
    it(`a meeting's end during its live session shows "Meeting ended?" in the window, and ${choice} does so`, async (t) => {
      if (!work) return t.skip("no sound server (run under tools/dev/with-services.sh)");
      const data = mkdtempSync(join(tmpdir(), "vq-meeting-window-data-"));
      writeFileSync(join(data, ".cvl-data-test-root"), "");
      const snapshot = join(work, `twin-${choice.length}.json`);
      const write = (value) => {
        writeFileSync(snapshot + ".tmp", JSON.stringify(value));
        renameSync(snapshot + ".tmp", snapshot);
      };
      write([]);
      // Velquin records the same microphone as the meeting application, as it does for a user.
      const app = startApp({ CVL_SETTINGS: settings, CVL_DATA_DIR: data, CVL_MEETING_FAST: "", ...sound() }, { feed: true });
      const twinHost = await startHost({ CVL_SETTINGS: settings, CVL_MEETING_SNAPSHOT: snapshot, CVL_MEETING_FAST: "" });
      let zoom = null;
      let context = null;
      try {
        const win = await startedWindow(app, t);
        await twinHost.ipc("meeting_set_enabled", { on: true });
        context = await browser().newContext({ viewport: { width: win.width, height: win.height } });
        await scriptLive(context); // the twin's Connect must not open the sound devices as well
        const twin = await context.newPage();
        await twin.goto(twinHost.url);
        const box = async (testid) => {
          const el = twin.getByTestId(testid);
          // The card may be drawn again between the wait and the measure (a poll's answer): it is
          // measured once it stands.
          let b = null;
          for (const deadline = performance.now() + 60_000; !b; ) {
            await el.waitFor(CARD_WAIT);
            b = await el.boundingBox();
            if (!b) assert.ok(performance.now() < deadline, `${testid} never stood still to be measured`);
          }
          return { x: win.x + b.x, y: win.y + b.y, width: b.width, height: b.height };
        };
        const centre = (b) => ({ x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) });
        const press = async (testid) => {
          const point = centre(await box(testid));
          await twin.getByTestId(testid).click();
          await pressStep(app, point, testid);
        };

        // Zoom records: the detector confirms the meeting and the window offers a session.
        zoom = recorder();
        const started = await meetingEvent(app, "started");
        const meeting = started.result.events.find((e) => e.kind === "started");
        assert.equal(meeting.app.slug, "zoom");
        write([[zoom.pid, meeting.app.exe]]);
        await press("note-primary-meet-start");
        await press("start-session");
        await twin.getByTestId("screen-connect").waitFor(WAIT);
        await press("connect");
        const liveStart = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_start", "the live start in the window", 60_000);
        assert.equal(liveStart.ok, true, JSON.stringify(liveStart.result));
        await app.waitFor((j) => j.trace === "invoke" && j.cmd === "meeting_session_active" && j.seenMono >= liveStart.seenMono, "the page telling the detector of its live session", 60_000);
        const stored = () => JSON.parse(dbValue(data, "select json_object('status', status, 'app', meeting_app, 'id', meeting_id, 'title', title) from sessions") || "null");
        await until(() => stored()?.status === "live", "the meeting's session stored as live");
        assert.deepEqual(stored(), { status: "live", app: "zoom", id: meeting.id, title: "Zoom call" });

        // Where the card will stand: the twin's meeting ends first.
        write([]);
        const card = await box("note-meet-end");
        // Zoom stops: its end asks whether to finish the live session.
        const lines = app.lines.length;
        zoom.stop();
        const ended = await meetingEvent(app, "ended");
        const end = ended.result.events.find((e) => e.kind === "ended");
        assert.equal(app.lines.indexOf(ended) >= lines, true, "the end came after the recorder stopped");
        assert.deepEqual({ id: end.id, session_active: end.session_active }, { id: meeting.id, session_active: true });
        // Drawn in the window (a white card on the black screen), while the card lasts (15 s).
        let shown = 0;
        const deadline = ended.seenMono + 14_000;
        while ((shown = brightness(card)) < 0.5) {
          assert.ok(performance.now() < deadline, `the "Meeting ended?" card is not drawn in the window (brightness ${shown})`);
          await new Promise((r) => setTimeout(r, 200));
        }
        t.diagnostic(`the card drawn ${Math.round(performance.now() - ended.seenMono)} ms after the page took the end`);
        execFileSync("import", ["-window", "root", join(artifacts, `meeting-ended-window-${onPipeWire() ? "pipewire" : "pulse"}.png`)]);

        const target = choice === "End Session" ? "note-primary-meet-end" : "note-secondary-meet-end";
        const point = centre(await box(target));
        const pressed = app.lines.length;
        await pointAt(app, point.x, point.y);
        xdo("click", "1");
        if (choice === "End Session") {
          const stop = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_stop" && app.lines.indexOf(j) >= pressed, "the live stop", 60_000);
          assert.equal(stop.ok, true);
          await until(() => stored()?.status === "ended", "the session stored as ended");
        } else {
          await app.waitFor((j) => j.trace === "invoke" && j.cmd === "meeting_keep_session" && app.lines.indexOf(j) >= pressed, "the keep request", 60_000);
          // Still live: the page goes on polling its running session.
          const from = app.lines.length;
          const poll = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "live_poll" && app.lines.indexOf(j) >= from, "a live poll after the choice", 60_000);
          assert.equal(poll.result.running, true);
          assert.equal(app.lines.slice(pressed).some((j) => j.cmd === "live_stop"), false, "the session was not stopped");
          assert.equal(stored()?.status, "live");
        }
        // The card is gone from the window either way.
        await until(() => brightness(card) < 0.5, "the card gone from the window");
      } finally {
        zoom?.kill();
        await context?.close();
        await app.stop();
        await twinHost.stop();
        rmSync(data, { recursive: true, force: true });
      }
    });
  }
});
