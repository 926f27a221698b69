// The page as a user meets it in the overlay's smallest and largest windows (headless Chromium
// against the test host): the panel and every dialog stay inside the window, the move controls
// open the position picker on a click and move the overlay on a drag, dialogs hold the keyboard,
// answers draw their emoji section markers in colour, and the adjusted colour pairs are legible.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { WAIT, hostMissing, openPanel, sessionRecord, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { overflowProblems } from "./layout.mjs";
import { goLive, ipcOk, scriptLive } from "./scripted-live.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/fit");
const missing = hostMissing("the window-fit browser tests");

// The overlay window starts at 800 x 600; on a 4K monitor it covers all but a 12 px margin.
const SIZES = [
  { name: "smallest", width: 800, height: 600 },
  { name: "largest", width: 3816, height: 2136 },
];

function seedFile(count) {
  const now = Date.now();
  const list = [];
  for (let i = 0; i < count; i++) {
    list.push(
      sessionRecord(`s-${i}`, {
        type: i % 2 ? "regular" : "interview",
        title: `Session ${i}`,
        description: "Platform team, second round",
        status: i === 0 ? "live" : "ready",
        createdAt: now - i * 60_000,
        startedAt: i === 0 ? now - 30_000 : undefined,
      }),
    );
  }
  const path = join(tmpdir(), `vq-fit-seed-${process.pid}-${count}.json`);
  writeFileSync(path, JSON.stringify(list));
  return path;
}

async function inside(page, locator, what) {
  const box = await locator.boundingBox();
  assert.ok(box, `${what} is laid out`);
  const vp = page.viewportSize();
  const slack = 0.5;
  assert.ok(
    box.x >= -slack && box.y >= -slack && box.x + box.width <= vp.width + slack && box.y + box.height <= vp.height + slack,
    `${what} at ${JSON.stringify(box)} lies inside ${vp.width}x${vp.height}`,
  );
  return box;
}

// The element that a click at the centre of `locator` would reach is the locator's own element.
async function reachable(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (hit === el || el.contains(hit));
  });
}

// Tab and Shift+Tab many times: focus never leaves the open dialog.
async function focusStaysInDialog(page, what) {
  for (const key of [...Array(14).fill("Tab"), ...Array(6).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    const where = await page.evaluate(() => {
      const a = document.activeElement;
      const dialogs = [...document.querySelectorAll('[role="dialog"]')];
      const top = dialogs[dialogs.length - 1];
      return { inside: Boolean(top && a && top.contains(a)), label: a?.getAttribute("data-testid") ?? a?.tagName };
    });
    assert.ok(where.inside, `${what}: after ${key} focus is on ${where.label}, outside the dialog`);
  }
}

const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? null);

// Contrast from computed styles: the text (or indicator) colour against the backgrounds below it,
// composited up the tree until an opaque one; colours are read through a canvas, so that any CSS
// colour syntax the engine computes (rgb, oklab, color-mix results) is understood.
async function contrast(locator, { pseudo = null, indicator = false } = {}) {
  return locator.evaluate(
    (el, { pseudo, indicator }) => {
      const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
      const rgba = (css) => {
        ctx.clearRect(0, 0, 1, 1);
        ctx.fillStyle = "rgba(0,0,0,0)";
        ctx.fillStyle = css;
        ctx.fillRect(0, 0, 1, 1);
        const d = ctx.getImageData(0, 0, 1, 1).data;
        return [d[0], d[1], d[2], d[3] / 255];
      };
      const over = (top, below) => {
        const a = top[3];
        return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
      };
      const layers = [];
      let node = indicator ? el.parentElement : el;
      while (node && node.nodeType === 1) {
        const bg = rgba(getComputedStyle(node).backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] >= 1) break;
        node = node.parentElement;
      }
      let bg = [255, 255, 255, 1];
      if (layers.length === 0 || layers[layers.length - 1][3] < 1) bg = [255, 255, 255, 1];
      for (const l of layers.reverse()) bg = over(l, bg);
      const style = getComputedStyle(el, pseudo);
      let fg = rgba(indicator ? style.backgroundColor : style.color);
      fg = over(fg, bg);
      const lum = (c) => {
        const ch = c.slice(0, 3).map((v) => {
          v /= 255;
          return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
      };
      const [a, b] = [lum(fg), lum(bg)];
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    },
    { pseudo, indicator },
  );
}

// Pixels of a screenshot whose channels differ clearly: colour, not grey text or an empty box.
async function colourfulPixels(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
    return n;
  }, png.toString("base64"));
}

