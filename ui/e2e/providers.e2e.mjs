// Browser tests of the provider screens against the real command layer: headless Chromium
// (Debian's) drives the page that velquin-testhost serves, and the profiles it makes point at a
// loopback server speaking the OpenAI chat protocol that accepts exactly one key. Screenshots go
// to test-artifacts/ui/providers-host (not kept in git).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, dataState, hostMissing, newPage, openCustomChatForm, snapThemes, startHost, suiteBrowser, uiDir, until } from "./testhost.mjs";
import { GOOD_KEY, HEARD, portFree, startChatServer, startReleaseServer, startSpeechServer, unknownCommands } from "./loopback.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/providers-host");
const LONG = { timeout: 60_000 };

const missing = hostMissing("the provider browser tests");

describe("provider screens against the command layer", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });
  let chat;
  let speech;
  before(async () => {
    chat = await startChatServer();
    speech = await startSpeechServer();
  });
  after(async () => {
    await chat?.close();
    await speech?.close();
  });

  it("a custom profile through the form: a rejected key, the right one, the card's tests and the active choice", async (t) => {
    const host = await startHost();
    try {
      const absent = await unknownCommands(host, ["providers_list", "providers_upsert", "providers_set_key", "providers_test", "providers_health", "providers_set_active"]);
      if (absent.length > 0) {
        t.skip(`the test host does not have ${absent.join(", ")} yet`);
        return;
      }
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 760 } });
      const id = (x) => page.getByTestId(x);
      const snap = (name) => snapThemes(page, join(artifacts, `form-${name}`));
      const cardText = (r) => (r.ok ? r.message + (r.sample ? ` (\u201c${r.sample}\u201d)` : "") : r.hint ? `${r.message} ${r.hint}` : r.message);

      await page.goto(host.url);
      // The way to the form for every option goes through the wizard's provider step.
      await openCustomChatForm(page);
      await id("pf-name").fill("Loopback chat");
      await id("pf-url").fill(chat.url);
      await id("pf-model").fill("loop-small");
      await id("pf-needs-key").check();
      await id("pf-key").fill("sk-loopback-wrong");
      await snap("01-form");
      await id("pf-save").click();
      await id("provider-loopback-chat").waitFor(LONG);
      assert.match(await id("keystate-loopback-chat").innerText(), /API key stored/);

      await id("test-loopback-chat").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="result-loopback-chat"]')?.className.includes("text-danger"), null, LONG);
      const refused = (await host.ipc("providers_test", { id: "loopback-chat" })).ok;
      assert.equal(refused.ok, false);
      assert.equal((await id("result-loopback-chat").innerText()).trim(), cardText(refused));
      await page.waitForFunction(() => document.querySelector('[data-testid="health-loopback-chat"]')?.getAttribute("data-state") === "failed", null, LONG);
      await snap("02-rejected");

      await id("edit-loopback-chat").click();
      assert.equal(await id("pf-key").getAttribute("placeholder"), "Stored \u00b7 leave blank to keep it");
      await id("pf-key").fill(GOOD_KEY);
      await id("pf-save").click();
      await id("test-loopback-chat").click(LONG);
      await page.waitForFunction(() => document.querySelector('[data-testid="result-loopback-chat"]')?.className.includes("text-green-700"), null, LONG);
      const passed = (await host.ipc("providers_test", { id: "loopback-chat" })).ok;
      assert.equal(passed.ok, true);
      assert.equal((await id("result-loopback-chat").innerText()).trim(), cardText(passed));
      await page.waitForFunction(() => document.querySelector('[data-testid="health-loopback-chat"]')?.getAttribute("data-state") === "tested", null, LONG);

      const view = (await host.ipc("providers_list")).ok;
      if (view.active_chat !== "loopback-chat") {
        await id("use-loopback-chat").click();
        await page.waitForFunction(() => document.querySelector('[data-testid="provider-loopback-chat"]')?.textContent.includes("Active"), null, LONG);
      }
      assert.equal((await host.ipc("providers_list")).ok.active_chat, "loopback-chat");
      assert.ok(!(await page.content()).includes(GOOD_KEY));
      await snap("03-tested-active");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  for (const theme of ["light", "dark"]) {
    it(`a cloud profile from a preset: a rejected key, then the right one, tested and active (${theme})`, async (t) => {
      const host = await startHost({ CVL_NO_AUTOSTART: "1" });
      try {
        const absent = await unknownCommands(host, ["providers_list", "wizard_presets", "wizard_test", "wizard_save", "providers_test", "servers_status"]);
        if (absent.length > 0) {
          t.skip(`the test host does not have ${absent.join(", ")} yet`);
          return;
        }
        const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 760 } }, (c) =>
          c.addInitScript((th) => localStorage.setItem("cvl.theme", JSON.stringify(th)), theme),
        );
        const id = (x) => page.getByTestId(x);
        const snap = (name) => page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });

        await page.goto(host.url);
        await id("providers-pill").click(WAIT);
        await id("screen-providers").waitFor(WAIT);
        await snap("01-providers-start");
        await id("providers-add").click();
        await id("wz-task-chat").click();
        await id("wz-host-cloud").click();
        await id("wz-preset-openai").click(WAIT);
        await id("wz-key").fill("sk-loopback-wrong");
        await id("wz-advanced").click();
        await id("wz-url").fill(chat.url);
        await id("wz-model-find").click();
        // The provider refuses the wrong key while listing models; the page offers typing instead.
        await id("wz-model-discover-error").waitFor(LONG);
        await id("wz-model-text").fill("loop-small");
        await id("wz-next").click();
        await id("wz-run-test").click();
        await id("wz-test-result").waitFor(LONG);
        assert.equal(await id("wz-test-result").getAttribute("data-state"), "failed");
        const failed = await id("wz-test-result").innerText();
        assert.equal(
          failed.trim(),
          "The test did not pass.\nThe provider rejected the API key.\nCheck the key was copied completely and that it belongs to this provider, then replace it.",
        );
        await snap("02-wizard-test-rejected");
        assert.equal((await id("wz-skip").innerText()).trim(), "Save anyway");

        await id("wz-back").click();
        await id("wz-key").fill(GOOD_KEY);
        await id("wz-model-find").click();
        await id("wz-model-select").waitFor(LONG);
        await id("wz-model-select").selectOption("loop-large");
        await id("wz-next").click();
        await id("wz-run-test").click();
        await page.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, LONG);
        const passed = await id("wz-test-result").innerText();
        assert.match(passed.trim(), /^It works\.\nThe model answered a real test question\.\nIt said: \u201cOK\u201d \(\d+\.\d s\)$/);
        await snap("03-wizard-test-passed");
        await id("wz-next").click();
        assert.match(await id("wz-summary").innerText(), /Tested successfully\./);
        await id("wz-finish").click();

        // Back on the list: the saved profile is active with its key stored, and the key never
        // reached the page's text or the settings file.
        const card = id("provider-openai-chat");
        await card.waitFor(LONG);
        assert.match(await card.innerText(), /Active/);
        assert.match(await id("keystate-openai-chat").innerText(), /API key stored/);
        await page.waitForFunction(() => document.querySelector('[data-testid="health-openai-chat"]')?.getAttribute("data-state") === "tested", null, LONG);
        const view = (await host.ipc("providers_list")).ok;
        assert.equal(view.active_chat, "openai-chat");
        assert.equal(view.profiles.find((p) => p.id === "openai-chat").base_url, chat.url);
        assert.ok(!(await page.content()).includes(GOOD_KEY));
        assert.ok(chat.seen.some((s) => s.auth === `Bearer ${GOOD_KEY}` && s.url.endsWith("/chat/completions")));

        // The card's own test shows the native result in the card's words.
        await id("test-openai-chat").click();
        await id("result-openai-chat").waitFor(LONG);
        const direct = (await host.ipc("providers_test", { id: "openai-chat" })).ok;
        let expected = direct.message;
        if (direct.sample) expected += ` (\u201c${direct.sample}\u201d)`;
        assert.equal((await id("result-openai-chat").innerText()).trim(), expected);
        await snap("04-providers-tested");

        // Another key: the card's test fails with the message and its hint.
        await id("edit-openai-chat").click();
        await id("pf-key").fill("sk-loopback-revoked");
        await id("pf-save").click();
        await id("provider-openai-chat").waitFor(LONG);
        await id("test-openai-chat").click();
        await page.waitForFunction(() => document.querySelector('[data-testid="result-openai-chat"]')?.className.includes("text-danger"), null, LONG);
        const refused = (await host.ipc("providers_test", { id: "openai-chat" })).ok;
        assert.equal(refused.ok, false);
        assert.equal((await id("result-openai-chat").innerText()).trim(), refused.hint ? `${refused.message} ${refused.hint}` : refused.message);
        await page.waitForFunction(() => document.querySelector('[data-testid="health-openai-chat"]')?.getAttribute("data-state") === "failed", null, LONG);
        await snap("05-providers-key-rejected");

        assert.deepEqual(errors, []);
        await context.close();
      } finally {
        await host.stop();
      }
    });
  }
  // Whether the element is drawn inside the window and inside every scrolling box around it.
  const inView = (locator) =>
    locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
      for (let p = el.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (!/(auto|scroll|hidden)/.test(cs.overflowY)) continue;
        const b = p.getBoundingClientRect();
        if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) return false;
      }
      return true;
    });

  it("a provider edit that fails changes nothing in settings.toml and says why in view at 800x600", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const settings = join(host.data, "cfg", "Corvalent", "settings.toml");
      // A saved settings file to compare against, as any earlier change leaves one.
      assert.equal((await host.ipc("providers_set_auto_start", { on: true })).err, undefined);
      const before = readFileSync(settings);
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 800, height: 600 } });
      const id = (x) => page.getByTestId(x);
      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      await id("edit-openai-chat").click(WAIT);
      await id("pf-name").waitFor(WAIT);

      // Refused where they are typed, before anything is sent: an address with spaces, and a
      // key longer than the key store keeps (10,000 characters).
      await id("pf-url").fill("https://api.openai.com/ v1");
      assert.equal(await id("pf-url-error").innerText(), "The address cannot contain spaces or other blank characters. Check it for a stray space.");
      assert.ok(await inView(id("pf-url-error")), "the address's problem is in view");
      assert.equal(await id("pf-save").isDisabled(), true);
      await id("pf-url").fill("https://llm.example.net/v1");
      await id("pf-key").fill("k".repeat(10_000));
      assert.match(await id("pf-key-error").innerText(), /^This is longer than any API key \(10,000 characters/);
      assert.ok(await inView(id("pf-key-error")), "the key's problem is in view");
      assert.equal(await id("pf-save").isDisabled(), true);

      // A key the key store refuses at the save (here its answer is scripted, as the store's
      // failures cannot be provoked at will): the profile saved first is put back as it was.
      await page.route("**/__ipc/providers_set_key", (r) =>
        r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "key store: Couldn't access platform storage: the keyring is locked" }) }),
      );
      await id("pf-key").fill("sk-valid-looking-key");
      await id("pf-save").click();
      await id("pf-error").waitFor(WAIT);
      assert.equal(
        await id("pf-error").innerText(),
        "Nothing was saved: the API key could not be stored. key store: Couldn't access platform storage: the keyring is locked",
      );
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid="pf-error"]');
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight;
      }, null, WAIT);
      assert.ok(await inView(id("pf-error")), "the save's error is scrolled into view");
      assert.ok(readFileSync(settings).equals(before), `settings.toml changed:\n${readFileSync(settings, "utf8")}`);
      const view = (await host.ipc("providers_list")).ok;
      assert.equal(view.profiles.find((p) => p.id === "openai-chat").base_url, "https://api.openai.com/v1");
      assert.equal(await id("pf-key").inputValue(), "sk-valid-looking-key", "the typed key stays for another try");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("a first visit on a fresh computer: the local servers that are not set up yet are no red failures", async () => {
    // The default profiles point at local servers that are not installed here.
    const host = await startHost();
    try {
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 800, height: 600 } });
      const id = (x) => page.getByTestId(x);
      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      // Both servers' starts have come to their end (what the native side reports as failed).
      await page.waitForFunction(
        () => ["whisper", "llama"].every((s) => document.querySelector(`[data-testid="servers-status-${s}"]`)?.getAttribute("data-state") === "failed"),
        null,
        LONG,
      );
      for (const line of ["servers-status-whisper", "servers-status-llama"]) {
        const text = await id(line).innerText();
        assert.match(text, /not set up yet/, text);
        assert.doesNotMatch(text, /failed|Set it up in Providers/, text);
        assert.equal(await id(line).locator(".bg-danger").count(), 0, `${line} has a red dot`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("an address that does not parse cannot be saved from the wizard, and the server is not blamed for it", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const settings = join(host.data, "cfg", "Corvalent", "settings.toml");
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 800, height: 600 } });
      const id = (x) => page.getByTestId(x);
      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      await id("providers-add").click();
      await id("wz-task-chat").click();
      await id("wz-host-local").click();
      await id("wz-preset-custom-local-chat").click(WAIT);
      await id("wz-runtime-status").waitFor(WAIT);
      await page.waitForFunction(() => !/Checking/.test(document.querySelector('[data-testid="wz-runtime-status"]')?.textContent ?? "Checking"), null, LONG);
      assert.doesNotMatch(await id("wz-runtime-status").innerText(), /custom custom/);
      await id("wz-advanced").click();
      await id("wz-url").fill("http://exa mple.com/ v1");
      await id("wz-model-text").fill("my-model");
      assert.equal(await id("wz-url-error").innerText(), "The address cannot contain spaces or other blank characters. Check it for a stray space.");
      assert.ok(await inView(id("wz-url-error")), "the address's problem is in view");
      assert.equal(await id("wz-next").isDisabled(), true, "no way on to the test and Save anyway");
      await id("wz-url").fill("http://127.0.0.1:9/v1");
      assert.equal(await id("wz-url-error").count(), 0);
      assert.equal(await id("wz-next").isDisabled(), false);
      assert.equal(existsSync(settings), false, "nothing was saved");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("a cloud transcription profile from a preset: a rejected key, then the right one, heard, tested and active", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 760 } });
      const id = (x) => page.getByTestId(x);
      const snap = (name) => snapThemes(page, join(artifacts, `speech-${name}`));

      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      await id("screen-providers").waitFor(WAIT);
      await id("providers-add").click();
      await id("wz-task-transcription").click();
      await id("wz-host-cloud").click();
      await id("wz-preset-openai-transcription").click(WAIT);
      await id("wz-key").fill("sk-loopback-wrong");
      await id("wz-advanced").click();
      await id("wz-url").fill(speech.url);
      await id("wz-model-find").click();
      await id("wz-model-discover-error").waitFor(LONG);
      await id("wz-model-text").fill("whisper-1");
      await snap("01-configure");
      await id("wz-next").click();
      await id("wz-run-test").click();
      await id("wz-test-result").waitFor(LONG);
      assert.equal(await id("wz-test-result").getAttribute("data-state"), "failed");
      assert.equal(
        (await id("wz-test-result").innerText()).trim(),
        "The test did not pass.\nThe provider rejected the API key.\nCheck the key and replace it.",
      );
      await snap("02-test-rejected");

      await id("wz-back").click();
      await id("wz-key").fill(GOOD_KEY);
      await id("wz-model-find").click();
      await id("wz-model-select").waitFor(LONG);
      await id("wz-model-select").selectOption("whisper-1");
      await id("wz-next").click();
      await id("wz-run-test").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, LONG);
      assert.match(
        (await id("wz-test-result").innerText()).trim(),
        new RegExp(`^It works\\.\\nThe service transcribed a real speech clip\\.\\nIt said: \u201c${HEARD.replace(/[.]/g, "\\.")}\u201d \\(\\d+\\.\\d s\\)$`),
      );
      // The clip went up as a WAV file in a multipart form, with the right key.
      assert.ok(speech.seen.some((s) => s.auth === `Bearer ${GOOD_KEY}` && s.url.endsWith("/audio/transcriptions") && s.bytes > 10_000));
      await snap("03-test-passed");
      await id("wz-next").click();
      assert.match(await id("wz-summary").innerText(), /Tested successfully\./);
      await id("wz-finish").click();

      const card = id("provider-openai-transcription");
      await card.waitFor(LONG);
      assert.match(await card.innerText(), /Active/);
      assert.match(await id("keystate-openai-transcription").innerText(), /API key stored/);
      await page.waitForFunction(() => document.querySelector('[data-testid="health-openai-transcription"]')?.getAttribute("data-state") === "tested", null, LONG);
      const view = (await host.ipc("providers_list")).ok;
      assert.equal(view.active_transcription, "openai-transcription");
      assert.equal(view.profiles.find((p) => p.id === "openai-transcription").base_url, speech.url);
      await id("test-openai-transcription").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="result-openai-transcription"]')?.className.includes("text-green-700"), null, LONG);
      assert.equal((await id("result-openai-transcription").innerText()).trim(), `The service transcribed a real speech clip. (\u201c${HEARD}\u201d)`);
      assert.ok(!(await page.content()).includes(GOOD_KEY));
      await snap("04-providers");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});

