// The local speech path as a new user takes it, in headless Chromium against the test host's
// command layer: a fresh profile, the wizard's whisper.cpp preset, "use your own whisper-server"
// (a stand-in that takes whisper-server's command line and answers its protocol with
// PocketSphinx), a speech model downloaded from a loopback model host and checked against its
// digest, the managed start, the connection test, the save, and a live session whose lines come
// from that server. Screenshots go to test-artifacts/ui/local-speech (not kept in git).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { freePort } from "./loopback.mjs";
import { WAIT, dataState, hostMissing, newPage, snapThemes, startHost, suiteBrowser, uiDir, until } from "./testhost.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/local-speech");
const stt = resolve(uiDir, "../tools/dev/stt");
const clip = resolve(uiDir, "../libs/provider-setup/assets/connection-test.wav");
const LONG = { timeout: 60_000 };
const MODEL = "ggml-base.en.bin";

const missing = hostMissing("the local speech browser test");

/** A model host on 127.0.0.1 serving one small file under the catalogue's name, with its length. */
async function startModelHost(name, bytes) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    if (req.method !== "GET" || req.url !== `/${name}`) {
      res.writeHead(404, { "Content-Length": "0" });
      return res.end();
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(bytes.length) });
    res.end(bytes);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, seen, close: () => new Promise((r) => server.close(r)) };
}

/**
 * A whisper-server stand-in: it answers --help with whisper-server's own options (Velquin checks
 * that a program is one), reads whisper-server's command line, refuses to start unless -m
 * names the model that was downloaded (by its digest), and then serves the whisper.cpp protocol
 * with the PocketSphinx recogniser on the host and port it was given.
 */
function writeStandIn(path, digest) {
  mkdirSync(resolve(path, ".."), { recursive: true });
  writeFileSync(
    path,
    `#!/bin/sh
model= host=127.0.0.1 port=
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) echo "usage: $0 [options]"; echo "  --host HOST,"; echo "  --inference-path PATH,"; exit 0 ;;
    -m) model=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    -l|-vm) shift 2 ;;
    *) shift ;;
  esac
done
if [ "$(sha256sum < "$model" | cut -d' ' -f1)" != "${digest}" ]; then
  echo "whisper-server stand-in: $model is not the downloaded model" >&2
  exit 3
fi
exec python3 '${stt}/sphinx_whisper_server.py' --host "$host" --port "$port" --jsgf '${stt}/meeting.gram'
`,
  );
  chmodSync(path, 0o755);
}

