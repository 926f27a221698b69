// Browser test of the meeting prompts against the real command layer: the test host's meeting
// detector reads a snapshot file (CVL_MEETING_SNAPSHOT) with the fast timings (CVL_MEETING_FAST),
// and headless Chromium shows what the page makes of it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, startHost, suiteBrowser, uiDir } from "./testhost.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui");
const missing = hostMissing("the meeting browser tests");
const CARD_WAIT = { timeout: 30_000 };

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
      const deadline = Date.now() + 30_000;
      while (Date.now() < deadline && (await host.ipc("meeting_poll")).ok.state.phase !== "idle") await new Promise((r) => setTimeout(r, 100));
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
});
