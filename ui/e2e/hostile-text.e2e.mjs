// Browser tests (headless Chromium against the test host's real commands and store) of what the
// page says and how it holds up: the key store named as this desktop has it, focus after a
// backdrop press, a refused Save, an Import and at load, addresses that cannot work refused where
// they are typed, hostile titles contained on every screen and left out of file names, and the
// names a screen reader reads.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { WAIT, hostMissing, openCustomChatForm, openPanel, seedStore, sessionRecord, startHost, suiteBrowser, testCall } from "./testhost.mjs";

const missing = hostMissing("the hostile-text and focus browser tests");
const VIEWPORT = { width: 1000, height: 760 };
const RLO_TITLE = "\u202eexe.txt";  // an unclosed right-to-left override
const LONG_WORD = "W".repeat(100_000);

/** The focused element's test id, else its tag ("BODY" is the failure). */
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName ?? "none");

async function focusLands(page, want, what) {
  try {
    await page.waitForFunction((w) => document.activeElement?.getAttribute("data-testid") === w, want, WAIT);
  } catch {
    assert.fail(`${what}: focus is on ${await focused(page)}, not on ${want}`);
  }
}

/** Whether the element's box stays inside `container`'s, and how its text is cut and isolated. */
function containment(page, selector, container) {
  return page.evaluate(
    ([sel, box]) => {
      const el = document.querySelector(sel);
      if (!el) return null;
      const outer = el.closest(box) ?? el.parentElement;
      const r = el.getBoundingClientRect();
      const o = outer.getBoundingClientRect();
      const cut = (x) => getComputedStyle(x).textOverflow === "ellipsis" || getComputedStyle(x).webkitLineClamp !== "none";
      const bdi = el.matches("bdi") ? el : el.querySelector("bdi");
      return {
        inside: r.left >= o.left - 1 && r.right <= o.right + 1,
        overflows: el.scrollWidth > el.clientWidth + 1,
        cut: cut(el) || (el.parentElement ? cut(el.parentElement) : false),
        isolated: bdi ? getComputedStyle(bdi).unicodeBidi : "none",
      };
    },
    [selector, container],
  );
}

