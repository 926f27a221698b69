// Importing sessions through the real file dialog of the real application (run it under
// tools/dev/with-services.sh), as a user does: Settings, Your data, "Import sessions…", in GTK's
// file chooser Ctrl+L, the file's path and Return; then the data dialog closed with its X and
// Settings' Back. Under the debug build's sanitizers: no GTK critical, no crash. The file holds a
// session still live (exported during a call, or left so by a kill): it comes in ended at its last
// line, and the same file imported again adds nothing. Last, Ctrl+\ in the terminal (SIGQUIT) ends
// Velquin as a quit. Where to click is measured on the same page in headless Chromium at the
// window's size.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, sessionRecord, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { pressAt, sleep, startApp, startedWindow, windowSkip, xdo } from "./realwindow.mjs";
import { pressStep, stored } from "./live-window.mjs";
import { CLOSED_MARK, importDialog } from "./keep-window.mjs";

const skip = windowSkip("the import window run");
const START = 1_700_000_000_000;

let shots = 0;
const artifacts = resolve(uiDir, "../test-artifacts/ui/import-window");
/** A picture of the screen in the test's artifacts, for a step that went wrong. */
const shot = (name) => {
  mkdirSync(artifacts, { recursive: true });
  execFileSync("import", ["-window", "root", join(artifacts, `${shots++}-${name}.png`)]);
};

/** An export file with a session left live by a kill (an answer still coming) and an ended one. */
function exportFile(folder) {
  const lines = Array.from({ length: 24 }, (_, i) => ({ id: `system:${i + 1}`, at: START + 1000 * (i + 1), kind: i % 3 ? "callee" : "you", text: `Line ${i + 1}.` }));
  const live = sessionRecord("call-live", {
    title: "Budget call",
    status: "live",
    startedAt: START,
    aliveAt: START + 20_000,
    timeline: [...lines, { id: "ai-1", at: START + 25_500, kind: "ai", question: "What is the budget?", answer: "The budget for", source: "answer", inProgress: true }],
  });
  const ended = sessionRecord("call-ended", { title: "Hiring call", status: "ended", startedAt: START, endedAt: START + 9000, timeline: [{ id: "you:1", at: START + 100, kind: "you", text: "Hello." }] });
  const file = join(folder, "velquin-export.json");
  writeFileSync(file, JSON.stringify({ format: "velquin-export", version: 1, exportedAt: START, appVersion: "0.1.0", documents: [], sessions: [live, ended] }));
  return { file, lastLine: START + 25_500 };
}

