// The live bar while Velquin's own speech server goes down, in headless Chromium against the test
// host's command layer: the project's stand-in server program runs as whisper-server from a
// private runtimes folder, started and watched by the real local-servers commands; the live
// session itself is scripted (no sound), so only the page, the servers' status and their commands
// are real. The server is killed with its restarts failing, restarted from the live bar, and the
// way to Providers is taken from the More menu; an End waits for the last lines with a Skip.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { WAIT, hostMissing, hostPath, openPanel, startHost, suiteBrowser, until } from "./testhost.mjs";
import { goLive, ipcOk, livePoll } from "./scripted-live.mjs";

/** The stand-in server program the C++ tests use, built beside the test host. */
const standIn = resolve(dirname(hostPath), "../../libs/provider-setup/vq_fake_runtime_server");
const missing = hostMissing("the speech server browser tests") || (existsSync(standIn) ? false : `no stand-in server at ${standIn}`);
const LONG = { timeout: 60_000 };

/** A port on 127.0.0.1 that nothing listens on right now. */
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

/** Whether a process runs (and is not a zombie). */
function running(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

describe("the live bar and Velquin's own speech server", { skip: missing }, () => {
  const browser = suiteBrowser();

  it("says the server stopped, offers its restart once it cannot start again, restarts it, and leads to Providers", async () => {
    const root = mkdtempSync(join(tmpdir(), "vq-speech-server-"));
    const runtimes = join(root, "runtimes");
    mkdirSync(join(runtimes, "whisper/bin"), { recursive: true });
    mkdirSync(join(runtimes, "whisper/models"), { recursive: true });
    symlinkSync(standIn, join(runtimes, "whisper/bin/whisper-server"));
    const record = join(root, "server.rec");
    const model = join(runtimes, "whisper/models/ggml-base.en.bin");
    // The stand-in behaves as its "model" file says; it notes its process id in the record.
    const behave = (extra = "") => writeFileSync(model, `${extra}\nrecord=${record}\n`);
    const serverPid = () => {
      try {
        return Number(/pid=(\d+)/.exec(readFileSync(record, "utf8"))?.[1] ?? 0);
      } catch {
        return 0;
      }
    };
    behave();
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    const host = await startHost({ CVL_RUNTIMES_DIR: runtimes, CVL_VENDOR: join(root, "no-vendor") });
    try {
      assert.equal((await host.ipc("providers_upsert", { profile: { id: "speech", name: "whisper.cpp", protocol: "whisper-cpp", base_url: url, model: "ggml-base.en.bin", language: "en", uses_api_key: false, runtime: "whisper-cpp" } })).err, undefined);
      assert.equal((await host.ipc("providers_set_active", { id: "speech" })).err, undefined);
      assert.equal((await host.ipc("servers_start_runtime", { runtime: "whisper-cpp", url, model: "ggml-base.en.bin", language: "en" })).err, undefined);
      await until(async () => (await host.ipc("servers_status")).ok.whisper.state === "ready", "Velquin's own speech server ready");
      const first = serverPid();
      assert.ok(first > 0);

      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
      // A scripted session whose health the test sets; the servers' commands are the real ones.
      const live = { running: false, health: { health: "ok", health_message: "" } };
      await page.route("**/__ipc/live_start", (r) => {
        live.running = true;
        return r.fulfill(ipcOk({ stt: "whisper.cpp [speech]", system_device: "Speakers", mic_device: "Headset" }));
      });
      await page.route("**/__ipc/live_stop", (r) => {
        live.running = false;
        return r.fulfill(ipcOk(null));
      });
      await page.route("**/__ipc/live_poll", (r) => r.fulfill(ipcOk(livePoll(live.running, live.health))));
      await goLive(page);
      const strip = page.getByTestId("transcript-text");
      assert.equal(await strip.innerText(), "Listening…");

      // Killed, and every start again fails: told while it tries, then why it is down, with the
      // way to start it again.
      behave("exit-after-ms=0");
      process.kill(first, "SIGKILL");
      live.health = { health: "failed", health_message: "the speech service is not answering, so nothing is being transcribed." };
      // The session's own word (not answering, with the restart) may come first: the server's
      // status, the more exact word, takes its place once the supervisor has given up starting it.
      const downText = /^Velquin's speech server is not running: the server exited while starting \(exit code 1\); see its log: /;
      await until(async () => downText.test(await strip.innerText()), "the notice that the server is not running", 120_000);
      await page.getByTestId("notice-restart").waitFor(LONG);
      const down = await strip.innerText();
      assert.match(down, downText);
      assert.ok(down.endsWith("whisper-server.log"), "the notice is shown whole, up to its end");
      assert.equal(await page.getByTestId("notice-providers").count(), 1);
      // Read whole: on more than one line inside the bar, nothing cut.
      const box = await strip.boundingBox();
      const lineHeight = parseFloat(await strip.evaluate((e) => getComputedStyle(e).lineHeight));
      assert.ok(box.height > 1.5 * lineHeight, `the notice wraps (${box.height} px high)`);
      assert.equal(await strip.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), true, "nothing of it is cut off");

      // The user's restart, once the program works again.
      behave();
      await page.getByTestId("notice-restart").click();
      await until(async () => (await host.ipc("servers_status")).ok.whisper.state === "ready", "started again");
      assert.notEqual(serverPid(), first);
      assert.ok(running(serverPid()));
      live.health = { health: "ok", health_message: "" };
      await page.waitForFunction(() => document.querySelector('[data-testid="transcript-text"]')?.textContent === "Listening…", null, LONG);
      assert.equal(await page.getByTestId("notice-restart").count(), 0);

      // The way to Providers from the More menu while the session runs.
      await page.getByTestId("live-more").click();
      await page.getByTestId("menu-providers").click();
      await page.locator('[data-testid="panel"][data-screen="providers"]').waitFor(WAIT);
      assert.equal(live.running, true, "the session keeps running");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });

  it("End says the last lines are being transcribed until they are in, and Skip ends the wait", async () => {
    const host = await startHost();
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
      const live = { running: false, stopping: false, skipped: 0 };
      await page.route("**/__ipc/live_start", (r) => {
        live.running = true;
        return r.fulfill(ipcOk({ stt: "scripted", system_device: "Speakers", mic_device: "Headset" }));
      });
      await page.route("**/__ipc/live_stop", (r) => {
        if (JSON.parse(r.request().postData() || "{}").skip === true) {
          live.skipped++;
          live.stopping = false;
        } else {
          live.running = false;
          live.stopping = true;
        }
        return r.fulfill(ipcOk(null));
      });
      const pending = { pending_ms: { system: 7200, mic: 0 } };
      await page.route("**/__ipc/live_poll", (r) => r.fulfill(ipcOk(livePoll(live.running, live.running ? {} : { stopping: live.stopping, ...pending }))));
      await goLive(page);
      await page.getByTestId("end").click();
      await page.getByTestId("end-session").click();
      await page.getByTestId("end-skip").waitFor(WAIT);
      assert.equal(await page.getByTestId("transcript-text").innerText(), "Ending the session: transcribing the last lines (7 s of speech)…");
      assert.equal(await page.getByTestId("end").isDisabled(), true);
      await page.getByTestId("end-skip").click();
      await page.getByTestId("session-list").waitFor(WAIT);
      assert.equal(live.skipped, 1);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
