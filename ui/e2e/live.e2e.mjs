// Browser test of the start, connect and live screens against the real command layer: headless
// Chromium (Debian's) drives the page that velquin-testhost serves with the application's commands.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { WAIT, hostMissing, openPanel, startHost, suiteBrowser, until } from "./testhost.mjs";
import { antEvent, antStop, antText, oaiEvent, startScriptedChat, startTrickleChat } from "./loopback.mjs";
import { goLive, ipcOk, scriptLive } from "./scripted-live.mjs";

const missing = hostMissing("the live browser tests");

describe("live screens", { skip: missing }, () => {
  const browser = suiteBrowser();

  it("a new session leads through start and connect; Connect either goes live or shows the native refusal as it stands", async (t) => {
    const host = await startHost();
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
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
        const until = performance.now() + WAIT.timeout;
        while (performance.now() < until && !(await host.ipc("live_poll")).ok.system_muted) await new Promise((r) => setTimeout(r, 100));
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
        const deadline = performance.now() + WAIT.timeout;
        while (performance.now() < deadline && (await host.ipc("live_poll")).ok.running) await new Promise((r) => setTimeout(r, 100));
        assert.equal((await host.ipc("live_poll")).ok.running, false);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
  it("names in the live bar the shortcuts another application holds, unless a device notice needs the place", async () => {
    const host = await startHost();
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
      // The native side as on a desktop where another application holds Ctrl+H, with a session
      // that connects (the scripted sound side) and no device notice.
      const enabled = [];
      await page.route("**/__ipc/hotkeys_enable", async (r) => {
        const on = JSON.parse(r.request().postData() || "{}").on;
        enabled.push(on);
        return r.fulfill(ipcOk(on ? ["Ctrl+H"] : []));
      });
      await scriptLive(page);
      await goLive(page);
      const strip = page.getByTestId("transcript-text");
      await page.waitForFunction(
        () => document.querySelector('[data-testid="transcript-text"]')?.textContent === "Shortcut in use by another app: Ctrl+H",
        null,
        WAIT,
      );
      assert.deepEqual(enabled, [true]);
      assert.match(await strip.getAttribute("class"), /text-danger/, "shown as a notice");

      // Leaving the live screen switches the shortcuts off and the notice goes with them.
      await page.getByTestId("end").click();
      await page.getByTestId("leave-now").click();
      await page.getByTestId("session-list").waitFor(WAIT);
      assert.deepEqual(enabled, [true, false]);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
  it("an answer that fails after some text, stops at a content filter or a refusal, or has no text says so and is kept with its question, on both protocols", async () => {
    const half = "Half an answer";
    const broken = "The server's answer was broken: one of its events could not be read as JSON.";
    const cases = [
      { q: "chat-completions error event", profile: "oai", events: [oaiEvent({ content: half }), 'data: {"error":{"message":"The server is overloaded"}}\n\n'], text: true, error: "provider error: The server is overloaded", mark: "(The answer failed: provider error: The server is overloaded)" },
      { q: "chat-completions broken event", profile: "oai", events: [oaiEvent({ content: half }), "data: {broken}\n\n"], text: true, error: broken, mark: `(The answer failed: ${broken})` },
      { q: "chat-completions filtered", profile: "oai", events: [oaiEvent({ content: half }), oaiEvent({}, "content_filter"), "data: [DONE]\n\n"], text: true, error: "The answer was cut short: the provider's content filter stopped it.", mark: "(Cut short: the provider's content filter stopped it.)" },
      { q: "chat-completions without text", profile: "oai", events: [oaiEvent({}, "stop"), "data: [DONE]\n\n"], text: false, error: "The model returned no text.", mark: "(The model returned no text.)" },
      { q: "Messages error event", profile: "ant", events: [antText(half), antEvent({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } })], text: true, error: "provider error: Overloaded", mark: "(The answer failed: provider error: Overloaded)" },
      { q: "Messages broken event", profile: "ant", events: [antText(half), "event: content_block_delta\ndata: {broken}\n\n"], text: true, error: broken, mark: `(The answer failed: ${broken})` },
      { q: "Messages refused", profile: "ant", events: [antText(half), antStop("refusal")], text: true, error: "The answer was cut short: the model refused to answer.", mark: "(Cut short: the model refused to answer.)" },
      { q: "Messages without text", profile: "ant", events: [antStop("end_turn")], text: false, error: "The model returned no text.", mark: "(The model returned no text.)" },
    ];
    const chat = await startScriptedChat(Object.fromEntries(cases.map((c) => [c.q, c.events])));
    const host = await startHost();
    try {
      await host.ipc("providers_upsert", { profile: { id: "oai", name: "OpenAI style", protocol: "openai-chat", base_url: `${chat.url}/v1`, model: "m", uses_api_key: false } });
      await host.ipc("providers_upsert", { profile: { id: "ant", name: "Messages", protocol: "anthropic-messages", base_url: chat.url, model: "m", uses_api_key: true } });
      assert.equal((await host.ipc("providers_set_key", { id: "ant", key: "sk-ant-loopback" })).err, undefined);
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
      await scriptLive(page);
      await goLive(page);
      await page.getByTestId("act-chat").click();
      for (const c of cases) {
        assert.equal((await host.ipc("providers_set_active", { id: c.profile })).err, undefined);
        await page.getByTestId("chat-input").fill(c.q);
        await page.keyboard.press("Enter");
        await page.waitForFunction(
          ([q, error]) => {
            const m = document.querySelector('[data-testid="ai-message"]');
            return m?.textContent.includes(q) && m.querySelector('[data-testid="ai-error"]')?.textContent === error;
          },
          [c.q, c.error],
          WAIT,
        );
        const shown = await page.getByTestId("ai-message").innerText();
        assert.equal(shown.includes(half), c.text, `${c.q}: ${shown}`);
        assert.ok(!shown.includes("Thinking"), `${c.q}: ${shown}`);
      }
      // Every question is in the session, with the text that came and what happened.
      let saved = [];
      await until(async () => {
        const list = (await host.ipc("store_list")).ok ?? [];
        saved = list.flatMap((s) => s.timeline ?? []).filter((e) => e.kind === "ai" && !e.inProgress);
        return saved.length >= cases.length;
      }, "every answer in the store");
      assert.deepEqual(
        saved.map((e) => [e.question, e.answer]),
        cases.map((c) => [c.q, c.text ? `${half}\n\n${c.mark}` : c.mark]),
      );
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await chat.close();
    }
  });
  it("Clear while an answer streams takes it off the screen, not out of the session: kept with its text so far, marked as stopped", async () => {
    const chat = await startTrickleChat();
    const host = await startHost();
    try {
      await host.ipc("providers_upsert", { profile: { id: "trickle", name: "Trickle", protocol: "openai-chat", base_url: chat.url, model: "m", uses_api_key: false } });
      await host.ipc("providers_set_active", { id: "trickle" });
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1280, height: 900 } });
      await scriptLive(page);
      await goLive(page);
      await page.getByTestId("act-chat").click();
      await page.getByTestId("chat-input").fill("What is the budget?");
      await page.keyboard.press("Enter");
      const message = page.getByTestId("ai-message");
      await page.waitForFunction(() => /The budget for the/.test(document.querySelector('[data-testid="ai-message"]')?.textContent ?? ""), null, WAIT);
      const shown = (await message.innerText()).match(/The budget for[^\n]*/)[0].trim();
      // By keyboard: the button goes with the panel, the keyboard stays in the live bar.
      await page.getByTestId("ai-clear").focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("ai-panel").waitFor({ state: "detached", ...WAIT });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "chat-input");

      let stored = null;
      await until(async () => {
        const list = (await host.ipc("store_list")).ok ?? [];
        // The answer is saved as it grows (flagged in progress) until its end replaces it.
        stored = list.flatMap((s) => s.timeline ?? []).find((e) => e.kind === "ai" && !e.inProgress) ?? null;
        return stored !== null;
      }, "the cleared answer in the store");
      assert.equal(stored.question, "What is the budget?");
      assert.ok(stored.answer.startsWith(shown), `the answer keeps what was on screen: ${JSON.stringify(stored.answer)} from ${JSON.stringify(shown)}`);
      assert.ok(stored.answer.endsWith("\n\n(Stopped when the answers were cleared.)"), JSON.stringify(stored.answer));
      // Nothing of it is left on the native side.
      assert.deepEqual((await host.ipc("ask_poll")).ok, []);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await chat.close();
    }
  });
});
