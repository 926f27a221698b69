// Screenshots of the provider screens in the light and the dark theme, for a person to look at:
// headless Chromium (Debian's) on the page served by Vite, with a filled-in native side
// (src/testing/lookScenario.ts) standing in for the application. Pictures go to
// test-artifacts/ui/providers (not kept in git).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join, resolve } from "node:path";
import { createServer } from "vite";
import { WAIT, newPage, suiteBrowser, uiDir } from "./testhost.mjs";
import { SIZES, overflowProblems } from "./layout.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/providers");

describe("provider screens, as they look", () => {
  const browser = suiteBrowser({ artifacts });
  let server;
  let base;
  before(async () => {
    server = await createServer({ root: uiDir, logLevel: "error", server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false } });
    await server.listen();
    const { port } = server.httpServer.address();
    base = `http://127.0.0.1:${port}/`;
  });
  after(async () => {
    await server?.close();
  });

  for (const theme of ["light", "dark"]) {
    it(`every provider screen in the ${theme} theme`, async () => {
      const { page, context, errors } = await newPage(browser(), { viewport: { width: 760, height: 720 } }, (c) =>
        c.addInitScript((t) => {
          localStorage.setItem("cvl.theme", JSON.stringify(t));
          localStorage.setItem("cvl.pos", JSON.stringify({ x: 130, y: 20 }));
          window.__VELQUIN__ = {
            invoke: async (name, args) => (await import("/src/testing/lookScenario.ts")).invoke(name, args),
            listen: () => () => {},
          };
        }, theme),
      );
      const snap = (name) => page.screenshot({ path: join(artifacts, `${name}-${theme}.png`) });
      const id = (t) => page.getByTestId(t);
      const closeAdvanced = async () => {
        if ((await id("wz-advanced").getAttribute("aria-expanded")) === "true") await id("wz-advanced").click();
      };

      await page.goto(base);
      await id("providers-pill").click(WAIT);
      await id("health-openai-transcription").waitFor(WAIT);
      await id("servers-status").waitFor(WAIT);
      await id("test-groq-chat").click();
      await id("result-groq-chat").waitFor(WAIT);
      await id("test-openai-transcription").click();
      await id("result-openai-transcription").waitFor(WAIT);
      await id("screen-providers").locator("> div").first().evaluate((e) => e.scrollTo(0, 0));
      await snap("01-providers");
      await id("screen-providers").locator("> div").first().evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await snap("02-providers-scrolled");

      await id("edit-groq-chat").click();
      await id("pf-url").fill("https://llm.example.net/v1");
      await id("pf-key-again").waitFor(WAIT);
      await snap("03-form-edit-new-host");
      await id("pf-cancel").click();

      await id("providers-add").click();
      await snap("04-wizard-task");
      await id("wz-task-chat").click();
      await snap("05-wizard-hosting");
      await id("wz-host-cloud").click();
      await id("wz-preset-groq").waitFor(WAIT);
      await snap("06-wizard-cloud-presets");
      await id("wz-preset-groq").click();
      await id("wz-key").fill("gsk-not-a-real-key");
      await id("wz-model-find").click();
      await id("wz-model-select").selectOption("llama-3.1-8b-instant");
      await id("wz-advanced").click();
      await snap("07-wizard-configure-cloud");
      await id("wz-next").click();
      await id("wz-run-test").click();
      await id("wz-test-result").waitFor(WAIT);
      await snap("08-wizard-test");
      await id("wz-next").click();
      await snap("09-wizard-finish");

      for (let i = 0; i < 3; i++) await id("wz-back").click();
      await id("wz-back").click();
      await id("wz-host-local").click();
      await id("wz-preset-llamacpp").waitFor(WAIT);
      await snap("10-wizard-local-presets");
      await id("wz-preset-llamacpp").click();
      await closeAdvanced();
      await id("wz-install-review").click();
      await id("wz-install-plan").waitFor(WAIT);
      await snap("11-wizard-install-plan");
      await id("wz-install-approve").click();
      await page.waitForFunction(() => /\(\d+%\)/.test(document.querySelector('[data-testid="wz-install-job"]')?.textContent ?? ""), null, WAIT);
      await page.waitForTimeout(1500);
      await snap("12-wizard-install-progress");

      await id("wz-back").click();
      await id("wz-preset-ollama").click();
      await id("wz-rec-gemma3:12b").waitFor(WAIT);
      await snap("13-wizard-ollama");
      await id("wz-rec-gemma3:12b").scrollIntoViewIfNeeded();
      await snap("14-wizard-ollama-recommendations");

      for (let i = 0; i < 3; i++) await id("wz-back").click();
      await id("wz-task-transcription").click();
      await id("wz-host-local").click();
      await id("wz-preset-whispercpp").click();
      await id("wz-rec-ggml-large-v3-turbo.bin").waitFor(WAIT);
      await snap("15-wizard-whisper");
      await id("wz-rec-ggml-large-v3-turbo.bin").scrollIntoViewIfNeeded();
      await snap("16-wizard-whisper-recommendations");

      await id("wz-cancel").click();
      await id("providers-add").click();
      await id("wz-task-chat").click();
      await id("wz-host-cloud").click();
      await id("wz-custom").click();
      await id("pf-type").selectOption("speechmatics");
      await snap("17-form-custom");

      assert.deepEqual(errors, []);
      await context.close();
    });
  }
  it("nothing is cut off or sticks out at the overlay window's smallest and largest sizes", async () => {
    for (const size of SIZES) {
      const { page, context, errors } = await newPage(browser(), { viewport: size.viewport }, (c) =>
        c.addInitScript((z) => {
          localStorage.setItem("cvl.zoom", JSON.stringify(z));
          window.__VELQUIN__ = {
            invoke: async (name, args) => (await import("/src/testing/lookScenario.ts")).invoke(name, args),
            listen: () => () => {},
          };
        }, size.zoom),
      );
      const id = (t) => page.getByTestId(t);
      // The screen below the shell's header (whose hidden tooltips reach past their buttons).
      const fits = async (what, root) => assert.deepEqual(await overflowProblems(page, `[data-testid="${root}"]`), [], `${what} at the ${size.name} size`);
      const toEnd = (locator) => locator.evaluate((e) => e.scrollTo(0, e.scrollHeight));

      await page.goto(base);
      await id("providers-pill").click(WAIT);
      await id("health-openai-transcription").waitFor(WAIT);
      await id("servers-status").waitFor(WAIT);
      await fits("the providers screen", "screen-providers");
      await page.screenshot({ path: join(artifacts, `sizes-providers-${size.name}.png`) });
      await toEnd(id("screen-providers").locator("> div").first());
      await fits("the providers screen's end", "screen-providers");

      await id("edit-groq-chat").click();
      await id("pf-url").fill("https://llm.example.net/v1");
      await id("pf-key-again").waitFor(WAIT);
      await fits("the provider form", "provider-form");
      await id("pf-cancel").click();

      await id("providers-add").click();
      await fits("the wizard's first step", "wizard");
      await id("wz-task-chat").click();
      await id("wz-host-local").click();
      await id("wz-preset-ollama").click();
      await id("wz-rec-gemma3:12b").waitFor(WAIT);
      await fits("the local runtime step", "wizard");
      await page.screenshot({ path: join(artifacts, `sizes-wizard-ollama-${size.name}.png`) });
      await toEnd(id("wz-body"));
      await fits("the local runtime step's end", "wizard");
      for (let i = 0; i < 3; i++) await id("wz-back").click();
      await id("wz-task-chat").click();
      await id("wz-host-cloud").click();
      await id("wz-preset-groq").click();
      await id("wz-advanced").click();
      await fits("the cloud configure step", "wizard");
      await toEnd(id("wz-body"));
      await fits("the cloud configure step's end", "wizard");
      await page.screenshot({ path: join(artifacts, `sizes-wizard-cloud-${size.name}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
