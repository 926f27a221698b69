// How the page's words look where a new user first meets them (headless Chromium against the test
// host's real commands, a loopback chat server): a passed provider test in the success colours with
// its sample cut after a whole word, and saved answers that begin with a code block or were cut off
// inside one, their marks outside the block. Screenshots in both themes go to test-artifacts/ui/words.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, sessionRecord, snapThemes, setTheme, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { oaiEvent, startScriptedChat } from "./loopback.mjs";

const missing = hostMissing("the words-and-looks browser tests");
const artifacts = resolve(uiDir, "../test-artifacts/ui/words");
const LONG = { timeout: 60_000 };
const ANSWER = "Velquin answered the test question quickly, and then it streams more text for a while";

/** The computed text colour of `selector`, and of a probe coloured with the success token of the theme shown. */
function colours(page, selector) {
  return page.evaluate((sel) => {
    const probe = document.createElement("span");
    const dark = document.documentElement.getAttribute("data-theme") === "dark";
    probe.style.color = `var(--color-green-${dark ? 400 : 700})`;
    document.body.appendChild(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return { got: getComputedStyle(document.querySelector(sel)).color, want };
  }, selector);
}

describe("words and looks a new user meets", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });

  it("a passed test says so in the success colours, its sample ending with a whole word, in both themes", async () => {
    const chat = await startScriptedChat({
      "Reply with exactly one word: ready": [oaiEvent({ content: ANSWER }), oaiEvent({}, "stop"), "data: [DONE]\n\n"],
    });
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 800, height: 720 } });
      const id = (x) => page.getByTestId(x);
      await id("providers-pill").click(WAIT);
      await id("providers-add").click(WAIT);
      await id("wz-task-chat").click();
      await id("wz-host-cloud").click();
      await id("wz-preset-openai").click(WAIT);
      await id("wz-key").fill("sk-words-look");
      await id("wz-advanced").click();
      await id("wz-url").fill(chat.url + "/v1");
      await id("wz-model-find").click();
      await id("wz-model-text").fill("loop-small", LONG);
      // One field for the model in the advanced box, none twice.
      assert.equal(await page.getByText("Model ID", { exact: true }).count(), 1);
      await id("wz-next").click();
      await id("wz-run-test").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="wz-test-result"]')?.getAttribute("data-state") === "ok", null, LONG);
      const said = (await id("wz-test-result").innerText()).trim();
      assert.match(said, /^It works\.\nThe model answered a real test question\.\nIt said: \u201cVelquin answered the test question quickly, and then it streams more text for a\u2026\u201d \(\d+\.\d s\)$/, said);
      for (const theme of ["light", "dark"]) {
        await setTheme(page, theme);
        const c = await colours(page, '[data-testid="wz-test-result"]');
        assert.equal(c.got, c.want, `${theme}: the result in the success colour`);
      }
      await snapThemes(page, join(artifacts, "01-wizard-test-passed"));
      await id("wz-next").click();
      await id("wz-activate-note").waitFor(WAIT);
      await snapThemes(page, join(artifacts, "02-wizard-finish"));
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      await chat.close();
    }
  });

  it("saved answers that begin with a code block, or were cut off inside one, show the block and keep their marks outside it", async () => {
    const seed = join(tmpdir(), `vq-words-seed-${process.pid}.json`);
    const T = Date.now() - 3_600_000;
    const timeline = [
      { id: "system:1", at: T, kind: "callee", text: "Write the loop for me." },
      { id: "ai-1", at: T + 1_000, kind: "ai", question: "Write the loop for me.", answer: "```python\nfor item in items:\n    print(item)\n```\nIt prints every item.", source: "answer" },
      { id: "ai-2", at: T + 2_000, kind: "ai", question: "And in SQL?", answer: "Here it is:\n```sql\nSELECT name\nFROM items\n\n(Cut off before it finished.)", source: "chat" },
    ];
    writeFileSync(seed, JSON.stringify([sessionRecord("code", { title: "Coding round", status: "ended", createdAt: T, startedAt: T, endedAt: T + 60_000, timeline })]));
    const host = await startHost({ CVL_NO_AUTOSTART: "1", CVL_SEED_SESSIONS: seed });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: { width: 1000, height: 760 } });
      const id = (x) => page.getByTestId(x);
      await id("view-transcript-code").click(WAIT);
      await id("tl-answer-1").waitFor(WAIT);
      const read = await page.evaluate(() =>
        [1, 2].map((n) => {
          const card = document.querySelector(`[data-testid="tl-answer-${n}"]`);
          const mark = document.querySelector(`[data-testid="tl-mark-${n}"]`);
          return {
            text: card.innerText,
            code: [...card.querySelectorAll('[data-testid="answer-code"] pre')].map((p) => p.innerText),
            mark: mark ? mark.innerText : null,
            markInCode: mark ? mark.closest('[data-testid="answer-code"]') !== null : null,
          };
        }),
      );
      assert.ok(!read[0].text.includes("```"), `no fence shown as text: ${read[0].text}`);
      assert.deepEqual(read[0].code, ["for item in items:\n    print(item)"]);
      assert.match(read[0].text, /It prints every item\./);
      assert.equal(read[0].mark, null);
      assert.deepEqual(read[1].code, ["SELECT name\nFROM items"]);
      assert.equal(read[1].mark, "(Cut off before it finished.)");
      assert.equal(read[1].markInCode, false);
      await id("tl-answer-2").scrollIntoViewIfNeeded();
      await snapThemes(page, join(artifacts, "03-detail-code-answers"));
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(seed, { force: true });
    }
  });
});
