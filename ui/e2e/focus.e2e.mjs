// The keyboard user's way through the page in the overlay's smallest window (headless Chromium
// against the test host): after every dialog that closes and every screen that changes, focus is
// on the control that opened it or on the new screen's first field or heading, never on the
// page's body; Escape in a step of a dialog leaves only that step; and what a screen reader reads
// holds no internal data.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WAIT, hostMissing, openPanel, sessionRecord, startHost, suiteBrowser } from "./testhost.mjs";
import { goLive, scriptLive } from "./scripted-live.mjs";

const missing = hostMissing("the keyboard browser tests");
const VIEWPORT = { width: 800, height: 600 };

/** What has the focus: its test id, else its role and text, else its tag ("BODY" is the failure). */
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "BODY";
    return a.getAttribute("data-testid") ?? `${a.getAttribute("role") ?? a.tagName}:${(a.textContent ?? "").trim().slice(0, 40)}`;
  });

/** Waits until the focus is on `want` (a test id or a role-and-text label), and says where it is otherwise. */
async function focusLands(page, want, what) {
  try {
    await page.waitForFunction(
      (w) => {
        const a = document.activeElement;
        if (!a || a === document.body) return false;
        const label = a.getAttribute("data-testid") ?? `${a.getAttribute("role") ?? a.tagName}:${(a.textContent ?? "").trim().slice(0, 40)}`;
        return label === w;
      },
      want,
      WAIT,
    );
  } catch {
    assert.fail(`${what}: focus is on ${await focused(page)}, not on ${want}`);
  }
}

function seedFile() {
  const path = join(tmpdir(), `vq-focus-seed-${process.pid}.json`);
  writeFileSync(path, JSON.stringify([sessionRecord("s-1", { title: "Platform round", status: "ended", createdAt: Date.now() - 60_000 })]));
  return path;
}

describe("keyboard focus through the page at 800x600", { skip: missing }, () => {
  const browser = suiteBrowser();

  it("every dialog that closes and every screen that changes leaves focus on its opener or the new screen", async () => {
    const seed = seedFile();
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1", CVL_SEED_SESSIONS: seed, CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      // Each step: what the user does, then where focus must be. Keys go where focus is, as a
      // keyboard user's would; clicks are what a pointer user does, and they leave the same way.
      const steps = [
        ["closing the first-run notice", () => id("consent-accept").click(), "search"],
        ["entering Create session", async () => (await id("create-session").focus(), page.keyboard.press("Enter")), "company"],
        ["Cancel on Create", () => id("wizard-back").click(), "create-session"],
        ["opening Settings from the More menu", async () => (await id("more").click(), await id("menu-settings").click()), "H2:Settings"],
        ["Back in Settings", () => id("settings-back").click(), "more"],
        ["opening Providers", () => id("providers-pill").click(), "H2:Providers"],
        ["opening the wizard", () => id("providers-add").click(), "H2:Add a provider"],
        ["cancelling the wizard", () => id("wz-cancel").click(), "providers-add"],
        ["opening the provider form", () => id("edit-openai-chat").click(), "pf-name"],
        ["cancelling the provider form", () => id("pf-cancel").click(), "edit-openai-chat"],
        ["Back in Providers", () => id("providers-back").click(), "providers-pill"],
        ["opening a session's timeline", () => id("view-transcript-s-1").click(), "detail-title"],
        ["closing the session detail", () => id("detail-close").click(), "view-transcript-s-1"],
        ["closing Your data with Escape", async () => (await id("more").click(), await id("menu-your-data").click(), await id("data-dialog").waitFor(WAIT), page.keyboard.press("Escape")), "more"],
        ["Escape in the Sort menu", async () => (await id("sort").click(), await id("sort-az").focus(), page.keyboard.press("Escape")), "sort"],
      ];
      for (const [what, act, want] of steps) {
        await act();
        await focusLands(page, want, what);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(seed, { force: true });
    }
  });

  it("the live bar takes the focus when it opens, and Escape in the delete confirmation of Your data leaves only the confirmation", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      await scriptLive(page);
      await goLive(page);
      await focusLands(page, "live-bar", "opening the live bar");
      assert.equal(await id("live-bar").getAttribute("aria-label"), "Live session");

      // Your data from the live screen's More menu is not offered; from the list it is.
      await id("end").click();
      await id("end-session").click();
      await id("session-list").waitFor(WAIT);
      await id("more").click();
      await id("menu-your-data").click();
      await id("data-dialog").waitFor(WAIT);
      await page.waitForFunction(() => !document.querySelector('[data-testid="data-delete-all"]')?.disabled, null, WAIT);
      await id("data-delete-all").click();
      await focusLands(page, "data-confirm-input", "the confirmation");
      await page.keyboard.type("DELE");
      await page.keyboard.press("Escape");
      await id("data-confirm").waitFor({ state: "detached", ...WAIT });
      assert.equal(await id("data-dialog").count(), 1, "the dialog itself stays open");
      await focusLands(page, "data-delete-all", "back from the confirmation");
      await page.keyboard.press("Escape");
      await id("data-dialog").waitFor({ state: "detached", ...WAIT });
      await focusLands(page, "more", "the closed dialog");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("no step of the wizard reads internal data to a screen reader", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      await id("providers-pill").click();
      await id("providers-add").click();
      const tree = async () => page.locator('[data-testid="wizard"]').ariaSnapshot();
      const seen = [await tree()];
      await id("wz-task-chat").click();
      seen.push(await tree());
      await id("wz-host-local").click();
      seen.push(await tree());
      await id("wz-preset-custom-local-chat").click();
      await id("wz-advanced").click();
      await id("wz-url").fill("http://127.0.0.1:9/v1");
      await id("wz-model-text").fill("my-model");
      seen.push(await tree());
      for (const t of seen) {
        // (The snapshot writes the quotation marks of a text as \".)
        assert.ok(!/hasKey|\\?"preset\\?"|\{\\?"/.test(t), `the accessibility tree holds the draft: ${t.slice(0, 400)}`);
      }
      // The report collector still finds the draft in the page.
      const draft = JSON.parse(await id("wz-draft").evaluate((el) => el.textContent));
      assert.deepEqual([draft.url, draft.model], ["http://127.0.0.1:9/v1", "my-model"]);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
