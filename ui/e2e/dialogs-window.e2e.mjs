// Dialogs of the real application under X without a compositing manager, on an X server of the
// test's own (Xvfb with metacity --compositor=none; run it under tools/dev/with-services.sh for
// the session bus): there the window's translucent pixels cannot show the desktop and would come
// out black, so a dialog's dimmed backdrop is not drawn (and there the desktop takes the clicks,
// as it shows), while it still takes the clicks over the page behind the dialog. The desktop (the root window's background, which shows without a compositor) is one
// colour; a picture of the whole screen may show something else only where the page draws its
// rectangles (the panel, the dialog's card), as the window reports them. Where to click is
// measured on the same page in headless Chromium at the window's size.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { WAIT, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { pressAt, privateDesktop, sleep, startApp, startedWindow, windowSkip, xdo } from "./realwindow.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/dialogs-window");
const skip = windowSkip("the dialogs window run");
const DESKTOP = [0x20, 0xc0, 0x40];

/** The whole screen as 8-bit RGB. */
function screen() {
  const [w, h] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ").map(Number);
  const rgb = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
  return { w, h, rgb };
}

/**
 * The overlay's state (get_status): its place on the screen and its rectangles, split into the
 * layers over the whole window (a dialog's backdrop, the position picker's) and the others, which
 * the page draws on every screen.
 */
async function overlayState(app) {
  const status = (await app.call("get_status")).result;
  const rects = status.interactive_rects ?? [];
  const [l, t, r, b] = status.window_rect;
  const whole = (x) => x.x <= 0 && x.y <= 0 && x.w >= r - l - 1 && x.h >= b - t - 1;
  return {
    at: status.window_rect,
    drawn: rects.filter((x) => !whole(x)),
    backdrops: rects.filter(whole),
    all: rects,
  };
}

/**
 * The screen's pixels that are not the desktop's colour outside the page's drawn rectangles
 * (each widened by two pixels for the window's shape, which rounds its edges outwards), and how
 * many of them are black.
 */
function strayPixels(shot, state) {
  const [left, top] = state.at;
  const boxes = state.drawn.map((r) => [left + r.x - 2, top + r.y - 2, left + r.x + r.w + 2, top + r.y + r.h + 2]);
  let stray = 0;
  let black = 0;
  for (let y = 0; y < shot.h; y++) {
    for (let x = 0; x < shot.w; x++) {
      if (boxes.some(([l, t, r, b]) => x >= l && x < r && y >= t && y < b)) continue;
      const i = (y * shot.w + x) * 3;
      const d = Math.abs(shot.rgb[i] - DESKTOP[0]) + Math.abs(shot.rgb[i + 1] - DESKTOP[1]) + Math.abs(shot.rgb[i + 2] - DESKTOP[2]);
      if (d > 60) {
        stray++;
        if (shot.rgb[i] + shot.rgb[i + 1] + shot.rgb[i + 2] < 90) black++;
      }
    }
  }
  return { stray, black, share: stray / (shot.w * shot.h) };
}

/** Waits until the window reports rectangles that `pred` accepts. */
async function waitState(app, pred, what, ms = 60_000) {
  const deadline = performance.now() + ms;
  let state = null;
  while (performance.now() < deadline) {
    state = await overlayState(app);
    if (pred(state)) return state;
    await sleep(200);
  }
  throw new Error(`the window never showed ${what}: ${JSON.stringify(state?.all)}`);
}

/** Waits until the screen shows nothing but the desktop outside the page's drawn rectangles. */
async function expectDesktopAround(app, what, ms = 60_000) {
  const deadline = performance.now() + ms;
  let found = null;
  while (performance.now() < deadline) {
    const state = await overlayState(app);
    assert.ok(state.backdrops.length > 0, `${what} is open (a backdrop among the rectangles)`);
    found = strayPixels(screen(), state);
    if (found.stray === 0) return state;
    await sleep(250);
  }
  execFileSync("import", ["-window", "root", join(artifacts, `${what.replace(/ /g, "-")}.png`)]);
  assert.fail(
    `${what}: ${found.stray} pixels (${(found.share * 100).toFixed(1)} % of the screen, ${found.black} black) are not the desktop outside the page's rectangles`,
  );
}

/**
 * Xvfb with metacity not compositing, made the display of this process (and so of xdotool, import
 * and the application) until `stop`.
 */
const privateDisplay = () => privateDesktop(["--compositor=none"]);

const click = pressAt;

describe("dialogs in the real window without a compositing manager", { skip }, () => {
  const browser = suiteBrowser({ artifacts });

  it("the consent notice, the data dialog and the position picker leave the desktop visible around them; the page behind them takes no clicks", async (t) => {
    const display = await privateDisplay();
    execFileSync("xsetroot", ["-solid", "#20c040"]);
    const app = startApp({}, { feed: true }); // a first start: the consent notice shows
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1" });
    try {
      const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);

      // The consent notice: its card and the panel behind it are drawn, the rest is the desktop.
      let state = await waitState(app, (s) => s.backdrops.length > 0, "the consent notice");
      state = await expectDesktopAround(app, "the consent notice");
      // A press on the panel beside the card lands on the backdrop, which closes the notice for
      // now: it does not reach the panel behind it.
      const card = state.drawn.find((r) => r.r === 20); // the dialog's rounded card
      const panel = state.drawn.find((r) => r.r === 12);
      assert.ok(card && panel, `the notice's card and the panel among the rectangles: ${JSON.stringify(state.all)}`);
      assert.ok(panel.y < card.y, "the panel shows above the card");
      const [left, top] = state.at;
      await click(app, left + panel.x + panel.w / 2, top + (panel.y + card.y) / 2);
      await waitState(app, (s) => s.backdrops.length === 0, "the notice closed by the press beside it");

      // The twin at the window's size says where the header's buttons are.
      const context = await browser().newContext({ viewport: { width: ww, height: wh } });
      const twin = await context.newPage();
      await twin.goto(host.url);
      await twin.getByTestId("consent-accept").click(WAIT);
      const centre = async (id) => {
        const el = twin.getByTestId(id);
        await el.waitFor(WAIT);
        const b = await el.boundingBox();
        return [wx + b.x + b.width / 2, wy + b.y + b.height / 2];
      };

      // "Your data" from the More menu.
      const more = await centre("more");
      await twin.getByTestId("more").click(WAIT);
      const yourData = await centre("menu-your-data");
      await click(app, ...more);
      await waitState(app, (s) => s.drawn.length >= 2, "the More menu");
      await click(app, ...yourData);
      await waitState(app, (s) => s.backdrops.length > 0, "the data dialog");
      await expectDesktopAround(app, "the data dialog");
      xdo("key", "Escape");
      await waitState(app, (s) => s.backdrops.length === 0, "the data dialog closed");

      // The position picker: its zones' sketches are drawn, its dimmed layer is not.
      await click(app, ...(await centre("move")));
      await waitState(app, (s) => s.backdrops.length > 0, "the position picker");
      await expectDesktopAround(app, "the position picker");
      await context.close();
    } finally {
      await host.stop();
      await app.stop();
      display.stop();
    }
  });
});
