// Browser test of the start, connect and live screens against the real command layer: headless
// Chromium (Debian's) drives the page that velquin-testhost serves with the application's commands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const hostPath = process.env.VQ_TESTHOST || resolve(uiDir, "../build/debug/apps/desktop/velquin-testhost");
const WAIT = { timeout: 10_000 };
const missing = !existsSync(hostPath);
if (missing) console.log(`# skipping the live browser tests: no test host at ${hostPath} (build velquin-testhost or set VQ_TESTHOST)`);

async function startHost() {
  const data = mkdtempSync(join(tmpdir(), "vq-ui-live-e2e-"));
  writeFileSync(join(data, ".cvl-data-test-root"), "");
  const child = spawn(hostPath, [], {
    env: { ...process.env, CVL_DATA_DIR: data, XDG_DATA_HOME: join(data, "xdg"), XDG_CONFIG_HOME: join(data, "cfg") },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((ok, fail) => {
    const t = setTimeout(() => fail(new Error("the test host printed no address within 20 s")), 20_000);
    createInterface({ input: child.stdout }).once("line", (l) => {
      clearTimeout(t);
      ok(l);
    });
    child.once("exit", (code) => fail(new Error(`the test host exited with ${code}`)));
  });
  const hello = JSON.parse(line);
  return {
    url: hello.url,
    async ipc(cmd, args = {}) {
      const r = await fetch(new URL(`/__ipc/${cmd}`, hello.url), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velquin-Token": hello.token },
        body: JSON.stringify(args),
      });
      return r.json();
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => {
          const t = setTimeout(() => (child.kill("SIGKILL"), r()), 5000);
          child.once("exit", () => (clearTimeout(t), r()));
        });
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
}

describe("live screens", { skip: missing }, () => {
  let browser;
  before(async () => {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      timeout: 30_000,
    });
  });
  after(async () => {
    await browser?.close();
  });

  it("a new session leads through start and connect; Connect either goes live or shows the native refusal as it stands", async (t) => {
    const host = await startHost();
    try {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(host.url);
      await page.getByTestId("panel").waitFor(WAIT);
      await page.getByTestId("create-session").click();
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("screen-start").waitFor(WAIT);
      await page.getByTestId("start-session").click();
      await page.getByTestId("screen-connect").waitFor(WAIT);

      // The microphone choice is the stored page setting.
      const mic = page.getByTestId("mic-choice");
      assert.match(await mic.innerText(), /On: your microphone is opened too/);
      await page.getByTestId("use-mic").getByRole("switch").click();
      assert.match(await mic.innerText(), /Off: only system audio/);
      assert.equal(await page.evaluate(() => localStorage.getItem("cvl.useMic.v1")), "false");

      await page.getByTestId("connect").click();
      await page.locator('[data-testid="connect-error"], [data-testid="live-bar"]').first().waitFor(WAIT);
      if ((await page.getByTestId("connect-error").count()) > 0) {
        const shown = await page.getByTestId("connect-error").innerText();
        const direct = await host.ipc("live_start", { language: "English", outputId: null, inputId: null, useMic: false });
        assert.equal(shown, direct.err);
        t.diagnostic(`connect refused: ${shown}`);
        assert.equal((await page.getByTestId("connect").innerText()).trim(), "Connect");
      } else {
        t.diagnostic("connected");
        const strip = page.getByTestId("transcript-text");
        assert.ok((await strip.innerText()).length > 0);
        assert.equal(await page.getByTestId("source-mic").count(), 0, "no microphone toggle without the microphone");
        // Muting reaches the native session, and the toggle still shows it after leaving and returning.
        const system = page.getByTestId("source-system");
        await system.click();
        const until = Date.now() + 5000;
        while (Date.now() < until && !(await host.ipc("live_poll")).ok.system_muted) await new Promise((r) => setTimeout(r, 100));
        assert.equal((await host.ipc("live_poll")).ok.system_muted, true);
        await page.getByTestId("end").click();
        await page.getByTestId("leave-now").click();
        await page.getByTestId("session-list").waitFor(WAIT);
        assert.equal((await host.ipc("live_poll")).ok.running, true, "leaving keeps the session running");
        await page.locator('[data-testid^="session-"][data-state="live"]').first().click();
        await page.getByTestId("live-bar").waitFor(WAIT);
        await page.waitForFunction(() => document.querySelector('[data-testid="source-system"]')?.getAttribute("aria-pressed") === "false", null, WAIT);
        await page.getByTestId("end").click();
        await page.getByTestId("end-session").click();
        await page.getByTestId("session-list").waitFor(WAIT);
        const deadline = Date.now() + 5000;
        while (Date.now() < deadline && (await host.ipc("live_poll")).ok.running) await new Promise((r) => setTimeout(r, 100));
        assert.equal((await host.ipc("live_poll")).ok.running, false);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
