// One scripted run of the provider wizard in the real application window under X (run it under
// tools/dev/with-services.sh): the executable shows the page in its own web view; the script
// clicks and types with xdotool and watches the answered commands in the shell's trace
// (CVL_SHELL_TRACE). Where to click is measured on the same page in headless Chromium at the
// window's size, step by step in lockstep, so the run needs no fixed coordinates; in the local
// runtime steps, whose long texts the two engines wrap differently, the button the twin shows is
// looked for on the screen. The run adds a cloud profile, then installs Ollama (a stand-in from a
// loopback release server), starts it, downloads a model into it, tests and saves.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { GOOD_KEY, portFree, startChatServer, startReleaseServer, unknownCommands } from "./loopback.mjs";
import { pointAt, pressAt, sleep, startApp, startedWindow, windowSkip, xdo } from "./realwindow.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/providers-window");
const skip = windowSkip("the window smoke run");

describe("provider wizard in the real window", { skip }, () => {
  const browser = suiteBrowser({ artifacts });
  let chat;
  let release;
  before(async () => {
    chat = await startChatServer();
    release = await startReleaseServer();
  });
  after(async () => {
    await chat?.close();
    await release?.close();
  });

  it("the wizard with clicks and typing: a cloud profile (a rejected key, then the right one, tested, active), then Ollama installed (a cancelled try first), started, a model downloaded, tested and saved", async (t) => {
    // The Ollama preset's address is Ollama's own port; the stand-in program listens there.
    if (!(await portFree(11434))) {
      if (process.env.CI) throw new Error("127.0.0.1:11434 is in use on the CI machine");
      t.skip("127.0.0.1:11434 is in use on this machine");
      return;
    }
    // A fresh application shows the consent notice first; the twin is started the same way. Each
    // installs into a folder of its own from the loopback release server.
    const appRuntimes = mkdtempSync(join(tmpdir(), "vq-ui-window-rt-"));
    const twinRuntimes = mkdtempSync(join(tmpdir(), "vq-ui-twin-rt-"));
    // While this file exists the stand-in Ollama holds a model's pull half done (both pull into
    // the application's, which listens on Ollama's port).
    const pullHold = join(appRuntimes, "hold-pulls");
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1", CVL_RELEASES_API: release.url, CVL_RUNTIMES_DIR: twinRuntimes, FAKE_OLLAMA_HOLD: pullHold });
    const app = startApp({ CVL_RELEASES_API: release.url, CVL_RUNTIMES_DIR: appRuntimes, FAKE_OLLAMA_HOLD: pullHold }, { feed: true });
    try {
      assert.deepEqual(await unknownCommands(host, ["providers_list", "wizard_presets", "wizard_test", "wizard_save"]), []);
      const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);

      // The twin: the same page at the same size in Chromium, against a test host.
      const context = await browser().newContext({ viewport: { width: ww, height: wh } });
      const twin = await context.newPage();
      await twin.goto(host.url);
      await twin.getByTestId("panel").waitFor(WAIT);
      await sleep(1500);

      // The web view may place the panel a little differently from Chromium (its first layout can
      // see another window size); the vertical shift is read off the screen: the lowest lit pixel
      // in a column through the panel is the panel's bottom edge.
      let dy = 0;
      const measureShift = async () => {
        const panel = await twin.getByTestId("panel").boundingBox();
        const file = join(artifacts, "probe.png");
        execFileSync("import", ["-window", "root", file]);
        const x = Math.round(wx + panel.x + 8);
        const column = execFileSync("convert", [file, "-crop", `1x${wh + wy}+${x}+0`, "+repage", "-depth", "8", "txt:-"], { encoding: "utf8" });
        let bottom = -1;
        for (const line of column.split("\n")) {
          const m = /^0,(\d+): \((\d+),(\d+),(\d+)/.exec(line);
          if (m && Number(m[2]) + Number(m[3]) + Number(m[4]) > 90) bottom = Math.max(bottom, Number(m[1]));
        }
        if (bottom >= 0) dy = bottom + 1 - Math.round(wy + panel.y + panel.height);
        t.diagnostic(`panel shift in the real window: ${dy}px (twin panel ${JSON.stringify(panel)}, lit to ${bottom} at x ${x})`);
      };
      const click = async (testid) => {
        const el = twin.getByTestId(testid);
        await el.waitFor(WAIT);
        const box = await el.boundingBox();
        const x = Math.round(wx + box.x + box.width / 2);
        const y = Math.round(wy + dy + box.y + box.height / 2);
        await el.click();
        await pressAt(app, x, y);
        await sleep(400);
      };
      const type = async (testid, text) => {
        await click(testid);
        await twin.getByTestId(testid).fill(text);
        xdo("key", "--clearmodifiers", "ctrl+a");
        xdo("type", "--delay", "20", text);
        await sleep(300);
      };
      // Fields below the fold: the twin's clicks would scroll only the twin, so the real window
      // is driven by the keyboard instead. A click on the visible part of a field focuses it in
      // both; Tab then walks both pages alike, and the focused field scrolls into view in each.
      const focusVisible = async (testid) => {
        const el = twin.getByTestId(testid);
        await el.waitFor(WAIT);
        const box = await el.boundingBox();
        const clip = await twin.getByTestId("wz-body").boundingBox();
        const top = Math.max(box.y, clip.y);
        const bottom = Math.min(box.y + box.height, clip.y + clip.height);
        assert.ok(bottom - top > 6, `${testid} shows in the wizard`);
        await el.evaluate((e) => e.focus({ preventScroll: true }));
        await pressAt(app, wx + box.x + box.width / 2, wy + dy + (top + bottom) / 2);
        await sleep(400);
      };
      const tabAndType = async (testid, text) => {
        const focused = () => twin.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? null);
        let tabs = 0;
        for (; tabs < 20 && (await focused()) !== testid; tabs++) await twin.keyboard.press("Tab");
        assert.equal(await focused(), testid);
        await twin.getByTestId(testid).fill(text);
        for (let i = 0; i < tabs; i++) {
          xdo("key", "Tab");
          await sleep(150);
        }
        xdo("key", "--clearmodifiers", "ctrl+a");
        xdo("type", "--delay", "20", text);
        await sleep(300);
      };
      const shot = (name) => {
        try {
          execFileSync("import", ["-window", "root", join(artifacts, `${name}.png`)]);
        } catch {
          // A missing screenshot does not fail the run.
        }
      };

      shot("00-start");
      // A press on the backdrop puts the consent notice off until later, in both. It lands over the
      // page behind the notice (above its card): without a compositing manager the backdrop is not
      // drawn and takes the presses only there, the rest of the screen being the desktop's.
      const panel = await twin.getByTestId("panel").boundingBox();
      const card = await twin.getByTestId("consent-notice").boundingBox();
      assert.ok(card.y > panel.y + 8, "the page shows above the notice's card");
      const [bx, by] = [panel.x + 24, (panel.y + card.y) / 2];
      const regionsBefore = app.lines.filter((j) => j.trace === "invoke" && j.cmd === "set_regions").length;
      await twin.mouse.click(bx, by);
      await pressAt(app, wx + bx, wy + by);
      await twin.getByTestId("consent-notice").waitFor({ state: "detached", ...WAIT });
      // The real page has closed it when its rectangles change.
      await app.waitFor((j) => j.trace === "invoke" && j.cmd === "set_regions" && app.lines.filter((k) => k.trace === "invoke" && k.cmd === "set_regions").indexOf(j) >= regionsBefore, "the page without the consent notice");
      await sleep(800);
      shot("00-consent-closed");
      await measureShift();
      await click("providers-pill");
      shot("00-pill");
      await app.waitFor((j) => j.trace === "invoke" && j.cmd === "providers_list", "the providers screen's list");
      // The twin shows the same screen, so the next click lands on the same button.
      await twin.getByTestId("screen-providers").waitFor(WAIT);
      shot("01-providers");
      await click("providers-add");
      await app.waitFor((j) => j.trace === "invoke" && j.cmd === "wizard_presets", "the wizard's catalogue");
      // The wizard's tests as the application answered them, in order.
      const wizardTests = () => app.lines.filter((j) => j.trace === "invoke" && j.cmd === "wizard_test");
      const nthTest = async (n) => {
        await app.waitFor(() => wizardTests().length >= n, `wizard test ${n}`);
        return wizardTests()[n - 1];
      };
      await click("wz-task-chat");
      await click("wz-host-cloud");
      await click("wz-preset-openai");
      // First a key the provider refuses.
      await type("wz-key", "sk-loopback-wrong");
      await click("wz-advanced");
      await focusVisible("wz-name");
      await tabAndType("wz-url", chat.url);
      await tabAndType("wz-model-id", "loop-small");
      shot("02-configure");
      await click("wz-next");
      await click("wz-run-test");
      const refused = await nthTest(1);
      assert.equal(refused.ok, true, JSON.stringify(refused));
      assert.equal(refused.result.ok, false, JSON.stringify(refused.result));
      assert.equal(refused.result.message, "The provider rejected the API key.");
      await twin.getByTestId("wz-test-result").waitFor({ timeout: 60_000 });
      assert.equal(await twin.getByTestId("wz-test-result").getAttribute("data-state"), "failed");
      await sleep(800);
      shot("03-test-rejected");
      // Back to the key, the right one this time; the rest of the draft stays as typed.
      await click("wz-back");
      await type("wz-key", GOOD_KEY);
      await click("wz-next");
      await click("wz-run-test");
      const tested = await nthTest(2);
      assert.equal(tested.ok, true, JSON.stringify(tested));
      assert.equal(tested.result.ok, true, JSON.stringify(tested.result));
      await twin.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, { timeout: 60_000 });
      await sleep(800);
      shot("04-tested");
      await click("wz-next");
      await click("wz-finish");
      const saved = await app.waitFor((j) => j.trace === "invoke" && j.cmd === "wizard_save", "the save");
      assert.equal(saved.ok, true, JSON.stringify(saved));
      assert.equal(saved.result.active_chat, "openai-chat");
      const prof = saved.result.profiles.find((p) => p.id === "openai-chat");
      assert.equal(prof.base_url, chat.url);
      assert.equal(prof.model, "loop-small");
      assert.equal(prof.key_state, "stored");
      await sleep(1000);
      shot("05-saved");
      assert.ok(chat.seen.some((s) => s.auth === `Bearer ${GOOD_KEY}`), "the real window's test reached the loopback server with the key");

      // The local path. The two engines wrap the wizard's longer texts differently, so a button
      // under them is not where the twin has it: it is looked for on the screen instead, in a strip
      // as wide as the twin's button and as tall as the wizard's body, by its look in the twin.
      const findOnScreen = async (testid, { end = false } = {}) => {
        const el = twin.getByTestId(testid);
        await el.waitFor(WAIT);
        // The body's own box stays where it is when its content scrolls.
        const body = await twin.getByTestId("wz-body").boundingBox();
        const seen = await el.boundingBox();
        if (seen.y < body.y || seen.y + seen.height > body.y + body.height) end = true;
        if (end) await twin.getByTestId("wz-body").evaluate((e) => e.scrollTo(0, e.scrollHeight));
        const box = await el.boundingBox();
        const tpl = join(artifacts, "find-template.png");
        const full = join(artifacts, "find-screen.png");
        const strip = join(artifacts, "find-strip.png");
        await el.screenshot({ path: tpl });
        const sx = Math.round(wx + box.x - 6);
        const sy = Math.round(wy + dy + body.y);
        // The real window scrolls and paints in its own time (slowly on a busy machine): the screen
        // is looked at again until the button shows, the wheel turned again for a body that has
        // not reached its end.
        const deadline = Date.now() + 30_000;
        for (;;) {
          if (end) {
            xdo("mousemove", "--sync", String(Math.round(wx + body.x + body.width / 2)), String(Math.round(wy + dy + body.y + body.height / 2)));
            for (let i = 0; i < 30; i++) xdo("click", "5");
            await sleep(300);
          }
          execFileSync("import", ["-window", "root", full]);
          execFileSync("convert", [full, "-crop", `${Math.round(box.width + 12)}x${Math.round(body.height)}+${sx}+${sy}`, "+repage", strip]);
          let out = "";
          try {
            out = execFileSync("compare", ["-metric", "RMSE", "-dissimilarity-threshold", "1", "-subimage-search", strip, tpl, "null:"], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
          } catch (e) {
            // compare exits 1 when the images differ at all, which they do across engines.
            out = String(e.stderr ?? "") + String(e.stdout ?? "");
          }
          const m = /\(([\d.]+)\) @ (\d+),(\d+)/.exec(out);
          assert.ok(m, `${testid} was looked for on the screen: ${out}`);
          if (Number(m[1]) < 0.2) {
            return { x: sx + Number(m[2]) + Math.round(box.width / 2), y: sy + Number(m[3]) + Math.round(box.height / 2) };
          }
          assert.ok(Date.now() < deadline, `${testid} is on the screen (best match ${m[1]} at ${m[2]},${m[3]})`);
          await sleep(500);
        }
      };
      // Presses a wizard button in both; with appFirst, the application's press is followed first.
      // What the application's press starts (its Ollama on 11434, a model pulled into it) is on
      // the same machine the twin's page polls, so by the time the twin's turn comes its page may
      // already show the outcome and have dropped the button. The twin then presses only if the
      // button is still there, looked up and clicked in one task of its page so no render falls
      // between; the caller checks that the twin shows the outcome either way. Says whether the
      // twin pressed.
      const press = async (testid, { appFirst = null, end = false } = {}) => {
        const at = await findOnScreen(testid, { end });
        await pointAt(app, at.x, at.y);
        let twinPressed = true;
        if (appFirst) {
          xdo("click", "1");
          await appFirst();
          twinPressed = await twin.evaluate((id) => {
            const button = document.querySelector(`button[data-testid="${id}"]`);
            button?.click();
            return Boolean(button);
          }, testid);
          if (!twinPressed) t.diagnostic(`${testid}: the twin already showed the application's outcome, so it was not pressed there`);
        } else {
          await twin.getByTestId(testid).click();
          xdo("click", "1");
        }
        await sleep(400);
        return twinPressed;
      };
      const traced = (cmd) => app.lines.filter((j) => j.trace === "invoke" && j.cmd === cmd);
      const nth = async (cmd, n, what, ms) => {
        await app.waitFor(() => traced(cmd).length >= n, what ?? `${cmd} #${n}`, ms);
        return traced(cmd)[n - 1];
      };
      const untilTraced = (cmd, pred, what, ms) => app.waitFor((j) => j.trace === "invoke" && j.cmd === cmd && j.ok && pred(j.result), what, ms);
      const twinState = (testid) => twin.evaluate((x) => document.querySelector(`[data-testid="${x}"]`)?.getAttribute("data-state") ?? null, testid);
      const until = async (check, what, ms = 60_000) => {
        const deadline = performance.now() + ms;
        while (performance.now() < deadline) {
          if (await check()) return;
          await sleep(200);
        }
        throw new Error(`timed out waiting for ${what}`);
      };

      await twin.getByTestId("screen-providers").waitFor(WAIT);
      await sleep(500);
      await click("providers-add");
      await click("wz-task-chat");
      await click("wz-host-local");
      await click("wz-preset-ollama");
      await untilTraced("wizard_runtime", (r) => r.installed === false, "Ollama reported as not installed");
      await until(async () => (await twinState("wz-runtime-status")) === "unavailable", "the twin's runtime box");
      await sleep(500);
      shot("06-local");

      // Half-way through a slow download, Cancel leaves nothing installed.
      release.state.slow = true;
      await press("wz-install-review");
      const plan = await nth("wizard_plan", 1, "the install plan");
      assert.equal(plan.ok, true, JSON.stringify(plan));
      await twin.getByTestId("wz-install-plan").waitFor({ timeout: 60_000 });
      await sleep(500);
      shot("07-plan");
      await press("wz-install-approve");
      const install = await nth("wizard_install", 1, "the install's start");
      assert.equal(install.ok, true, JSON.stringify(install));
      await untilTraced("wizard_job_status", (r) => r.done_bytes > 0 && r.done_bytes < r.total_bytes, "download progress");
      await until(async () => /\((?!0%)\d+%\)/.test((await twin.getByTestId("wz-install-job").innerText()) ?? ""), "the twin's progress line");
      await sleep(300);
      shot("08-install-progress");
      await press("wz-install-job-cancel");
      const cancelled = await nth("wizard_job_cancel", 1, "the cancel");
      assert.equal(cancelled.ok, true, JSON.stringify(cancelled));
      await twin.getByTestId("wz-install-result").waitFor({ timeout: 60_000 });
      assert.equal((await twin.getByTestId("wz-install-result").innerText()).trim(), "Cancelled. Nothing was installed.");
      await untilTraced("wizard_job_status", (r) => r.state === "cancelled", "the cancelled job");
      await sleep(3000);
      assert.equal(traced("wizard_runtime").at(-1).result.installed, false, "a cancelled install leaves Ollama uninstalled");
      shot("09-install-cancelled");

      // The whole install; the application's own Ollama is started before the twin's (which then
      // finds the port taken and uses the running one). The twin's page sees that Ollama running
      // on its next runtime check and drops its Start button: if that came first, the twin has
      // nothing to press and must show the running Ollama all the same.
      release.state.slow = false;
      await press("wz-install-approve");
      assert.equal((await nth("wizard_install", 2, "the second install")).ok, true);
      await untilTraced("wizard_runtime", (r) => r.installed === true, "Ollama installed", 120_000);
      await twin.getByTestId("wz-start-ollama").waitFor({ timeout: 120_000 });
      await sleep(500);
      await press("wz-start-ollama", {
        appFirst: async () => {
          const started = await nth("wizard_start_ollama", 1, "the start");
          assert.equal(started.ok, true, JSON.stringify(started));
          await until(async () => !(await portFree(11434)), "the application's Ollama listening");
        },
      });
      await untilTraced("wizard_runtime", (r) => r.running === true, "Ollama running", 60_000);
      await until(async () => ["no_model", "running"].includes(await twinState("wz-runtime-status")), "the twin's running Ollama");
      await twin.getByTestId("wz-start-ollama").waitFor({ state: "detached", ...WAIT });
      await twin.getByTestId("wz-hardware").waitFor(WAIT);
      await sleep(800);
      shot("10-running");

      // A recommended model, downloaded with its progress line, lands in the application's Ollama.
      // The last one, which both bodies show when scrolled to their end. Both pages pull into that
      // one Ollama and each drops its Download button once its runtime check lists the model, so
      // the application presses first (its press is the one judged) and the twin follows if its
      // button is still there; otherwise it offers the model for use, which is waited for below.
      const download = twin.locator('[data-testid^="wz-rec-"] button[data-testid^="wz-dl-"]').last();
      await download.waitFor(WAIT);
      const dl = await download.getAttribute("data-testid");
      const tag = dl.slice("wz-dl-".length);
      writeFileSync(pullHold, "");
      await press(dl, {
        end: true,
        appFirst: async () => {
          const pull = await nth("wizard_download_model", 1, "the model download");
          assert.equal(pull.ok, true, JSON.stringify(pull));
        },
      });
      await untilTraced("wizard_job_status", (r) => r.done_bytes > 0 && r.done_bytes < r.total_bytes, "the model's progress");
      shot("11-model-download");
      unlinkSync(pullHold);
      await twin.getByTestId(`wz-use-${tag}`).waitFor({ timeout: 60_000 });
      await untilTraced("wizard_runtime", (r) => (r.models ?? []).some((m) => m.id === tag), "the model in the application's Ollama", 60_000);
      await sleep(1500);
      shot("12-model-ready");
      await click("wz-next");
      await click("wz-run-test");
      const localTest = await nth("wizard_test", 3, "the local test", 120_000);
      assert.equal(localTest.ok, true, JSON.stringify(localTest));
      assert.equal(localTest.result.ok, true, JSON.stringify(localTest.result));
      await twin.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, { timeout: 60_000 });
      await sleep(800);
      shot("13-local-tested");
      await click("wz-next");
      await click("wz-finish");
      const localSaved = await nth("wizard_save", 2, "the local save");
      assert.equal(localSaved.ok, true, JSON.stringify(localSaved));
      assert.equal(localSaved.result.active_chat, "ollama-local");
      assert.equal(localSaved.result.profiles.find((p) => p.id === "ollama-local").model, tag);
      await sleep(1000);
      shot("14-local-saved");
      await context.close();
    } finally {
      await fetch("http://127.0.0.1:11434/__quit", { method: "POST" }).catch(() => {});
      await app.stop();
      await host.stop();
      rmSync(appRuntimes, { recursive: true, force: true });
      for (const f of ["find-template.png", "find-screen.png", "find-strip.png", "probe.png"]) rmSync(join(artifacts, f), { force: true });
      rmSync(twinRuntimes, { recursive: true, force: true });
    }
  });
});