describe("hostile text, focus and the desktop's own words", { skip: missing }, () => {
  const browser = suiteBrowser();

  it("names the keyring, lands focus on the first field at load, on the opener after a backdrop press and on Import after a failed import", async () => {
    const files = mkdtempSync(join(tmpdir(), "vq-ui-hostile-"));
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      await host.ipc("providers_set_key", { id: "openai-chat", key: "sk-hostile-0001" });
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      // At load the keyboard starts in the list's search box, which says what it is.
      await focusLands(page, "search", "the page's load");
      assert.equal(await page.getByRole("textbox", { name: "Search sessions" }).count(), 1);

      await id("more").click();
      await id("menu-your-data").click();
      await page.waitForFunction(() => /keyring/.test(document.querySelector('[data-testid="data-summary-keys"]')?.textContent ?? ""), null, WAIT);
      assert.match(await id("data-summary-keys").innerText(), /in your desktop's keyring \(through the Secret Service\), for: OpenAI chat\./);
      assert.doesNotMatch(await page.locator("body").innerText(), /Windows/);
      // Each Delete button says what it deletes.
      for (const name of ["Delete sessions and transcripts\u2026", "Delete provider settings\u2026", "Delete saved API keys\u2026", "Delete downloaded models and runtimes\u2026"])
        assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);

      // An Import of a file that is no export: the reason in plain words, focus still on Import.
      const notJson = join(files, "notes.json");
      writeFileSync(notJson, "Meeting notes, not an export\n");
      await testCall(host, "/__test/import-file", notJson);
      await id("data-import").focus();
      await id("data-import").click();
      await id("data-error").waitFor(WAIT);
      assert.equal(
        await id("data-error").innerText(),
        "This file is not a Velquin export: it is not readable as JSON (it breaks at line 1, column 1). Choose a file that Velquin exported.",
      );
      await focusLands(page, "data-import", "after a failed import");
      // A folder is said to be one.
      await testCall(host, "/__test/import-file", files);
      await id("data-import").click();
      await page.waitForFunction(() => /folder/.test(document.querySelector('[data-testid="data-error"]')?.textContent ?? ""), null, WAIT);
      assert.equal(await id("data-error").innerText(), "that is a folder: choose the export file in it (a .json file)");
      await focusLands(page, "data-import", "after a second failed import");

      // A press on the backdrop closes the dialog and gives the focus back to its opener.
      await page.mouse.click(3, VIEWPORT.height - 3);
      await id("data-dialog").waitFor({ state: "detached", ...WAIT });
      await focusLands(page, "more", "after a press on the backdrop");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(files, { recursive: true, force: true });
    }
  });

  it("the provider form names the keyring, refuses addresses that cannot work, and keeps focus on Save when a save is refused", async () => {
    const host = await startHost({ CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      await openCustomChatForm(page);
      await id("pf-name").fill("Hostile");
      await id("pf-model").fill("m");
      await id("pf-needs-key").check();
      assert.match(await page.locator("body").innerText(), /Kept in your desktop's keyring \(through the Secret Service\)\./);
      assert.doesNotMatch(await page.locator("body").innerText(), /Windows/);
      await id("pf-needs-key").uncheck();

      const refused = [
        ["http:///v1", "The address needs a server name after http://"],
        ["http://127.0.0.1:8081/v1?x=1#y", "The address cannot hold a query or a fragment (? or #). Give the server's base address, such as https://api.openai.com/v1."],
        ["http://user:pw@127.0.0.1:8081/v1", "The address cannot hold a user name or password: they would be saved in plain text. Leave them out; a key goes in the API key field."],
        ["http://127.0.0.1:8081/v1/chat/completions", "This is the address of the endpoint itself. Leave out /chat/completions: Velquin adds it to each request."],
      ];
      for (const [address, said] of refused) {
        await id("pf-url").fill(address);
        assert.equal(await id("pf-url-error").innerText(), said, address);
        assert.equal(await id("pf-save").isDisabled(), true, address);
      }
      await id("pf-url").fill("HTTP://127.0.0.1:8081/v1");
      assert.equal(await id("pf-url-error").count(), 0);

      // The native side refuses the save (here: a routed refusal); focus stays on Save.
      await page.route("**/__ipc/providers_upsert", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "settings file: disk full" }) }));
      await id("pf-save").focus();
      await id("pf-save").click();
      await id("pf-error").waitFor(WAIT);
      await focusLands(page, "pf-save", "after a refused Save");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("a title with a direction override or a 100 KB word stays contained in the list, the detail and the confirmation, and out of file names", async () => {
    const downloads = mkdtempSync(join(tmpdir(), "vq-ui-dl-"));
    const host = await startHost({ CVL_NO_AUTOSTART: "1", CVL_DOWNLOAD_DIR: downloads });
    try {
      const T = Date.now() - 3_600_000;
      const timeline = [{ id: "system:1", at: T + 1000, kind: "callee", text: "Hello" }];
      await seedStore(host, [
        sessionRecord("rlo", { title: RLO_TITLE, status: "ended", createdAt: T, startedAt: T, endedAt: T + 60_000, timeline }),
        sessionRecord("long", { title: LONG_WORD, status: "ended", createdAt: T + 1, startedAt: T, endedAt: T + 60_000, timeline }),
      ]);
      const { page, context, errors } = await openPanel(browser(), host, { viewport: VIEWPORT });
      const id = (x) => page.getByTestId(x);
      await id("row-title-long").waitFor(WAIT);
      for (const s of ["rlo", "long"]) {
        const c = await containment(page, `[data-testid="row-title-${s}"]`, `[data-testid="session-${s}"]`);
        assert.ok(c, s);
        assert.equal(c.isolated, "isolate", `${s}: isolated in the list`);
        assert.ok(c.inside && !c.overflows, `${s}: inside its card (${JSON.stringify(c)})`);
      }
      assert.ok((await containment(page, '[data-testid="row-title-long"]', '[data-testid="session-long"]')).cut, "the long word is cut with an ellipsis");

      // The confirmation of the delete cuts the word with an ellipsis inside the dialog.
      await id("row-menu-long").click();
      await id("row-delete-long").click();
      const confirm = await containment(page, '[data-testid="confirm-subject"]', '[role="dialog"]');
      assert.ok(confirm.inside && confirm.cut && confirm.isolated === "isolate", `confirmation: ${JSON.stringify(confirm)}`);
      await id("confirm-cancel").click();

      // The detail of each, and the downloaded file's name.
      for (const s of ["rlo", "long"]) {
        await id(`view-transcript-${s}`).click();
        await id("session-detail").waitFor(WAIT);
        const d = await containment(page, '[data-testid="detail-title"]', "aside");
        assert.ok(d.inside && d.cut && d.isolated === "isolate", `${s} detail: ${JSON.stringify(d)}`);
        await id("download").click();
        await id("download-result").waitFor(WAIT);
        const shown = await id("download-result").innerText();
        const file = basename(shown.slice(shown.indexOf("/")).trim());
        assert.doesNotMatch(file, /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/, `${s}: ${JSON.stringify(file)}`);
        if (s === "rlo") assert.match(file, /^velquin_exe\.txt_/);
        await id("detail-close").click();
        await id("session-list").waitFor(WAIT);
      }
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(downloads, { recursive: true, force: true });
    }
  });
});
