// Browser tests of the session detail screen, the "Your data" dialog, the settings screen and
// auto-answer, in headless Chromium against the test host's real commands and session store.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, seedStore, sessionRecord, snapThemes, startHost, suiteBrowser, testCall, uiDir } from "./testhost.mjs";
import { SIZES, overflowProblems } from "./layout.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui");
const LONG = { timeout: 60_000 };
const missing = hostMissing("the detail, data and settings browser tests");


const T = new Date(2026, 2, 5, 9, 41, 0).getTime();

const storedSession = (id, over = {}) =>
  sessionRecord(id, { title: `Acme ${id}`, description: "Platform team, second round", status: "ended", createdAt: T - 3_600_000, startedAt: T, endedAt: T + 1_500_000, ...over });

const TIMELINE = [
  { id: "system:1", at: T + 60_000, kind: "callee", text: "Tell me about a system you designed end to end." },
  { id: "mic:1", at: T + 70_000, kind: "you", text: "Sure, the billing pipeline at my last job." },
  {
    id: "ai-1",
    at: T + 65_000,
    kind: "ai",
    question: "Tell me about a system you designed end to end.",
    answer: "**Lead with the billing pipeline** and its scale.\n- Events in Kafka\n- Idempotent consumers",
    source: "answer",
  },
];

/** An OpenAI-compatible chat server on 127.0.0.1 that streams "Answer to: {last user text}". */
async function startEchoChat() {
  const questions = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method === "GET" && req.url.endsWith("/models")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ object: "list", data: [{ id: "echo", object: "model" }] }));
      }
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404);
        return res.end();
      }
      let last = "";
      try {
        const msgs = JSON.parse(body).messages ?? [];
        const user = msgs.filter((m) => m.role === "user").pop();
        last = typeof user?.content === "string" ? user.content : JSON.stringify(user?.content ?? "");
      } catch {
        last = "";
      }
      questions.push(last);
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const send = (delta, finish = null) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      send({ content: `Answer ${questions.length}.` });
      // A short pause, so that the answer is still being written when the next question arrives.
      setTimeout(() => {
        send({}, "stop");
        res.end("data: [DONE]\n\n");
      }, 600);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, questions, close: () => new Promise((r) => server.close(r)) };
}

