// Browser test of what the page promises about hiding Velquin from screen sharing and about the
// update check, against the test host in both states: a desktop and build that have neither (as
// on X11 in a default build) and one that has both (a desktop that can hide the window, a build
// whose release source is a loopback server).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { WAIT, hostMissing, openPanel, startHost, suiteBrowser } from "./testhost.mjs";

const missing = hostMissing("the capture-protection and update-check browser tests");
const LONG = { timeout: 60_000 };

/** A loopback HTTP listener that records every request line it gets (also proxy CONNECTs) and answers `answer`. */
async function startRecorder(answer = (req, res) => (res.writeHead(502), res.end())) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    answer(req, res);
  });
  server.on("connect", (req, socket) => {
    seen.push(`CONNECT ${req.url}`);
    socket.end("HTTP/1.1 502 Bad Gateway\r\n\r\n");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { seen, base, host: `127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

const switchOf = (page, testid) => page.getByTestId(testid).getByRole("switch");

async function tipText(page, testid) {
  await page.getByTestId(`${testid}-icon`).hover();
  return page.getByTestId(testid).innerText();
}

describe("what the page promises", { skip: missing }, () => {
  const browser = suiteBrowser();

  async function settingsOf(host) {
    const opened = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
    await opened.page.getByTestId("open-settings").click();
    await opened.page.getByTestId("settings-screen").waitFor(WAIT);
    return opened;
  }

  async function toConnect(page) {
    await page.getByTestId("settings-back").click();
    await page.getByTestId("create-session").click();
    await page.getByTestId("wizard-next").click();
    await page.getByTestId("wizard-next").click();
    await page.getByTestId("start-session").click();
    await page.getByTestId("screen-connect").waitFor(WAIT);
  }

  it("where the desktop cannot hide Velquin and the build has no release source, no place claims either, and the check contacts nothing", async () => {
    // Every proxy variable names a recorder: any connection the check tried would show there.
    const proxy = await startRecorder();
    const host = await startHost({ http_proxy: proxy.base, https_proxy: proxy.base, HTTPS_PROXY: proxy.base, ALL_PROXY: proxy.base, no_proxy: "", NO_PROXY: "" });
    try {
      const { page, context, errors } = await settingsOf(host);

      // Settings: the switch shows the truth (off) and cannot be changed; the reason is given.
      const row = page.getByTestId("settings-privacy");
      assert.equal(await switchOf(page, "settings-private").getAttribute("aria-checked"), "false");
      assert.equal(await switchOf(page, "settings-private").isDisabled(), true);
      assert.match(await row.innerText(), /Not available on this desktop: screen sharing will show Velquin\./);
      assert.doesNotMatch(await row.innerText(), /Asks Windows/);
      // The wish stays stored for a desktop that has protection.
      assert.notEqual(await page.evaluate(() => localStorage.getItem("cvl.private.v2")), "false");

      // The More menu's Private item says the same.
      await page.getByTestId("more").click();
      assert.equal(await switchOf(page, "switch-private").getAttribute("aria-checked"), "false");
      assert.equal(await switchOf(page, "switch-private").isDisabled(), true);
      assert.equal(await tipText(page, "tip-private"), "Not available on this desktop: screen sharing will show Velquin.");
      await page.keyboard.press("Escape");

      // The update check: no host is named, the check answers that it is not available, and nothing was contacted.
      assert.match(await page.getByTestId("settings-update-about").innerText(), /This build checks for no updates/);
      await page.getByTestId("settings-update-check").click();
      await page.getByTestId("settings-update-status").getByText("Update checking not available yet").waitFor(LONG);
      assert.deepEqual(proxy.seen, []);

      // The ground rules say so too.
      await page.getByTestId("settings-show-notice").click();
      const rules = await page.getByTestId("consent-notice").innerText();
      assert.match(rules, /This build checks for no updates\./);
      assert.doesNotMatch(rules, /Check for updates in Settings, which asks/);
      await page.getByTestId("consent-accept").click();

      // The connect screen's box about the Zoom setting.
      await toConnect(page);
      const note = page.getByTestId("capture-note");
      assert.equal(await note.getAttribute("data-state"), "unavailable");
      assert.match(await note.innerText(), /This desktop cannot hide Velquin from screen sharing/);
      assert.doesNotMatch(await note.innerText(), /remains hidden/);

      assert.deepEqual(proxy.seen, []);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await proxy.close();
    }
  });

  it("where the desktop can hide Velquin and the build has a release source, the product's texts stand and the check asks that source", async () => {
    const release = await startRecorder((req, res) => {
      if (req.url !== "/update.json") return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ version: "0.1.0" }));
    });
    const host = await startHost({ VQ_TESTHOST_CAPTURE_PROTECTION: "1", CVL_UPDATE_URL: `${release.base}/update.json` });
    try {
      const { page, context, errors } = await settingsOf(host);

      assert.equal(await switchOf(page, "settings-private").getAttribute("aria-checked"), "true");
      assert.equal(await switchOf(page, "settings-private").isDisabled(), false);
      assert.match(await page.getByTestId("settings-privacy").innerText(), /Asks Windows to leave Velquin out of screen sharing and recordings\./);

      await page.getByTestId("more").click();
      assert.equal(await switchOf(page, "switch-private").isDisabled(), false);
      assert.equal(await tipText(page, "tip-private"), "Disable this to make Velquin visible during screen sharing.");
      // Turning it off here is the user's choice, shown at once in Settings too.
      await switchOf(page, "switch-private").click();
      assert.equal(await page.evaluate(() => localStorage.getItem("cvl.private.v2")), "false");
      await page.keyboard.press("Escape");
      assert.equal(await switchOf(page, "settings-private").getAttribute("aria-checked"), "false");
      await switchOf(page, "settings-private").click();

      assert.match(await page.getByTestId("settings-update-about").innerText(), new RegExp(`It asks ${release.host} for the latest version number only`));
      await page.getByTestId("settings-update-check").click();
      await page.getByTestId("settings-update-status").getByText("You're up to date.").waitFor(LONG);
      assert.deepEqual(release.seen, ["GET /update.json"]);

      await page.getByTestId("settings-show-notice").click();
      assert.match(await page.getByTestId("consent-notice").innerText(), new RegExp(`Check for updates in Settings, which asks ${release.host} for the latest version number`));
      await page.getByTestId("consent-accept").click();

      await toConnect(page);
      const note = page.getByTestId("capture-note");
      assert.equal(await note.getAttribute("data-state"), "available");
      assert.match(await note.innerText(), /"Advanced capture with window filtering" in your Zoom settings to ensure Velquin remains hidden during screen sharing\./);

      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await release.close();
    }
  });
});