const pulse = (() => {
  try {
    execFileSync("pactl", ["info"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

describe("the wizard's local path with whisper.cpp", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });
  let dir;
  let modelHost;
  let model;
  let digest;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "vq-ui-speech-"));
    model = randomBytes(512 * 1024);
    digest = createHash("sha256").update(model).digest("hex");
    modelHost = await startModelHost(MODEL, model);
  });
  after(async () => {
    await modelHost?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("fresh profile, own whisper-server, model download, start, test, save, and live lines from it", async (t) => {
    const runtimes = join(dir, "runtimes");
    const program = join(dir, "whisper.cpp/build/bin/whisper-server");
    writeStandIn(program, digest);
    const catalogue = join(dir, "catalogue.json");
    writeFileSync(catalogue, JSON.stringify([{ file: MODEL, sha256: digest, size_bytes: model.length }]));
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    const host = await startHost({ CVL_RUNTIMES_DIR: runtimes, CVL_SPEECH_MODELS_URL: modelHost.url, VQ_TESTHOST_SPEECH_CATALOGUE: catalogue });
    const players = [];
    try {
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 900 } });
      const id = (x) => page.getByTestId(x);
      const snap = (name) => snapThemes(page, join(artifacts, name));
      const state = (x) => dataState(page, x);

      // A fresh profile: the first-run invitation leads into the wizard.
      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      await id("first-run-start").click(LONG);
      await id("wz-task-transcription").click();
      await id("wz-host-local").click();
      await id("wz-preset-whispercpp").click(WAIT);
      await id("wz-advanced").click();
      await id("wz-url").fill(url);
      await until(async () => (await state("wz-runtime-status")) === "unavailable", "whisper.cpp reported as not installed");

      // whisper.cpp has no Linux download: no install is offered, only the user's own program.
      await id("wz-whisper-program").waitFor(LONG);
      assert.equal(await id("wz-install-review").count(), 0);
      assert.match(await id("wz-install-note").innerText(), /publishes no ready-made Linux program/);
      await snap("01-no-download");
      await id("wz-whisper-path").fill(program);
      await id("wz-whisper-use").click();
      await until(async () => (await state("wz-runtime-status")) === "installed", "whisper.cpp installed, not running");

      // The recommended model comes from the model host, checked against the catalogue's digest.
      const download = id(`wz-dl-${MODEL}`);
      await download.waitFor(LONG);
      await download.click();
      await until(async () => (await id(`wz-use-${MODEL}`).count()) > 0, "the downloaded model");
      assert.deepEqual(modelHost.seen, [`/${MODEL}`]);
      assert.equal(JSON.parse(await id("wz-draft").textContent()).model, MODEL);
      await snap("02-model-downloaded");

      // The managed start: Velquin's own server, said to be Velquin's.
      await id("wz-start-managed").click();
      await until(async () => (await state("wz-runtime-status")) === "running", "whisper.cpp running", 90_000);
      await until(async () => (await id("wz-body").innerText()).includes("Velquin started this whisper.cpp server and stops it when Velquin closes."), "the own server's note");
      const body = await id("wz-body").innerText();
      assert.ok(!body.includes("will not stop it"), body);
      assert.ok(!body.includes("started elsewhere"), body);
      const servers = (await host.ipc("servers_status")).ok;
      assert.equal(servers.whisper.state, "ready", JSON.stringify(servers));
      assert.equal(servers.whisper.url, url);
      await snap("03-started");

      // The connection test transcribes the built-in clip through that server.
      await id("wz-next").click();
      await id("wz-run-test").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") !== null, null, LONG);
      const result = (await id("wz-test-result").innerText()).trim();
      assert.match(result, /^It works\.\nThe service transcribed a real speech clip\.\nIt said: \u201c.+\u201d \(\d+\.\d s\)$/, result);
      await snap("04-tested");
      await id("wz-next").click();
      assert.match(await id("wz-summary").innerText(), /Tested successfully\./);
      await id("wz-finish").click();

      // Saved and active (the save lands a moment after the click); the Providers screen calls
      // it ready, never "started elsewhere".
      let saved;
      await until(async () => {
        const view = (await host.ipc("providers_list")).ok;
        saved = view.profiles.find((p) => p.id === view.active_transcription);
        return saved?.base_url === url;
      }, "the saved speech profile");
      assert.equal(saved.base_url, url);
      assert.equal(saved.model, MODEL);
      await id(`provider-${saved.id}`).waitFor(LONG);
      await page.waitForFunction((pid) => document.querySelector(`[data-testid="health-${pid}"]`)?.getAttribute("data-state") === "tested", saved.id, LONG);
      await until(async () => (await state("servers-status-whisper")) === "ready", "the speech server's line");
      assert.ok(!(await page.content()).includes("started elsewhere"));
      assert.equal((await host.ipc("servers_status")).ok.whisper.state, "ready");
      await snap("05-saved");

      if (!pulse) {
        // A CI machine runs under the test services: no sound server there is a fault.
        if (process.env.CI) throw new Error("no PulseAudio server for the live part");
        t.diagnostic("no PulseAudio server: the live part is left out (run under tools/dev/with-services.sh)");
        assert.deepEqual(errors, []);
        await context.close();
        return;
      }

      // A live session on this profile: what plays on the speakers comes back as lines.
      await page.setViewportSize({ width: 1280, height: 900 });
      await id("providers-back").click();
      await id("create-session").click(WAIT);
      await id("wizard-next").click();
      await id("wizard-next").click();
      await id("screen-start").waitFor(WAIT);
      await id("start-session").click();
      await id("screen-connect").waitFor(WAIT);
      await until(async () => (await state("server-whisper")) === "ready", "the speech model line on the connect screen");
      assert.match(await id("server-whisper").innerText(), /Speech model: ready$/);
      if ((await id("mic-choice").innerText()).includes("On:")) await id("use-mic").getByRole("switch").click();
      await id("connect").click();
      await id("live-bar").waitFor(LONG);
      // Idle null sinks deliver nothing: keep the speakers busy with faint noise, as real ones are.
      const quiet = join(dir, "quiet.wav");
      execFileSync("sox", ["-n", "-r", "48000", "-c", "2", quiet, "synth", "120", "whitenoise", "vol", "0.002"]);
      players.push(execFile("paplay", ["--device=virt_speaker", quiet], () => {}));
      const heard = async () => {
        const poll = (await host.ipc("live_poll")).ok;
        return (poll?.lines ?? []).find((l) => l.source === "system" && l.is_final && /hello|connection test/.test(l.text));
      };
      // The grammar-bound recogniser now and then hears nothing: say it again, up to five times.
      let line = null;
      for (let attempt = 0; attempt < 5 && !line; attempt++) {
        await new Promise((ok) => execFile("paplay", ["--device=virt_speaker", clip], () => ok()));
        const deadline = performance.now() + 60_000;
        while (!(line = await heard()) && performance.now() < deadline) await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(line, `no line heard: ${JSON.stringify((await host.ipc("live_poll")).ok)}`);
      await until(async () => /hello|connection test/.test(await id("transcript-text").innerText()), "the line on the live screen");
      await snap("06-live");
      assert.equal((await host.ipc("servers_status")).ok.whisper.state, "ready");
      await host.ipc("live_stop");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      for (const p of players) p.kill();
      await host.stop();
    }
  });
});