describe("detail, data and settings screens", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });

  async function openPage(host, { viewport = { width: 1280, height: 800 }, theme = "light", zoom = 1 } = {}) {
    const opened = await openPanel(browser(), host, { viewport }, (context) =>
      context.addInitScript(
        ([th, z]) => {
          if (localStorage.getItem("cvl.theme") === null) localStorage.setItem("cvl.theme", JSON.stringify(th));
          if (localStorage.getItem("cvl.zoom") === null) localStorage.setItem("cvl.zoom", JSON.stringify(z));
        },
        [theme, zoom],
      ),
    );
    await opened.page.waitForFunction(() => document.querySelector('[data-testid="panel"]')?.getAttribute("data-store-phase") === "store", null, LONG);
    return opened;
  }

  const snap = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

  it("a finished session opens on its timeline, downloads it as text, and can be cleared and deleted from there", async () => {
    const downloads = mkdtempSync(join(tmpdir(), "vq-ui-dl-"));
    const host = await startHost({ CVL_NO_AUTOSTART: "1", CVL_DOWNLOAD_DIR: downloads });
    try {
      await seedStore(host, [storedSession("s1", { title: 'Acme: "Platform"', timeline: TIMELINE }), storedSession("s2", { title: "Empty call", type: "regular" })]);
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("view-transcript-s1").click();
      await page.getByTestId("session-detail").waitFor(WAIT);
      assert.equal(await page.getByTestId("detail-title").innerText(), 'Acme: "Platform"');
      // Sorted by time: the answer (09:42) sits between the question (09:42) and the reply (09:42).
      assert.deepEqual(
        await page.$$eval('[data-testid^="tl-"][data-kind]', (els) => els.map((e) => e.getAttribute("data-kind"))),
        ["callee", "ai", "you"],
      );
      assert.match(await page.getByTestId("tl-0").innerText(), /Interviewer · \d\d:\d\d [AP]M/);
      await snapThemes(page, join(artifacts, "detail-transcript"));

      await page.getByTestId("download").click();
      await page.getByTestId("download-result").waitFor(WAIT);
      const shown = await page.getByTestId("download-result").innerText();
      assert.match(shown, /^Saved to \//);
      const path = shown.slice("Saved to ".length);
      assert.ok(path.startsWith(downloads), path);
      assert.match(path, /velquin_Acme Platform_\d\d-\d\d-\d{4}\.txt$/);
      const text = readFileSync(path, "utf8");
      assert.match(text, /^Velquin Timeline Export\nExported: \d+\/\d+\/\d{4}, \d+:\d\d:\d\d [AP]M\n\n\[\d\d:\d\d [AP]M\] Interviewer\nTell me about a system/);
      assert.ok(text.includes("\n💬 **Question**: Tell me about a system you designed end to end.\n\n---\n\n⭐️ **Answer**: **Lead with the billing pipeline**"), text);
      assert.ok(text.endsWith("] You\nSure, the billing pipeline at my last job.\n"), text);

      // Reporting marks the answer in the saved session.
      await page.getByTestId("tl-report-1").click();
      assert.equal((await page.getByTestId("tl-report-1").innerText()).trim(), "Flagged on this computer");
      assert.equal(await page.getByTestId("tl-report-1").isDisabled(), true);
      const deadline = performance.now() + 60_000;
      let reported = false;
      while (!reported && performance.now() < deadline) {
        const list = (await host.ipc("store_list")).ok;
        reported = list.find((s) => s.id === "s1")?.timeline?.find((e) => e.id === "ai-1")?.reported === true;
        if (!reported) await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(reported, "the report reaches the store");

      await page.getByTestId("nav-details").click();
      const details = await page.getByTestId("call-details").innerText();
      assert.match(details, /Status\s+Ended/);
      assert.match(details, /Duration\s+25m 0s/);
      await snapThemes(page, join(artifacts, "detail-details"));
      await page.getByTestId("detail-close").click();
      await page.getByTestId("session-list").waitFor(WAIT);
      assert.deepEqual(errors, []);
      await context.close();

      for (const size of SIZES) {
        const opened = await openPage(host, { viewport: size.viewport, zoom: size.zoom });
        await opened.page.getByTestId("view-transcript-s1").click();
        await opened.page.getByTestId("session-detail").waitFor(WAIT);
        assert.deepEqual(await overflowProblems(opened.page, '[data-testid="panel"]'), [], `transcript at the ${size.name} size`);
        // The bar keeps its heading and every action on one line.
        const bar = await opened.page.getByTestId("detail-bar").evaluate((el) => ({
          centres: [...el.children].map((c) => Math.round(c.getBoundingClientRect().top + c.getBoundingClientRect().height / 2)),
          heading: el.querySelector("h3").scrollWidth <= el.querySelector("h3").clientWidth,
        }));
        assert.equal(new Set(bar.centres).size, 1, `the detail bar wraps at the ${size.name} size: ${bar.centres}`);
        assert.ok(bar.heading, `the detail heading is cut short at the ${size.name} size`);
        await snap(opened.page, `detail-transcript-${size.name}`);
        await opened.page.getByTestId("detail-menu").click();
        assert.deepEqual(await overflowProblems(opened.page, '[data-testid="panel"]'), [], `menu at the ${size.name} size`);
        await opened.page.getByTestId("nav-details").click();
        assert.deepEqual(await overflowProblems(opened.page, '[data-testid="panel"]'), [], `details at the ${size.name} size`);
        await snap(opened.page, `detail-details-${size.name}`);
        await opened.context.close();
      }

      // Clearing empties the saved timeline; deleting from the More menu removes the session.
      const again = await openPage(host);
      const id = (x) => again.page.getByTestId(x);
      await id("view-transcript-s1").click();
      await id("clear-transcript").click();
      await id("confirm-ok").click();
      assert.equal(await id("transcript-empty").innerText(), "Nothing has been transcribed in this session yet.");
      assert.equal(await id("download").isDisabled(), true);
      const storedTimeline = async () => (await host.ipc("store_list")).ok.find((s) => s.id === "s1")?.timeline;
      let until = performance.now() + 60_000;
      while (performance.now() < until && (await storedTimeline())?.length !== 0) await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await storedTimeline(), []);
      await id("detail-menu").click();
      await id("detail-delete").click();
      await id("confirm-ok").click();
      await id("session-list").waitFor(WAIT);
      assert.equal(await id("session-s1").count(), 0);
      until = performance.now() + 60_000;
      while (performance.now() < until && (await host.ipc("store_list")).ok.some((s) => s.id === "s1")) await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual((await host.ipc("store_list")).ok.map((s) => s.id), ["s2"]);
      assert.deepEqual(again.errors, []);
      await again.context.close();
    } finally {
      await host.stop();
      rmSync(downloads, { recursive: true, force: true });
    }
  });

  it("Your data shows the inventory, exports, imports the file into an empty store and deletes sessions", async () => {
    const downloads = mkdtempSync(join(tmpdir(), "vq-ui-dl-"));
    const first = await startHost({ CVL_NO_AUTOSTART: "1", CVL_DOWNLOAD_DIR: downloads });
    let exported;
    try {
      await seedStore(first, [storedSession("a", { timeline: TIMELINE }), storedSession("b", { title: "Standup", type: "regular" })]);
      const { page, context, errors } = await openPage(first);
      await page.getByTestId("more").click();
      await page.getByTestId("menu-your-data").click();
      const summary = page.getByTestId("data-summary-sessions");
      await page.waitForFunction(() => document.querySelector('[data-testid="data-summary-sessions"]')?.textContent?.length > 0, null, WAIT);
      assert.match(await summary.innerText(), /^2 saved sessions with 3 transcript and answer lines \(\d+(\.\d)? [KM]?B\), and 0 automatic backups, in \//);
      assert.equal(await page.getByTestId("data-delete-keys").isDisabled(), true);
      await snapThemes(page, join(artifacts, "data-dialog"));
      await page.getByTestId("data-export").click();
      await page.getByTestId("data-info").waitFor(WAIT);
      const info = await page.getByTestId("data-info").innerText();
      assert.match(info, /^Exported 2 sessions to \//);
      exported = info.slice(info.indexOf(" to ") + 4).trim();
      assert.ok(exported.startsWith(downloads) && existsSync(exported), exported);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await first.stop();
    }

    const second = await startHost({ CVL_NO_AUTOSTART: "1", CVL_DOWNLOAD_DIR: downloads });
    try {
      const { page, context, errors } = await openPage(second);
      assert.equal(await page.locator('[data-testid^="session-"][data-state]').count(), 0);
      await testCall(second, "/__test/import-file", exported);
      await page.getByTestId("more").click();
      await page.getByTestId("menu-your-data").click();
      await page.waitForFunction(() => /^0 saved sessions/.test(document.querySelector('[data-testid="data-summary-sessions"]')?.textContent ?? ""), null, WAIT);
      assert.equal(await page.getByTestId("data-delete-sessions").isDisabled(), true);
      await page.getByTestId("data-import").click();
      await page.waitForFunction(() => /^Imported/.test(document.querySelector('[data-testid="data-info"]')?.textContent ?? ""), null, LONG);
      assert.equal(await page.getByTestId("data-info").innerText(), "Imported 2 sessions (3 lines).");
      await page.waitForFunction(() => /^2 saved sessions/.test(document.querySelector('[data-testid="data-summary-sessions"]')?.textContent ?? ""), null, WAIT);
      // The list behind the dialog follows the import.
      assert.equal(await page.locator('[data-testid^="session-"][data-state]').count(), 2);

      // A deletion needs the word exactly.
      await page.getByTestId("data-delete-sessions").click();
      const confirm = page.getByTestId("data-confirm");
      assert.match(await confirm.innerText(), /This permanently deletes:[\s\S]*2 saved sessions/);
      await page.getByTestId("data-confirm-input").fill("delete");
      assert.equal(await page.getByTestId("data-confirm-delete").isDisabled(), true);
      await snapThemes(page, join(artifacts, "data-confirm"));
      await page.getByTestId("data-confirm-input").fill("DELETE");
      await page.getByTestId("data-confirm-delete").click();
      await page.waitForFunction(() => /^Sessions and transcripts: /.test(document.querySelector('[data-testid="data-info"]')?.textContent ?? ""), null, LONG);
      assert.match(await page.getByTestId("data-info").innerText(), /^Sessions and transcripts: \d+ items? deleted/);
      await page.waitForFunction(() => /^0 saved sessions/.test(document.querySelector('[data-testid="data-summary-sessions"]')?.textContent ?? ""), null, WAIT);
      assert.equal(await page.locator('[data-testid^="session-"][data-state]').count(), 0);
      assert.deepEqual((await second.ipc("store_list")).ok, []);
      await page.keyboard.press("Escape");
      await page.getByTestId("data-dialog").waitFor({ state: "detached", ...WAIT });
      assert.deepEqual(errors, []);
      await context.close();

      for (const size of SIZES) {
        const opened = await openPage(second, { viewport: size.viewport, zoom: size.zoom });
        await opened.page.getByTestId("more").click();
        await opened.page.getByTestId("menu-your-data").click();
        await opened.page.getByTestId("data-dialog").waitFor(WAIT);
        assert.deepEqual(await overflowProblems(opened.page, '[role="dialog"]'), [], `dialog at the ${size.name} size`);
        await snap(opened.page, `data-dialog-${size.name}`);
        // Its end is reachable by scrolling, and holds nothing cut off either.
        await opened.page.getByTestId("data-dialog").evaluate((el) => el.scrollTo(0, el.scrollHeight));
        assert.deepEqual(await overflowProblems(opened.page, '[role="dialog"]'), [], `dialog's end at the ${size.name} size`);
        await snap(opened.page, `data-dialog-end-${size.name}`);
        await opened.context.close();
      }
    } finally {
      await second.stop();
      rmSync(downloads, { recursive: true, force: true });
    }
  });

  it("Your data names every model file on disk, and a deletion's report shows what went and what stayed", async () => {
    // The runtimes folder of a wizard install (recorded with its list), a downloaded speech model
    // changed since (the same size) and a model placed by hand.
    const data = mkdtempSync(join(tmpdir(), "vq-ui-e2e-"));
    const runtimes = join(data, "xdg", "Corvalent", "runtimes");
    const place = (rel, bytes) => {
      mkdirSync(dirname(join(runtimes, rel)), { recursive: true });
      writeFileSync(join(runtimes, rel), bytes);
    };
    const record = (folder, files) => {
      let list = "velquin-installed 2\n";
      for (const [rel, bytes] of Object.entries(files)) {
        place(join(folder, rel), bytes);
        list += `${Buffer.byteLength(bytes)} ${createHash("sha256").update(bytes).digest("hex")} ${rel}\n`;
      }
      place(join(folder, ".velquin-installed"), list);
    };
    record("llama/bin", { "llama-server": "#!/bin/sh\n", "libllama.so": "llama lib" });
    record("whisper/download", { "ggml-base.bin": "as downloaded" });
    place("whisper/download/ggml-base.bin", "changed since");
    place("whisper/models/ggml-mine.bin", "m".repeat(40 * 1024));
    const host = await startHost({ CVL_NO_AUTOSTART: "1" }, data);
    try {
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("more").click();
      await page.getByTestId("menu-your-data").click();
      const summary = page.getByTestId("data-summary-models");
      await page.waitForFunction(() => (document.querySelector('[data-testid="data-summary-models"]')?.textContent ?? "").length > 0, null, WAIT);
      assert.match(await summary.innerText(), /^Runtimes and models Velquin downloaded \(llama, whisper; 32 B\) in \/.*\. Left in place: 1 other file \(40\.0 KB\) that Velquin did not download or that changed since: whisper\/models\/ggml-mine\.bin \(40\.0 KB\)\./);
      await page.getByTestId("data-delete-models").click();
      await page.getByTestId("data-confirm-input").fill("DELETE");
      await page.getByTestId("data-confirm-delete").click();
      await page.waitForFunction(() => /^Downloaded models and runtimes: /.test(document.querySelector('[data-testid="data-info"]')?.textContent ?? ""), null, LONG);
      const lines = await page.getByTestId("data-info").locator("p").allInnerTexts();
      assert.equal(lines[0], "Downloaded models and runtimes: 4 items deleted, 2 kept");
      assert.ok(lines.some((l) => /^Deleted: \/.*\/llama\/bin \(the 2 files Velquin placed there, as it placed them, and its list of them\)$/.test(l)), lines.join("\n"));
      assert.ok(lines.some((l) => /^Kept: \/.*\/whisper\/download\/ggml-base\.bin \(changed after Velquin placed it, so it is yours now; left in place\)$/.test(l)), lines.join("\n"));
      assert.ok(lines.some((l) => /^Kept: \/.*\/whisper\/models\/ggml-mine\.bin \(not in Velquin's install or download records; left in place\)$/.test(l)), lines.join("\n"));
      assert.ok(!lines.some((l) => l.includes("the 0 files")), lines.join("\n"));
      // The list that follows never calls the files still on disk absent.
      await page.waitForFunction(() => /^Velquin has no downloaded models/.test(document.querySelector('[data-testid="data-summary-models"]')?.textContent ?? ""), null, WAIT);
      assert.match(await summary.innerText(), /It holds 2 other files \(40\.0 KB\) that Velquin did not download or that changed since: whisper\/download\/ggml-base\.bin \(13 B\), whisper\/models\/ggml-mine\.bin \(40\.0 KB\), which stay\./);
      assert.equal(await page.getByTestId("data-delete-models").isDisabled(), true);
      assert.equal(readFileSync(join(runtimes, "whisper/download/ggml-base.bin"), "utf8"), "changed since");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("Your data shows one result at a time: a failed import replaces the last import's lines", async () => {
    const downloads = mkdtempSync(join(tmpdir(), "vq-ui-dl-"));
    const host = await startHost({ CVL_NO_AUTOSTART: "1", CVL_DOWNLOAD_DIR: downloads });
    try {
      // An export file whose only element cannot be read, then a file that is not an export.
      const partly = join(downloads, "partly.json");
      writeFileSync(partly, JSON.stringify({ format: "velquin-export", version: 1, exportedAt: 1, appVersion: "0.1.0", sessions: [{ nope: true }], documents: [] }));
      const notExport = join(downloads, "notes.json");
      writeFileSync(notExport, JSON.stringify({ hello: "world" }));
      const { page, context, errors } = await openPage(host, { viewport: { width: 800, height: 600 } });
      await page.getByTestId("more").click();
      await page.getByTestId("menu-your-data").click();
      await page.getByTestId("data-dialog").waitFor(WAIT);
      await testCall(host, "/__test/import-file", partly);
      await page.getByTestId("data-import").click();
      await page.waitForFunction(() => /^Imported 0 sessions/.test(document.querySelector('[data-testid="data-info"]')?.textContent ?? ""), null, LONG);
      await testCall(host, "/__test/import-file", notExport);
      await page.getByTestId("data-import").click();
      await page.getByTestId("data-error").waitFor(WAIT);
      assert.equal(await page.getByTestId("data-info").count(), 0, "the earlier import's result is gone with the new error");
      assert.doesNotMatch(await page.getByTestId("data-dialog").innerText(), /Imported 0 sessions/);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(downloads, { recursive: true, force: true });
    }
  });

  it("a setting changed in Settings is there again after a reload", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("open-settings").click();
      await page.getByTestId("settings-screen").waitFor(WAIT);
      await snap(page, "settings-light");
      await page.getByTestId("settings-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await snap(page, "settings-about-light");
      await page.getByTestId("settings-body").evaluate((el) => el.scrollTo(0, 0));
      await page.getByTestId("settings-theme-dark").click();
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
      await page.getByTestId("settings-use-mic").getByRole("switch").click();
      await page.getByTestId("settings-zoom-up").click();
      await snap(page, "settings-dark");
      await page.getByTestId("settings-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await snap(page, "settings-about-dark");
      await page.reload();
      await page.getByTestId("panel").waitFor(WAIT);
      await page.getByTestId("open-settings").click();
      await page.getByTestId("settings-screen").waitFor(WAIT);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
      assert.equal(await page.getByTestId("settings-theme-dark").getAttribute("aria-pressed"), "true");
      assert.equal(await page.getByTestId("settings-use-mic").getByRole("switch").getAttribute("aria-checked"), "false");
      assert.match(await page.getByTestId("settings-appearance").innerText(), /110%/);
      // The update check answers in the panel (the test host has no release source, or no network).
      await page.getByTestId("settings-update-check").click();
      await page.waitForFunction(() => (document.querySelector('[data-testid="settings-update-status"]')?.textContent ?? "").length > 0, null, LONG);
      await page.getByTestId("settings-back").click();
      await page.getByTestId("open-settings").waitFor(WAIT);
      assert.deepEqual(errors, []);
      await context.close();

      for (const size of SIZES) {
        const opened = await openPage(host, { viewport: size.viewport, zoom: size.zoom });
        await opened.page.evaluate((z) => localStorage.setItem("cvl.zoom", JSON.stringify(z)), size.zoom);
        await opened.page.reload();
        await opened.page.getByTestId("open-settings").click();
        await opened.page.getByTestId("settings-screen").waitFor(WAIT);
        for (const at of ["top", "bottom"]) {
          if (at === "bottom") await opened.page.getByTestId("settings-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
          assert.deepEqual(await overflowProblems(opened.page, '[data-testid="settings-screen"]'), [], `settings (${at}) at the ${size.name} size`);
        }
        await snap(opened.page, `settings-${size.name}`);
        await opened.context.close();
      }
    } finally {
      await host.stop();
    }
  });

  it("with Auto Answer on, two questions of the other side get two answers, in order", async () => {
    const chat = await startEchoChat();
    const host = await startHost({ CVL_NO_AUTOSTART: "1", VQ_TESTHOST_FAKE_AUDIO: "1" });
    try {
      const profile = {
        id: "echo-chat",
        name: "Echo",
        protocol: "openai-chat",
        base_url: chat.url,
        model: "echo",
        language: null,
        uses_api_key: false,
        preset: null,
        runtime: null,
        timeout_secs: null,
      };
      for (const [cmd, args] of [
        ["providers_upsert", { profile }],
        ["providers_set_active", { id: "echo-chat" }],
      ]) {
        const r = await host.ipc(cmd, args);
        assert.equal(r.err, undefined, `${cmd}: ${r.err}`);
      }
      await seedStore(host, [storedSession("auto", { title: "Auto call", status: "ready", autoGenerate: true, startedAt: undefined, endedAt: undefined })]);
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("session-auto").click();
      await page.getByTestId("start-session").click();
      await page.getByTestId("connect").click();
      await page.getByTestId("live-bar").waitFor(LONG);
      const first = "How would you design a rate limiter for a public API?";
      const second = "What is the difference between a process and a thread?";
      assert.equal(
        await testCall(host, "/__test/lines", [
          { source: "system", text: `Okay, thanks. ${first}` },
          { source: "mic", text: "Can you tell me what you are looking for?" },
          { source: "system", text: second },
        ]),
        true,
      );
      const deadline = performance.now() + 60_000;
      let asks = [];
      while (performance.now() < deadline) {
        asks = (await host.ipc("ask_poll")).ok ?? [];
        if (asks.length >= 2 && asks.every((a) => a.done)) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.deepEqual(
        asks.map((a) => [a.question, a.answer, a.interrupted, a.error]),
        [
          [first, "Answer 1.", false, null],
          [second, "Answer 2.", false, null],
        ],
      );
      // The user's own line never became a question.
      assert.equal(chat.questions.length, 2);
      await page.getByTestId("ai-panel").waitFor(WAIT);
      await snapThemes(page, join(artifacts, "auto-answer"));
      await page.getByTestId("end").click();
      await page.getByTestId("end-session").click();
      await page.getByTestId("session-list").waitFor(WAIT);
      const saved = async () => ((await host.ipc("store_list")).ok.find((s) => s.id === "auto")?.timeline ?? []).filter((e) => e.kind === "ai");
      const until = performance.now() + 60_000;
      while (performance.now() < until && (await saved()).length < 2) await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(
        (await saved()).sort((x, y) => x.at - y.at).map((e) => e.question),
        [first, second],
      );
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await chat.close();
    }
  });
  it("a reload during a call takes the running session up again and loses no line", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1", VQ_TESTHOST_FAKE_AUDIO: "1" });
    try {
      await seedStore(host, [storedSession("call", { title: "Reload call", status: "ready", startedAt: undefined, endedAt: undefined })]);
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("session-call").click();
      await page.getByTestId("start-session").click();
      await page.getByTestId("connect").click();
      await page.getByTestId("live-bar").waitFor(LONG);
      const stored = async () => (await host.ipc("store_list")).ok.find((s) => s.id === "call");
      const waitStored = async (pred, what) => {
        // A hang guard: a starved machine saves late. Counted on the monotonic clock, which a
        // wall clock set anew (a virtual machine resumed) cannot move.
        const deadline = performance.now() + 120_000;
        while (performance.now() < deadline) {
          if (pred(await stored())) return;
          await new Promise((r) => setTimeout(r, 200));
        }
        assert.fail(`the store never showed ${what}: ${JSON.stringify(await stored())}`);
      };
      assert.equal(await testCall(host, "/__test/lines", [{ source: "system", text: "Before the reload." }]), true);
      await waitStored((s) => s?.timeline?.length === 1, "the first line");
      await page.reload();
      // The page comes back on the live screen of the same session, still live.
      await page.getByTestId("live-bar").waitFor(LONG);
      assert.equal((await host.ipc("live_poll")).ok.running, true);
      assert.equal(await testCall(host, "/__test/lines", [{ source: "system", text: "After the reload." }]), true);
      await waitStored((s) => s?.status === "live" && s?.timeline?.length === 2, "the second line, with the session live");
      await page.getByTestId("end").click();
      await page.getByTestId("end-session").click();
      await page.getByTestId("session-list").waitFor(WAIT);
      await waitStored((s) => s?.status === "ended", "the end");
      assert.deepEqual((await stored()).timeline.map((e) => e.text), ["Before the reload.", "After the reload."]);
      assert.equal((await host.ipc("live_poll")).ok.running, false);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
