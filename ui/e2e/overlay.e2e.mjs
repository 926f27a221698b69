// Browser tests of the page against the real command layer: headless Chromium (Debian's) drives
// the page that velquin-testhost serves with the application's own commands and session store.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, sessionRecord, startHost, suiteBrowser, uiDir } from "./testhost.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui");

const missing = hostMissing("the browser tests");

// The store phase once loading is over ("store" with the native store, "fallback" without it):
// the empty list can show while the page is still loading.
async function settledPhase(page) {
  await page.waitForFunction(
    () => {
      const phase = document.querySelector('[data-testid="panel"]')?.getAttribute("data-store-phase");
      return phase && phase !== "loading";
    },
    null,
    { timeout: 60_000 },
  );
  return page.getByTestId("panel").getAttribute("data-store-phase");
}

describe("overlay page", { skip: missing }, () => {
  const browser = suiteBrowser({ artifacts });

  const openPage = (host, colorScheme = "light") => openPanel(browser(), host, { viewport: { width: 1280, height: 800 }, colorScheme });

  async function snap(page, name) {
    await page.screenshot({ path: join(artifacts, `${name}.png`) });
  }

  it("first start shows the consent notice until it is accepted; closing postpones it", async () => {
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1" });
    try {
      const { page, context, errors } = await openPage(host);
      const notice = page.getByTestId("consent-notice");
      await notice.waitFor(WAIT);
      const text = await notice.innerText();
      for (const phrase of ["Before you start", "This build checks for no updates", "downloads", "model lists"]) assert.ok(text.includes(phrase), phrase);
      await snap(page, "consent-light");
      // Closing without accepting hides it for this run only.
      await page.keyboard.press("Escape");
      await notice.waitFor({ state: "detached", ...WAIT });
      assert.equal(await page.evaluate(() => localStorage.getItem("cvl.consent.v1")), "null");
      await page.reload();
      await notice.waitFor(WAIT);
      await page.getByTestId("consent-accept").click();
      await notice.waitFor({ state: "detached", ...WAIT });
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("cvl.consent.v1")));
      assert.equal(stored.version, 1);
      await page.reload();
      await page.getByTestId("panel").waitFor(WAIT);
      assert.equal(await page.getByTestId("consent-notice").count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("an isolated instance shows no consent notice by itself", async () => {
    const host = await startHost();
    try {
      const { page, context } = await openPage(host);
      await page.waitForTimeout(300);
      assert.equal(await page.getByTestId("consent-notice").count(), 0);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("creates, lists, persists and deletes sessions through the store", async () => {
    const host = await startHost();
    try {
      const { page, context, errors } = await openPage(host);
      await page.getByText("No sessions yet").waitFor(WAIT);
      const phase = await settledPhase(page);
      assert.equal(phase, "store", "the page saves into the native session store");
      await snap(page, "list-empty-light");

      // A mock session with a blank company.
      await page.getByTestId("create-session").click();
      await page.getByTestId("type-mock").click();
      await page.getByTestId("description").fill("  Backend role  ");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("language").selectOption("Hindi");
      await snap(page, "create-step2-light");
      assert.equal(await page.getByTestId("wizard-next").innerText(), "Create mock session");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("screen-start").waitFor(WAIT);
      await page.getByTestId("start-back").click();

      // A regular session takes its defaults (language) from the latest one.
      await page.getByTestId("create-session").click();
      await page.getByTestId("type-regular").click();
      await page.getByTestId("title").fill("  Weekly sync ");
      await page.getByTestId("wizard-next").click();
      assert.equal(await page.getByTestId("language").inputValue(), "Hindi");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("start-back").click();

      const titles = page.locator('[data-testid^="row-title-"]');
      await titles.nth(1).waitFor(WAIT);
      assert.deepEqual(await titles.allInnerTexts(), ["Weekly sync", "Untitled interview"]);
      await page.getByTestId("search").fill("  backend ");
      assert.deepEqual(await titles.allInnerTexts(), ["Untitled interview"]);
      await page.getByTestId("search").fill("");
      await page.getByTestId("sort").click();
      await page.getByTestId("sort-az").click();
      assert.deepEqual(await titles.allInnerTexts(), ["Untitled interview", "Weekly sync"]);
      assert.equal(await page.getByTestId("sort-menu").count(), 0);
      await snap(page, "list-light");

      // The save reaches storage 350 ms after the last change.
      if (phase === "store") {
        const deadline = performance.now() + 60_000;
        let listed = [];
        while (performance.now() < deadline) {
          listed = (await host.ipc("store_list")).ok ?? [];
          if (listed.length === 2) break;
          await new Promise((r) => setTimeout(r, 100));
        }
        assert.deepEqual(listed.map((s) => s.title).sort(), ["Untitled interview", "Weekly sync"]);
        assert.equal(listed.find((s) => s.type === "mock").description, "Backend role");
      } else {
        // Without the one-time move the page keeps to web storage and says so.
        await page.getByTestId("store-notice").waitFor(WAIT);
        await page.waitForFunction(() => JSON.parse(localStorage.getItem("cvl.sessions") || "[]").length === 2, null, WAIT);
      }
      await page.reload();
      await titles.nth(1).waitFor(WAIT);
      assert.equal(await titles.count(), 2);

      // Delete through the confirmation dialog.
      const id = (await page.locator('[data-testid^="row-title-"]').first().getAttribute("data-testid")).slice("row-title-".length);
      await page.getByTestId(`row-menu-${id}`).click();
      await page.getByTestId(`row-delete-${id}`).click();
      await page.getByRole("dialog").waitFor(WAIT);
      await snap(page, "confirm-delete-light");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached", ...WAIT });
      await page.getByTestId(`row-menu-${id}`).click();
      await page.getByTestId(`row-delete-${id}`).click();
      await page.getByTestId("confirm-ok").click();
      await page.getByTestId(`session-${id}`).waitFor({ state: "detached", ...WAIT });
      assert.equal(await titles.count(), 1);
      if (phase === "store") {
        const deadline = performance.now() + 60_000;
        while (performance.now() < deadline && (await host.ipc("store_list")).ok.length !== 1) await new Promise((r) => setTimeout(r, 100));
        assert.equal((await host.ipc("store_list")).ok.length, 1);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("falls back to web storage when the store is unusable, says so, and keeps the sessions over a reload", async () => {
    // A data folder without the test-root marker makes every store command fail.
    const unusable = mkdtempSync(join(tmpdir(), "vq-ui-e2e-nostore-"));
    const host = await startHost({ CVL_DATA_DIR: unusable });
    try {
      const { page, context } = await openPage(host);
      assert.equal(await settledPhase(page), "fallback");
      await page.getByTestId("store-notice").waitFor(WAIT);
      assert.ok((await page.getByTestId("store-notice").innerText()).trim().length > 0, "the fallback is explained");
      await page.getByTestId("create-session").click();
      await page.getByTestId("type-regular").click();
      await page.getByTestId("title").fill("Kept locally");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("start-back").click();
      await page.waitForFunction(() => (localStorage.getItem("cvl.sessions") || "").includes("Kept locally"), null, WAIT);
      await snap(page, "fallback-light");
      await page.reload();
      assert.equal(await settledPhase(page), "fallback");
      await page.locator('[data-testid^="row-title-"]').first().waitFor(WAIT);
      assert.deepEqual(await page.locator('[data-testid^="row-title-"]').allInnerTexts(), ["Kept locally"]);
      await context.close();
    } finally {
      await host.stop();
      rmSync(unusable, { recursive: true, force: true });
    }
  });

  it("closing saves the change made just before it, then quits", async () => {
    const host = await startHost();
    let second;
    try {
      const { page, context } = await openPage(host);
      await page.getByText("No sessions yet").waitFor(WAIT);
      const phase = await settledPhase(page);
      await page.getByTestId("create-session").click();
      await page.getByTestId("type-regular").click();
      await page.getByTestId("title").fill("Last words");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("start-back").click();
      // Close at once, well inside the save delay.
      await page.getByTestId("close").click();
      await Promise.race([host.exited, new Promise((_, fail) => setTimeout(() => fail(new Error("quit_app did not end the host")), 60_000))]);
      await host.stop({ keep: true });
      if (phase === "store") {
        second = await startHost({}, host.data);
        assert.deepEqual((await second.ipc("store_list")).ok.map((x) => x.title), ["Last words"]);
      } else {
        const kept = JSON.parse(await page.evaluate(() => localStorage.getItem("cvl.sessions")));
        assert.deepEqual(kept.map((x) => x.title), ["Last words"]);
      }
      await context.close();
    } finally {
      await second?.stop();
      await host.stop();
    }
  });

  it("themes, menus, collapse, shortcuts and the position picker", async () => {
    const seed = join(tmpdir(), `vq-seed-${process.pid}.json`);
    const now = Date.now();
    writeFileSync(
      seed,
      JSON.stringify([
        sessionRecord("s-live", { title: "Acme interview", description: "Platform team", status: "live", createdAt: now - 60_000, startedAt: now - 50_000 }),
        sessionRecord("s-ready", { type: "regular", title: "Design review", createdAt: now - 120_000, saveTranscript: false }),
      ]),
    );
    const host = await startHost({ CVL_SEED_SESSIONS: seed });
    try {
      const { page, context, errors } = await openPage(host);
      await page.getByTestId("session-s-ready").waitFor(WAIT);
      // Seeded sessions are taken as they stand.
      assert.equal(await page.getByTestId("row-status-s-live").innerText(), "Live");
      await page.getByTestId("more").click();
      await page.getByTestId("more-menu").waitFor(WAIT);
      await page.getByTestId("theme-dark").click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      const bg = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="panel"]')).backgroundColor);
      assert.equal(bg, "rgb(24, 24, 27)");
      await snap(page, "more-menu-dark");
      await page.mouse.click(5, 5); // a press outside closes the menu
      await page.getByTestId("more-menu").waitFor({ state: "detached", ...WAIT });
      await snap(page, "list-dark");
      await page.getByTestId("create-session").click();
      await snap(page, "create-step1-dark");
      await page.getByTestId("wizard-next").click();
      await page.getByTestId("configure").click();
      await page.getByTestId("pref-format").click();
      await page.getByTestId("pref-format-Bullet points").click();
      await page.getByTestId("pref-select").click();
      await snap(page, "answer-prefs-dark");
      await page.getByTestId("pref-save").click();
      await page.getByTestId("wizard-back").click();
      await page.getByTestId("wizard-back").click();

      await page.getByTestId("collapse").click();
      await page.getByTestId("bubble").waitFor(WAIT);
      await snap(page, "bubble-dark");
      await page.getByTestId("bubble").click();
      await page.getByTestId("panel").waitFor(WAIT);
      await host.hotkey("hide");
      await page.getByTestId("bubble").waitFor(WAIT);
      await host.hotkey("show");
      await page.getByTestId("panel").waitFor(WAIT);

      await page.getByTestId("move").click();
      await page.getByTestId("position-picker").waitFor(WAIT);
      await page.getByTestId("zone-top-right").click();
      await page.getByTestId("position-picker").waitFor({ state: "detached", ...WAIT });
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("cvl.anchor"))), { v: "top", h: "right" });
      const box = await page.getByTestId("panel").boundingBox();
      assert.equal(Math.round(box.x + box.width), 1280 - 12);
      assert.equal(Math.round(box.y), 12);

      // Dragging the move button frees the panel again.
      const move = await page.getByTestId("move").boundingBox();
      await page.mouse.move(move.x + 5, move.y + 5);
      await page.mouse.down();
      await page.mouse.move(move.x - 200, move.y + 100, { steps: 5 });
      await page.mouse.up();
      assert.equal(await page.evaluate(() => localStorage.getItem("cvl.anchor")), "null");
      const moved = await page.getByTestId("panel").boundingBox();
      assert.ok(Math.abs(moved.x - (box.x - 205)) <= 2, `panel moved to ${moved.x}`);

      await page.getByTestId("theme-light").count();
      await page.evaluate(() => localStorage.setItem("cvl.theme", '"light"'));
      await page.reload();
      await page.getByTestId("panel").waitFor(WAIT);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(seed, { force: true });
    }
  });
});