describe("the wizard's local path with Ollama", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });
  let release;
  before(async () => {
    release = await startReleaseServer();
  });
  after(async () => {
    await release?.close();
  });

  it("hardware and advice, a cancelled install that keeps the old state, the install, start, model download, test and save", async (t) => {
    // The Ollama preset's address is Ollama's own port; the stand-in program listens there.
    if (!(await portFree(11434))) {
      // A CI machine is ours alone: a taken port there is a fault, not a reason to skip.
      if (process.env.CI) throw new Error("127.0.0.1:11434 is in use on the CI machine");
      t.skip("127.0.0.1:11434 is in use on this machine");
      return;
    }
    const runtimes = mkdtempSync(join(tmpdir(), "vq-ui-runtimes-"));
    // A computer with memory to spare whatever this machine has free now: the advice (which the
    // run below downloads from) depends on it.
    const hardware = mkdtempSync(join(tmpdir(), "vq-ui-hardware-"));
    mkdirSync(join(hardware, "proc"));
    writeFileSync(join(hardware, "proc/cpuinfo"), "processor\t: 0\nmodel name\t: Test CPU\nprocessor\t: 1\nmodel name\t: Test CPU\n");
    writeFileSync(join(hardware, "proc/meminfo"), "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\n");
    // While this file exists the stand-in Ollama holds a model's pull half done.
    const pullHold = join(runtimes, "hold-pulls");
    const host = await startHost({ CVL_RELEASES_API: release.url, CVL_RUNTIMES_DIR: runtimes, VQ_TESTHOST_HARDWARE_ROOT: hardware, FAKE_OLLAMA_HOLD: pullHold });
    try {
      // Asked with no arguments, so wizard_start_ollama (which would start a program) is left out:
      // the run below uses it.
      const absent = await unknownCommands(host, ["wizard_runtime", "wizard_hardware", "wizard_plan", "wizard_install", "wizard_job_status", "wizard_download_model", "wizard_test", "wizard_save"]);
      assert.deepEqual(absent, [], "the test host lacks commands of the wizard's local path");
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 860 } });
      const id = (x) => page.getByTestId(x);
      const snap = (name) => snapThemes(page, join(artifacts, `local-${name}`));
      const state = (x) => dataState(page, x);

      // What the page sends to the install and plan commands, to hold it to the plan it was given.
      const sent = [];
      const planned = [];
      page.on("request", (r) => {
        if (r.url().includes("/__ipc/wizard_install")) sent.push(JSON.parse(r.postData() ?? "null"));
      });
      page.on("response", async (r) => {
        if (r.url().includes("/__ipc/wizard_plan")) planned.push((await r.json()).ok);
      });

      await page.goto(host.url);
      await id("providers-pill").click(WAIT);
      await id("first-run-start").click(LONG);
      await id("wz-task-chat").click();
      await id("wz-host-local").click();
      await id("wz-preset-ollama").click(WAIT);
      await until(async () => (await state("wz-runtime-status")) === "unavailable", "Ollama reported as not installed");

      // Half-way through a slow download, Cancel leaves nothing installed.
      release.state.slow = true;
      await id("wz-install-review").click();
      await id("wz-install-plan").waitFor(LONG);
      assert.match(await id("wz-install-plan").innerText(), /checked against its published checksum/);
      await snap("01-plan");
      await id("wz-install-approve").click();
      await id("wz-install-job").waitFor(LONG);
      await until(async () => /\(\d+%\)/.test(await id("wz-install-job").innerText()) && !/\(0%\)/.test(await id("wz-install-job").innerText()), "download progress");
      // The bar follows the bytes: its width is the percentage the line shows.
      const shown = Number(/\((\d+)%\)/.exec(await id("wz-install-job").innerText())[1]);
      const width = await id("wz-install-job-bar").evaluate((el) => parseFloat(el.style.width));
      assert.ok(width > 0 && Math.abs(width - shown) <= 5, `bar ${width}% for ${shown}%`);
      await snap("02-install-progress");
      await id("wz-install-job-cancel").click();
      // Said on a timeout: what the job line and the native job show instead of the cancelled note.
      await until(async () => (await id("wz-install-result").count()) > 0, "the cancelled note").catch(async (e) => {
        const line = (await id("wz-install-job").count()) > 0 ? await id("wz-install-job").innerText() : "(no job line)";
        const job = await host.ipc("wizard_job_status", { id: "job1" });
        throw new Error(`${e.message}; job line: ${JSON.stringify(line)}; native job: ${JSON.stringify(job)}`);
      });
      assert.equal((await id("wz-install-result").innerText()).trim(), "Cancelled. Nothing was installed.");
      const after = (await host.ipc("wizard_runtime", { runtime: "ollama", baseUrl: "http://127.0.0.1:11434/v1" })).ok;
      assert.equal(after.installed, false, "a cancelled install leaves Ollama uninstalled");
      await snap("03-install-cancelled");
      // The page approved the plan it was given, word for word: no address or digest of its own.
      assert.equal(planned.length, 1);
      assert.deepEqual(sent, [{ plan: planned[0] }]);
      // And the native side installs nothing but what it planned itself.
      const tampered = structuredClone(planned[0]);
      tampered.assets[0].url = "http://127.0.0.1:9/elsewhere.tgz";
      assert.equal((await host.ipc("wizard_install", { plan: tampered })).err, "This install plan was not prepared by Velquin just now; ask for a new plan.");
      const forged = structuredClone(planned[0]);
      forged.assets[0].sha256 = "0".repeat(64);
      assert.equal((await host.ipc("wizard_install", { plan: forged })).err, "This install plan was not prepared by Velquin just now; ask for a new plan.");

      // The whole install, then the start, which the runtime check follows.
      release.state.slow = false;
      await id("wz-install-approve").click();
      await until(async () => (await id("wz-start-ollama").count()) > 0, "Ollama installed", 120_000);
      await id("wz-start-ollama").click();
      await until(async () => (await state("wz-runtime-status")) === "no_model" || (await state("wz-runtime-status")) === "running", "Ollama running", 60_000);
      await id("wz-hardware").waitFor(LONG);
      assert.match(await id("wz-hardware").innerText(), /^This computer: .+ threads\), .+ memory.*Back-ends: .*cpu/);
      // A recommended model that fits this computer, downloaded with its progress line.
      const download = page.locator('[data-testid^="wz-rec-"] button[data-testid^="wz-dl-"]').first();
      await download.waitFor(LONG);
      const dl = await download.getAttribute("data-testid");
      const tag = dl.slice("wz-dl-".length);
      writeFileSync(pullHold, "");
      await download.click();
      await until(async () => (await page.getByTestId(dl).getAttribute("data-state")) === "running", "the model download line");
      await until(async () => /\(\d+%\)/.test(await page.getByTestId(dl).innerText()), "the model download's progress");
      await snap("04-model-download");
      unlinkSync(pullHold);
      await until(async () => (await id(`wz-use-${tag}`).count()) > 0, "the downloaded model", 60_000);
      assert.equal(JSON.parse(await id("wz-draft").textContent()).model, tag);
      await snap("05-ready");
      await id("wz-next").click();
      await id("wz-run-test").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, LONG);
      assert.match((await id("wz-test-result").innerText()).trim(), /^It works\.\nThe model answered a real test question\.\nIt said: \u201cOK\u201d \(\d+\.\d s\)$/);
      await snap("06-tested");
      await id("wz-next").click();
      assert.match(await id("wz-summary").innerText(), /Tested successfully\./);
      await id("wz-finish").click();
      await id("provider-ollama-local").waitFor(LONG);
      assert.match(await id("provider-ollama-local").innerText(), /Active/);
      assert.equal(await id("first-run").count(), 0);
      await snap("07-saved");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await fetch("http://127.0.0.1:11434/__quit", { method: "POST" }).catch(() => {});
      await host.stop();
      rmSync(runtimes, { recursive: true, force: true });
      rmSync(hardware, { recursive: true, force: true });
    }
  });
});