describe("importing through the real file dialog", { skip }, () => {
  const browser = suiteBrowser();

  it("imports through the dialog as a user does, with no GTK critical and no crash, the live session ended, twice without a copy; Ctrl+\\ then quits", async (t) => {
    const data = mkdtempSync(join(tmpdir(), "vq-import-window-"));
    writeFileSync(join(data, ".cvl-data-test-root"), "");
    // The file alone in its folder, as in a Downloads folder: the path's completion has one name.
    const files = mkdtempSync(join(tmpdir(), "vq-import-file-"));
    const { file, lastLine } = exportFile(files);
    // GTK's file chooser sometimes drops a few names of its path completion's folder listing
    // unfreed (gtkfilechooserentry.c's completion store, seen through the slow unwinder). The
    // leak checker's usual stacks end at g_malloc for GLib and GTK, so only that can name them.
    const suppressions = join(data, "lsan.supp");
    writeFileSync(suppressions, "leak:g_malloc\n");
    const lsan = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");
    const app = startApp({ CVL_DATA_DIR: data, LSAN_OPTIONS: lsan }, { feed: true });
    const host = await startHost({});
    const context = await browser().newContext({ viewport: { width: 1, height: 1 } });
    try {
      const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);
      await app.waitFor((j) => j.trace === "invoke" && j.cmd === "store_list" && j.ok, "the page's load");
      // The twin at the window's size says where things are; each step is pressed on both.
      const twin = await context.newPage();
      await twin.setViewportSize({ width: ww, height: wh });
      await twin.goto(host.url);
      const centre = async (id) => {
        const el = twin.getByTestId(id);
        await el.waitFor(WAIT);
        const b = await el.boundingBox();
        return { x: wx + b.x + b.width / 2, y: wy + b.y + b.height / 2 };
      };
      const step = async (id, twinToo = true) => {
        const point = await centre(id);
        if (twinToo) await twin.getByTestId(id).click(WAIT);
        await pressStep(app, point, id);
      };
      const imported = async () => {
        const from = app.lines.length;
        // "Import sessions…" in the real window only: the twin's would open no dialog.
        const point = await centre("data-import");
        await pressAt(app, point.x, point.y);
        const dialog = await importDialog(app.pid);
        xdo("windowactivate", "--sync", dialog);
        // Return opens the file; one that only closes the path's completion list is pressed again,
        // as the user would. On a busy machine the synthetic Ctrl+L once reached the freshly opened
        // dialog as a bare L (two runs side by side): the L started the dialog's search and the path
        // went there. The user would see that and do it again, Ctrl+L then the path
        // over whatever the entry holds.
        const picked = (j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "store_import_pick";
        let answered = false;
        for (let attempt = 0; attempt < 3 && !answered; attempt++) {
          if (attempt > 0) t.diagnostic("the path again: the dialog did not open the first");
          xdo("key", "ctrl+l");
          if (attempt > 0) xdo("key", "ctrl+a");
          xdo("type", "--delay", "20", file);
          await sleep(300);
          for (let press = 0; press < 2 && !answered; press++) {
            if (press > 0) t.diagnostic("Return again: the first closed the completion list");
            xdo("key", "Return");
            try {
              // 5 s before pressing again; the last press waits as long as a busy machine may take.
              await app.waitFor(picked, "the dialog's answer", attempt === 2 && press === 1 ? 60_000 : 5000);
              answered = true;
            } catch {
              shot("not-answered");
            }
          }
        }
        assert.ok(answered, "the dialog opened the file");
        const done = await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "store_import", "the import");
        assert.equal(done.ok, true, JSON.stringify(done.result));
        // The data dialog reloads the list and the inventory after it.
        await app.waitFor((j, n = app.lines.indexOf(j)) => n >= from && j.trace === "invoke" && j.cmd === "data_inventory", "the inventory after the import");
        return done.result;
      };

      // Settings, then Your data over it.
      await step("more");
      await step("menu-settings");
      await step("more");
      await step("menu-your-data");
      const first = await imported();
      assert.deepEqual([first.imported, first.identicalSkipped, first.importedAsCopies], [2, 0, 0], JSON.stringify(first));
      // The data dialog closed with its X, then Settings' Back: where the crash came.
      await step("dialog-close");
      // Back draws the list in the same rectangles: the next step's menu shows the page alive.
      const back = await centre("settings-back");
      await twin.getByTestId("settings-back").click(WAIT);
      await pressAt(app, back.x, back.y);
      await twin.getByTestId("search").waitFor(WAIT);

      // The same file again: nothing new, no copy.
      await step("more");
      await step("menu-your-data");
      const again = await imported();
      assert.deepEqual([again.imported, again.identicalSkipped, again.importedAsCopies], [0, 2, 0], JSON.stringify(again));
      await step("dialog-close");

      const from = app.lines.length;
      app.signal("SIGQUIT");
      assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr().slice(-3000));
      assert.ok(app.lines.slice(from).some((j) => j.trace === "invoke" && j.cmd === "quit_app" && j.ok), "the page quit");
      for (const bad of ["Gtk-CRITICAL", "Gtk-WARNING", "ERROR: AddressSanitizer", "runtime error:"]) {
        assert.ok(!app.stderr().includes(bad), `${bad} in the log:\n${app.stderr().slice(-4000)}`);
      }

      // Stored: the live one ended at its last line, its answer kept and marked; no copies.
      const live = await stored(undefined, data, "call-live");
      assert.equal(live.status, "ended");
      assert.equal(live.endedAt, lastLine);
      const ai = live.timeline.find((e) => e.kind === "ai");
      assert.equal(ai.answer, `The budget for\n\n${CLOSED_MARK}`);
      assert.ok(!ai.inProgress);
      assert.equal(live.timeline.length, 25);
      assert.equal((await stored(undefined, data, "call-ended")).status, "ended");
      const listed = app.lines.filter((j) => j.trace === "invoke" && j.cmd === "store_list" && j.ok).at(-1).result;
      assert.deepEqual(listed.map((s) => s.id).sort(), ["call-ended", "call-live"]);
    } finally {
      await context.close();
      await host.stop();
      await app.stop();
      rmSync(data, { recursive: true, force: true });
      rmSync(files, { recursive: true, force: true });
    }
  });
});