// A scripted live session for the answer panel: the page and every other command stay the test
// host's; only the live and ask commands answer from here, with a fixed coding-layout answer.
const ANSWER = [
  "Use a hash map in one pass.",
  "**Key Steps:**",
  "- Walk the list once",
  "- Look up the complement",
  "**Code:**",
  "```python",
  "def two_sum(nums, target):",
  "    return []",
  "```",
  "**Explanation:**",
  "- Time is linear",
  "- Space is linear",
].join("\n");

// The scripted live session, and an answer to the first question once it is asked.
async function scriptLiveAndAnswers(page, { micSilent = false, answers = true } = {}) {
  await scriptLive(page, { poll: { mic_silent_ms: micSilent ? 60_000 : 0 } });
  let asked = false;
  await page.route("**/__ipc/ask_start", (r) => {
    asked = true;
    return r.fulfill(ipcOk(1));
  });
  await page.route("**/__ipc/ask_poll", (r) =>
    r.fulfill(
      ipcOk(
        answers && asked
          ? [{ id: 1, kind: "answer", question: "How do you find two numbers that add up to a target?", answer: ANSWER, has_image: false, done: true, error: null, at_ms: Date.now(), context_note: null, interrupted: false }]
          : [],
      ),
    ),
  );
}

describe("the page in the overlay's smallest and largest windows", { skip: missing }, () => {
  // With scroll bars drawn, as the window draws them (headless Chromium hides them by default).
  const browser = suiteBrowser({ artifacts, ignoreDefaultArgs: ["--hide-scrollbars"] });

  const open = (host, size, colorScheme = "light") => openPanel(browser(), host, { viewport: { width: size.width, height: size.height }, colorScheme });

  for (const size of SIZES) {
    it(`${size.name} (${size.width}x${size.height}): consent, panel, picker and dialogs fit and hold the keyboard`, async () => {
      const seed = seedFile(11);
      const host = await startHost({ CVL_SHOW_FIRST_RUN: "1", CVL_SEED_SESSIONS: seed });
      try {
        const { page, context, errors } = await open(host, size);
        // The consent notice: inside the window, its answer reachable without scrolling.
        const notice = page.getByRole("dialog", { name: "Before you start" });
        await notice.waitFor(WAIT);
        await inside(page, notice, "the consent notice");
        await inside(page, page.getByTestId("consent-accept"), "I understand");
        assert.ok(await reachable(page.getByTestId("consent-accept")), "I understand is not covered");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "dialog", "the notice takes focus");
        await focusStaysInDialog(page, "consent");
        await page.screenshot({ path: join(artifacts, `consent-${size.name}.png`) });
        await page.getByTestId("consent-accept").click();
        await notice.waitFor({ state: "detached", ...WAIT });

        // The panel, also after a position saved off-screen and a reload.
        await inside(page, page.getByTestId("panel"), "the panel");
        await page.evaluate(() => localStorage.setItem("cvl.pos", JSON.stringify({ x: -60, y: -24 })));
        await page.reload();
        await page.getByTestId("panel").waitFor(WAIT);
        await page.waitForFunction(() => {
          const r = document.querySelector('[data-testid="panel"]').getBoundingClientRect();
          return r.top >= 0 && r.left >= 0;
        }, null, WAIT);
        await inside(page, page.getByTestId("panel"), "the panel after a reload");
        await inside(page, page.getByTestId("logo"), "the panel's header");

        // Eleven cards: the list scrolls and shows a bar that says so.
        const list = page.getByTestId("session-list");
        await page.getByTestId("session-s-10").waitFor({ state: "attached", ...WAIT });
        const scroll = await list.evaluate((el) => ({ more: el.scrollHeight > el.clientHeight, bar: el.offsetWidth - el.clientWidth }));
        if (scroll.more) assert.ok(scroll.bar > 0, "a list longer than the panel shows its scroll bar");
        await page.screenshot({ path: join(artifacts, `list-${size.name}.png`) });

        // The delete confirmation: inside, Cancel focused, Escape gives focus back to the card.
        await page.getByTestId("row-menu-s-3").click();
        await page.getByTestId("row-delete-s-3").click();
        const confirm = page.getByRole("dialog");
        await inside(page, confirm, "the delete confirmation");
        assert.equal(await focusedTestId(page), "confirm-cancel");
        await focusStaysInDialog(page, "confirm");
        await page.keyboard.press("Escape");
        await confirm.waitFor({ state: "detached", ...WAIT });
        assert.equal(await focusedTestId(page), "row-menu-s-3", "focus goes back to the card's menu button");

        // The position picker: a click on Move opens it, every zone (the centre ones too) can be
        // reached, and picking one places the panel inside the window.
        await page.getByTestId("move").click();
        await page.getByTestId("position-picker").waitFor(WAIT);
        for (const z of ["top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"]) {
          assert.ok(await reachable(page.getByTestId(`zone-${z}`)), `zone ${z} can be reached`);
        }
        await page.getByTestId("zone-bottom-center").click();
        await page.getByTestId("position-picker").waitFor({ state: "detached", ...WAIT });
        await inside(page, page.getByTestId("panel"), "the panel anchored bottom centre");
        // Dragging Move frees it again and moves it with the pointer, still inside.
        const before = await page.getByTestId("panel").boundingBox();
        const mv = await page.getByTestId("move").boundingBox();
        await page.mouse.move(mv.x + 10, mv.y + 10);
        await page.mouse.down();
        await page.mouse.move(mv.x - 30, mv.y - 40, { steps: 6 });
        await page.mouse.up();
        assert.equal(await page.evaluate(() => localStorage.getItem("cvl.anchor")), "null");
        const moved = await page.getByTestId("panel").boundingBox();
        assert.ok(Math.abs(moved.x - (before.x - 40)) <= 2, `the panel followed the drag (${before.x} -> ${moved.x})`);
        await inside(page, page.getByTestId("panel"), "the dragged panel");

        // The create form's second step: nothing overflows sideways, the switches sit clear of the
        // scroll bar; the preferences and instructions dialogs fit and hold the keyboard.
        await page.getByTestId("create-session").click();
        await page.getByTestId("wizard-next").click();
        await inside(page, page.getByTestId("panel"), "the create panel");
        const clear = await page.getByTestId("save-transcript").evaluate((sw) => {
          let box = sw.parentElement;
          while (box && getComputedStyle(box).overflowY !== "auto") box = box.parentElement;
          const b = box.getBoundingClientRect();
          return sw.getBoundingClientRect().right <= b.left + box.clientWidth + 0.5 && box.scrollWidth <= box.clientWidth;
        });
        assert.ok(clear, "the switches are clear of the scroll bar and nothing overflows sideways");
        await page.screenshot({ path: join(artifacts, `create-step2-${size.name}.png`) });
        for (const [button, name] of [
          ["configure", "Answer preferences"],
          ["add-instructions", "Add AI instructions"],
        ]) {
          await page.getByTestId(button).click();
          const dialog = page.getByRole("dialog", { name });
          await dialog.waitFor(WAIT);
          await inside(page, dialog, name);
          await focusStaysInDialog(page, name);
          await page.screenshot({ path: join(artifacts, `${button}-${size.name}.png`) });
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "detached", ...WAIT });
          assert.equal(await focusedTestId(page), button, `focus goes back to ${button}`);
        }
        assert.deepEqual(errors, []);
        await context.close();
      } finally {
        await host.stop();
        rmSync(seed, { force: true });
      }
    });

    it(`${size.name}: the live bar's move control, the answer panel and its emoji, the leave dialog`, async () => {
      const host = await startHost();
      try {
        const { page, context, errors } = await open(host, size);
        await scriptLiveAndAnswers(page);
        await goLive(page);
        const root = page.getByTestId("live-root");
        await inside(page, root, "the live bar");

        // A click on Move opens the picker and a second one... lands on the picker: Escape closes it.
        await page.getByTestId("live-move").click();
        await page.getByTestId("position-picker").waitFor(WAIT);
        await page.keyboard.press("Escape");
        await page.getByTestId("position-picker").waitFor({ state: "detached", ...WAIT });
        // A drag moves the overlay with the pointer.
        const before = await root.boundingBox();
        const mv = await page.getByTestId("live-move").boundingBox();
        await page.mouse.move(mv.x + 10, mv.y + 10);
        await page.mouse.down();
        await page.mouse.move(mv.x - 20, mv.y + 60, { steps: 6 });
        await page.mouse.up();
        const after = await root.boundingBox();
        assert.equal(await page.getByTestId("position-picker").count(), 0, "a drag does not open the picker");
        assert.ok(Math.abs(after.y - Math.min(before.y + 50, size.height - after.height)) <= 2, `the live bar moved down (${before.y} -> ${after.y})`);
        assert.ok(Math.abs(after.x - Math.max(0, before.x - 30)) <= 2, `the live bar moved left (${before.x} -> ${after.x})`);

        // An answer in the coding layout: its section markers are drawn in colour, and the panel
        // with the bar stays inside the window.
        await page.getByTestId("act-answer").click();
        const panel = page.getByTestId("ai-panel");
        await panel.waitFor(WAIT);
        await page.getByText("Key Steps").waitFor(WAIT);
        await page.waitForFunction(() => document.fonts.status === "loaded");
        await page.screenshot({ path: join(artifacts, `live-answer-${size.name}.png`) });
        // (The laptop of the Code marker is grey in every emoji font; the key, the light bulb and
        // the star are not.)
        for (const label of ["Answer", "Key Steps", "Explanation"]) {
          const para = page.locator('[data-testid="ai-message"] p', { has: page.locator("b", { hasText: new RegExp(`^${label}$`) }) });
          const box = await para.boundingBox();
          const png = await page.screenshot({ clip: { x: box.x, y: box.y, width: 26, height: box.height }, path: join(artifacts, `marker-${label}-${size.name}.png`) });
          const n = await colourfulPixels(page, png);
          assert.ok(n > 10, `the ${label} marker is drawn in colour (${n} coloured pixels)`);
        }
        await page.mouse.move(2, 2);
        await inside(page, root, "the live bar with its answer");
        await page.screenshot({ path: join(artifacts, `live-answer-${size.name}.png`) });
        // "Collapse answers" folds the panel to one row until it is shown again.
        await page.getByTestId("ai-collapse").click();
        await panel.waitFor({ state: "detached", ...WAIT });
        await page.waitForTimeout(600); // several polls: the same answers keep it folded
        assert.equal(await panel.count(), 0);
        await page.getByTestId("ai-show").click();
        await panel.waitFor(WAIT);

        // The leave-or-end dialog.
        await page.getByTestId("end").click();
        const dialog = page.getByRole("dialog");
        await inside(page, dialog, "the leave-or-end dialog");
        await focusStaysInDialog(page, "leave or end");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached", ...WAIT });
        assert.equal(await focusedTestId(page), "end");
        assert.deepEqual(errors, []);
        await context.close();
      } finally {
        await host.stop();
      }
    });
  }

  it("800x600: every screen keeps the list's margins, the list comes back where it was, and long words wrap", async () => {
    const seed = join(tmpdir(), `vq-fit-margins-${process.pid}.json`);
    writeFileSync(seed, JSON.stringify([sessionRecord("s-1", { title: "Platform round", status: "ended", createdAt: Date.now() - 60_000, startedAt: Date.now() - 50_000, endedAt: Date.now() - 10_000 })]));
    const host = await startHost({ CVL_SEED_SESSIONS: seed, CVL_NO_AUTOSTART: "1" });
    try {
      const { page, context, errors } = await open(host, SIZES[0]);
      const id = (x) => page.getByTestId(x);
      const box = (sel) => page.locator(sel).first().evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: innerWidth - r.right, top: r.top, width: r.width };
      });
      // Centred as the list is, and at least the 12 px margin from each edge where it fits.
      const keepsMargins = async (sel, what) => {
        await page.waitForFunction(() => true);
        const b = await box(sel);
        assert.ok(Math.abs(b.left - b.right) <= 1, `${what}: ${b.left.toFixed(1)} px on the left, ${b.right.toFixed(1)} px on the right`);
        if (b.width + 24 <= 800) assert.ok(b.left >= 11.5 && b.right >= 11.5, `${what} touches the window's edge (${b.left.toFixed(1)}, ${b.right.toFixed(1)})`);
        return b;
      };
      const list = await keepsMargins('[data-testid="panel"]', "the list");
      await id("create-session").click();
      await id("create-screen").waitFor(WAIT);
      await keepsMargins('[data-testid="panel"]', "the create screen");
      await id("wizard-back").click();
      await id("session-list").waitFor(WAIT);
      assert.deepEqual(await keepsMargins('[data-testid="panel"]', "the list after Cancel"), list, "the list is back where it was");
      await id("open-settings").click();
      await id("settings-screen").waitFor(WAIT);
      assert.deepEqual(await keepsMargins('[data-testid="panel"]', "Settings"), list);
      await id("settings-back").click();
      await id("view-transcript-s-1").click();
      await id("session-detail").waitFor(WAIT);
      await keepsMargins('[data-testid="panel"]', "the session detail");
      await id("detail-close").click();
      await id("session-list").waitFor(WAIT);
      assert.deepEqual(await keepsMargins('[data-testid="panel"]', "the list after the detail"), list);
      await id("providers-pill").click();
      await id("screen-providers").waitFor(WAIT);
      assert.deepEqual(await keepsMargins('[data-testid="panel"]', "Providers"), list);

      // The wizard's test card with a 10,000-character name: it wraps inside the card.
      await id("providers-add").click();
      await id("wz-task-chat").click();
      await id("wz-host-local").click();
      await id("wz-preset-custom-local-chat").click(WAIT);
      await id("wz-advanced").click();
      await id("wz-name").fill("N".repeat(10_000));
      await id("wz-model-text").fill("my-model");
      await id("wz-next").click();
      await id("wz-run-test").waitFor(WAIT);
      assert.deepEqual(await overflowProblems(page, '[data-testid="wizard"]'), [], "the test card with a long name");
      await page.screenshot({ path: join(artifacts, "wizard-long-name-smallest.png") });
      await id("wz-cancel").click();
      await id("providers-back").click();
      await id("session-list").waitFor(WAIT);

      // The live bar, and an answer holding a word far wider than its panel.
      const word = "w".repeat(5000);
      await scriptLive(page);
      await page.route("**/__ipc/ask_start", (r) => r.fulfill(ipcOk(1)));
      await page.route("**/__ipc/ask_poll", (r) =>
        r.fulfill(ipcOk([{ id: 1, kind: "answer", question: `Q ${word}`, answer: `Lead ${word}\n- point ${word}\n\n${word}`, has_image: false, done: true, error: null, at_ms: Date.now(), context_note: null, interrupted: false }])),
      );
      await goLive(page);
      await keepsMargins('[data-testid="live-root"]', "the live bar");
      await id("act-answer").click();
      await id("ai-panel").waitFor(WAIT);
      // Measured once the panel has finished opening (a busy machine may still be animating it).
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => {}))));
      assert.deepEqual(await overflowProblems(page, '[data-testid="ai-panel"]'), [], "the answer panel with a long word");
      await keepsMargins('[data-testid="live-root"]', "the live bar with its answer");
      await page.screenshot({ path: join(artifacts, "live-long-word-smallest.png") });
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await host.stop();
      rmSync(seed, { force: true });
    }
  });

  it("a one-line error gets a small answer panel", async () => {
    const host = await startHost();
    try {
      const { page, context } = await open(host, SIZES[0]);
      await scriptLiveAndAnswers(page, { answers: false });
      await page.route("**/__ipc/ask_start", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "Nothing has been heard yet. Wait for the other side to speak." }) }));
      await goLive(page);
      await page.getByTestId("act-answer").click();
      await page.getByTestId("ai-notice").waitFor(WAIT);
      const box = await page.getByTestId("ai-panel").boundingBox();
      assert.ok(box.height < 140, `the panel takes its content's height (${box.height})`);
      await context.close();
    } finally {
      await host.stop();
    }
  });

  it("the adjusted colour pairs meet their thresholds in both themes", async () => {
    const seed = seedFile(2);
    const host = await startHost({ CVL_SEED_SESSIONS: seed });
    try {
      for (const theme of ["light", "dark"]) {
        const { page, context } = await open(host, SIZES[0]);
        await page.evaluate((t) => localStorage.setItem("cvl.theme", JSON.stringify(t)), theme);
        await page.reload();
        await page.getByTestId("panel").waitFor(WAIT);
        const dot = page.locator('[data-testid="row-status-s-0"] span').first();
        assert.ok((await contrast(dot, { indicator: true })) >= 3, `${theme}: the live dot`);
        await scriptLiveAndAnswers(page, { micSilent: true });
        await goLive(page);
        await page.getByTestId("act-chat").click();
        await page.getByTestId("chat-input").waitFor(WAIT);
        await page.getByTestId("mic-silent").waitFor(WAIT);
        const pairs = [
          ["the chat placeholder", page.getByTestId("chat-input"), { pseudo: "::placeholder" }, 4.5],
          ["the microphone-silent chip", page.getByTestId("mic-silent"), {}, 4.5],
          ["the End text", page.getByTestId("end"), {}, 4.5],
          ["the chat text", page.getByTestId("chat-input"), {}, 4.5],
        ];
        for (const [what, loc, opts, min] of pairs) {
          const r = await contrast(loc, opts);
          assert.ok(r >= min, `${theme}: ${what} has ${r.toFixed(2)}:1, needs ${min}:1`);
        }
        await page.screenshot({ path: join(artifacts, `live-chat-${theme}.png`) });
        await context.close();
      }
    } finally {
      await host.stop();
      rmSync(seed, { force: true });
    }
  });
});
