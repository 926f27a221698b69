// Browser test of the page's saving when another program replaces the saved sessions file under
// a session in progress: a restore tool's older copy renamed over velquin.db while lines keep
// coming, at several moments after the rename. No line the page showed is lost (also after a
// restart), and the page says once what happened. The sound side is scripted; the store is the
// test host's real one.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { renameSync } from "node:fs";
import { join } from "node:path";
import { WAIT, hostMissing, openPanel, startHost, suiteBrowser, until } from "./testhost.mjs";
import { goLive, ipcOk, livePoll } from "./scripted-live.mjs";

const missing = hostMissing("the saved-sessions file browser tests");

/** A consistent copy of the database, as a restore or sync tool takes it (SQLite's own VACUUM INTO). */
function toolCopy(db, copy) {
  execFileSync("python3", ["-c", "import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute('VACUUM INTO ?', (sys.argv[2],))", db, copy]);
}

/** The lines the store holds of the one live (or ended) session the page made. */
async function storedLines(host) {
  const r = await host.ipc("store_list");
  assert.equal(r.err, undefined, `store_list: ${r.err}`);
  const s = r.ok.find((x) => Array.isArray(x.timeline) && x.timeline.length > 0) ?? r.ok[0];
  return (s?.timeline ?? []).map((e) => e.text);
}

describe("the saved sessions file replaced under a session in progress", { skip: missing }, () => {
  const browser = suiteBrowser();

  for (const delayMs of [0, 100, 300]) {
    it(`keeps every line and says so when the next lines come ${delayMs} ms after the rename`, async () => {
      let host = await startHost();
      try {
        const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
        // The sound side: each poll answers with every line so far (the page keeps each once).
        const lines = [];
        const live = { running: false };
        await page.route("**/__ipc/live_start", (r) => ((live.running = true), r.fulfill(ipcOk({ stt: "scripted", system_device: "Speakers", mic_device: "Headset" }))));
        await page.route("**/__ipc/live_stop", (r) => ((live.running = false), r.fulfill(ipcOk(null))));
        await page.route("**/__ipc/live_poll", (r) => r.fulfill(ipcOk(livePoll(live.running, { lines: [...lines], cursor: lines.length }))));
        const say = (from, to) => {
          for (let i = from; i < to; i++) lines.push({ id: i + 1, source: "system", text: `line ${i + 1}`, is_final: true, start_ms: i * 1000 });
        };
        const want = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);
        await goLive(page);

        say(0, 5);
        await until(async () => (await storedLines(host)).length === 5, "the first five lines saved");
        const db = join(host.data, "velquin.db");
        toolCopy(db, join(host.data, "..", `restore-${delayMs}.db`));
        say(5, 10);
        await until(async () => (await storedLines(host)).length === 10, "ten lines saved");
        // The restore tool puts its older copy (five lines) in place of the file.
        renameSync(join(host.data, "..", `restore-${delayMs}.db`), db);
        await new Promise((r) => setTimeout(r, delayMs));
        say(10, 20);

        await until(async () => (await storedLines(host)).length === 20, "every line in the file put in place");
        assert.deepEqual(await storedLines(host), want(20));
        // Told on the live screen, once.
        const told = /^Another program \(a restore or sync tool\) replaced the saved sessions file while Velquin had it open\. Velquin now shows the sessions that file holds\. The session in progress, ".*", was saved into it whole\.$/;
        const card = page.getByTestId("note-body-store-notice");
        await card.waitFor(WAIT);
        assert.match(await card.innerText(), told);
        assert.equal(await page.locator('[data-testid^="note-body-"]').count(), 1);
        await page.getByTestId("note-primary-store-notice").click();
        await page.getByTestId("end").click();
        await page.getByTestId("leave-now").click();
        await page.getByTestId("session-list").waitFor(WAIT);
        assert.equal(await page.getByTestId("store-notice").count(), 0, "dismissed once, not shown again");
        assert.deepEqual(errors, []);
        await context.close();

        // And after a restart, from the file itself.
        await host.stop({ keep: true });
        host = await startHost({}, host.data);
        assert.deepEqual(await storedLines(host), want(20));
      } finally {
        await host.stop();
      }
    });
  }
});
