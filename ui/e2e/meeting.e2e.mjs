// Browser test of the meeting prompts against the real command layer: the test host's meeting
// detector reads a snapshot file (CVL_MEETING_SNAPSHOT) with the fast timings (CVL_MEETING_FAST),
// and headless Chromium shows what the page makes of it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, startHost, suiteBrowser, uiDir, until } from "./testhost.mjs";
import { goLive, ipcOk, scriptLive } from "./scripted-live.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui");
const missing = hostMissing("the meeting browser tests");
const CARD_WAIT = { timeout: 60_000 };

describe("meeting prompts", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });

  it("a meeting application recording shows the card; Start Session makes its session; a browser meeting is named by its tab and can be dismissed", async () => {
    const dir = mkdtempSync(join(tmpdir(), "vq-meet-e2e-"));
    const snapshot = join(dir, "snapshot.json");
    const write = (value) => {
      writeFileSync(snapshot + ".tmp", JSON.stringify(value));
      renameSync(snapshot + ".tmp", snapshot);
    };
    write([]);
    const host = await startHost({ CVL_MEETING_SNAPSHOT: snapshot, CVL_MEETING_FAST: "" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 800 } });

      // Switched on from the More menu; the choice reaches the detector.
      await page.getByTestId("more").click();
      const sw = page.getByTestId("switch-meeting-detect").getByRole("switch");
      assert.equal(await sw.getAttribute("aria-checked"), "false");
      await sw.click();
      await page.waitForFunction(
        () => document.querySelector('[data-testid="switch-meeting-detect"] [role="switch"]')?.getAttribute("aria-checked") === "true",
        null,
        WAIT,
      );
      await page.keyboard.press("Escape");
      assert.equal((await host.ipc("meeting_poll")).ok.monitoring, true);

      // Zoom starts recording: after the confirmation the card offers a session.
      write({ processes: [[4242, "/opt/zoom/zoom"]] });
      await page.getByTestId("note-meet-start").waitFor(CARD_WAIT);
      assert.equal(await page.getByTestId("note-title-meet-start").innerText(), "Meeting detected");
      assert.equal(
        await page.getByTestId("note-body-meet-start").innerText(),
        "Looks like you've started a meeting in Zoom. Would you like Velquin to assist?",
      );
      await page.screenshot({ path: join(artifacts, "meeting-detected.png") });
      await page.getByTestId("note-primary-meet-start").click();
      await page.getByTestId("screen-start").waitFor(WAIT);
      assert.equal(await page.getByTestId("note-meet-start").count(), 0);

      // Zoom stops: the meeting ends (no live session, so no card asks anything).
      write([]);
      const deadline = performance.now() + 60_000;
      while (performance.now() < deadline && (await host.ipc("meeting_poll")).ok.state.phase !== "idle") await new Promise((r) => setTimeout(r, 100));
      assert.equal((await host.ipc("meeting_poll")).ok.state.phase, "idle");
      assert.equal(await page.getByTestId("note-meet-end").count(), 0);

      // The session made for the meeting is in the list under the meeting's name.
      await page.getByTestId("start-back").click();
      await page.getByText("Zoom call").first().waitFor(WAIT);

      // A browser recording with a Google Meet tab: the card names the service; Dismiss marks it.
      write({ processes: [{ pid: 77, exe: "/usr/lib/chromium/chromium" }], titles: ["Inbox - Mail", "Meet - abc-defg-hij - Chromium"] });
      await page.getByTestId("note-meet-start").waitFor(CARD_WAIT);
      assert.equal(
        await page.getByTestId("note-body-meet-start").innerText(),
        "Looks like you've started a meeting in Google Meet. Would you like Velquin to assist?",
      );
      await page.getByTestId("note-secondary-meet-start").click();
      assert.equal(await page.getByTestId("note-meet-start").count(), 0);
      const state = (await host.ipc("meeting_poll")).ok.state;
      assert.equal(state.phase, "meeting");
      assert.equal(state.dismissed, true);
      assert.equal(state.app.web_service, "Google Meet");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
  it("a meeting session left unstarted in one launch is not taken for another application's meeting in the next", async () => {
    const dir = mkdtempSync(join(tmpdir(), "vq-meet-e2e-"));
    const snapshot = join(dir, "snapshot.json");
    const data = mkdtempSync(join(tmpdir(), "vq-meet-e2e-data-"));
    const write = (value) => {
      writeFileSync(snapshot + ".tmp", JSON.stringify(value));
      renameSync(snapshot + ".tmp", snapshot);
    };
    const env = { CVL_MEETING_SNAPSHOT: snapshot, CVL_MEETING_FAST: "", CVL_SETTINGS: join(dir, "settings.toml") };
    writeFileSync(env.CVL_SETTINGS, "meeting_detect = true\n");
    // One launch on the shared data folder: `exe` records, the card's Start Session makes its
    // session; the launch ends with that session ready (never started).
    const launch = async (exe, name) => {
      write([]);
      const host = await startHost(env, data);
      try {
        await host.ipc("meeting_set_enabled", { on: true }); // the shell's own start-up step
        const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 800 } });
        write({ processes: [[4242, exe]] });
        await page.getByTestId("note-meet-start").waitFor(CARD_WAIT);
        assert.equal(await page.getByTestId("note-body-meet-start").innerText(), `Looks like you've started a meeting in ${name}. Would you like Velquin to assist?`);
        await page.getByTestId("note-primary-meet-start").click();
        await page.getByTestId("screen-start").waitFor(WAIT);
        await until(async () => (await host.ipc("store_list")).ok.some((s) => s.title === `${name} call`), `the ${name} session's save`);
        assert.deepEqual(errors, []);
        await context.close();
        return (await host.ipc("store_list")).ok;
      } finally {
        await host.stop({ keep: true });
      }
    };
    try {
      const first = await launch("/opt/zoom/zoom", "Zoom");
      const zoomCall = first.find((s) => s.title === "Zoom call");
      assert.equal(zoomCall.status, "ready");
      const second = await launch("/usr/bin/slack", "Slack");
      const slackCall = second.find((s) => s.title === "Slack call");
      assert.ok(slackCall, `a session of its own for Slack's meeting: ${JSON.stringify(second.map((s) => s.title))}`);
      assert.notEqual(slackCall.id, zoomCall.id);
      assert.equal(slackCall.meetingApp, "slack");
      assert.notEqual(slackCall.meetingId, zoomCall.meetingId);
      // The first launch's session is as it was left.
      const zoomAfter = second.find((s) => s.id === zoomCall.id);
      assert.deepEqual(
        { title: zoomAfter.title, status: zoomAfter.status, meetingApp: zoomAfter.meetingApp, meetingId: zoomAfter.meetingId },
        { title: "Zoom call", status: "ready", meetingApp: "zoom", meetingId: zoomCall.meetingId },
      );
    } finally {
      rmSync(dir, { recursive: true, force: true });
      rmSync(data, { recursive: true, force: true });
    }
  });

  for (const size of [
    { name: "smallest", width: 800, height: 600 },
    { name: "largest", width: 3816, height: 2136 },
  ]) {
    it(`the "Meeting ended?" card hides no control of the live bar (${size.name} window)`, async () => {
      const host = await startHost();
      try {
        // A live session on a scripted sound side, and a detector that reports the meeting's end
        // once (from the page's first poll on, so that the page keeps polling).
        let live = { running: false };
        let ended = false;
        const script = async (ctx) => {
          live = await scriptLive(ctx);
          await ctx.route("**/__ipc/meeting_poll", (r) => {
            const app = { slug: "zoom", name: "Zoom", exe: "/opt/zoom/zoom", is_browser: false, web_service: null };
            const events = live.running && !ended ? [{ kind: "ended", id: 1, app, session_active: true }] : [];
            if (events.length) ended = true;
            return r.fulfill(ipcOk({ enabled: true, supported: true, monitoring: true, error: null, state: { phase: "idle" }, events }));
          });
        };
        const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: size.width, height: size.height } }, script);
        await goLive(page);
        const card = page.getByTestId("note-meet-end");
        await card.waitFor(CARD_WAIT);
        await page.screenshot({ path: join(artifacts, `meeting-ended-${size.name}.png`) });

        const cardBox = await card.boundingBox();
        const barBox = await page.getByTestId("live-root").boundingBox();
        const apart =
          cardBox.x >= barBox.x + barBox.width || cardBox.x + cardBox.width <= barBox.x ||
          cardBox.y >= barBox.y + barBox.height || cardBox.y + cardBox.height <= barBox.y;
        assert.ok(apart, `the card ${JSON.stringify(cardBox)} covers the live bar ${JSON.stringify(barBox)}`);
        for (const id of ["end", "live-more", "live-collapse"]) {
          const hit = await page.getByTestId(id).evaluate((el) => {
            const r = el.getBoundingClientRect();
            const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return at !== null && (at === el || el.contains(at));
          });
          assert.ok(hit, `${id} can be clicked`);
        }
        // The card itself is whole inside the window.
        const vp = page.viewportSize();
        assert.ok(cardBox.x >= 0 && cardBox.y >= 0 && cardBox.x + cardBox.width <= vp.width && cardBox.y + cardBox.height <= vp.height);
        assert.deepEqual(errors, []);
        await context.close();
      } finally {
        await host.stop();
      }
    });
  }
});
