// One scripted run of the real application under X (run it under tools/dev/with-services.sh): a
// fresh start shows the consent notice in the 800 x 600 overlay window with its "I understand"
// button in view, without scrolling, and a click there accepts it. Where the button is comes from
// the same page at the window's size in headless Chromium; the screen shows whether it is there.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join, resolve } from "node:path";
import { WAIT, startHost, suiteBrowser, uiDir } from "./testhost.mjs";
import { pressAt, sleep, startApp, startedWindow, windowSkip } from "./realwindow.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/consent-window");
const skip = windowSkip("the consent window run");

// The colour of one screen pixel, from a screenshot of the whole screen.
function pixel(x, y, name) {
  const file = join(artifacts, `${name}.png`);
  execFileSync("import", ["-window", "root", file]);
  const txt = execFileSync("convert", [file, "-crop", `1x1+${x}+${y}`, "+repage", "-depth", "8", "txt:-"], { encoding: "utf8" });
  const m = /\((\d+),(\d+),(\d+)/.exec(txt.split("\n")[1] ?? "");
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}
// The accent yellow (#fed24a) of the button, give or take anti-aliasing and hover shading.
const isAccent = (c) => c !== null && c[0] > 220 && c[1] > 180 && c[2] < 140;

describe("consent notice in the real window", { skip }, () => {
  const browser = suiteBrowser({ artifacts });

  it("a fresh start can accept the notice without scrolling", async (t) => {
    const app = startApp({}, { feed: true });
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1" });
    try {
      const { x: wx, y: wy, width: ww, height: wh } = await startedWindow(app, t);

      // The twin at the window's size says where the button is; it is in view there.
      const context = await browser().newContext({ viewport: { width: ww, height: wh } });
      const twin = await context.newPage();
      await twin.goto(host.url);
      const accept = twin.getByTestId("consent-accept");
      await accept.waitFor(WAIT);
      const box = await accept.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= wh, `the button lies inside the ${ww}x${wh} window: ${JSON.stringify(box)}`);
      const x = Math.round(wx + box.x + box.width / 2 + 20);
      const y = Math.round(wy + box.y + box.height / 2);

      // The real window draws the button there (given time for its fonts and first layout; the bound
      // guards a hang).
      let before = null;
      for (const until = performance.now() + 60_000; !isAccent(before) && performance.now() < until; ) {
        await sleep(250);
        before = pixel(x, y, "before");
      }
      assert.ok(isAccent(before), `the accept button shows at ${x},${y} in the real window (found ${before})`);
      // A point of the notice's left margin, outside the panel below it: light while the notice
      // shows, the see-through window (black on this screen) once it is gone.
      const dialog = await twin.getByRole("dialog").boundingBox();
      const mx = Math.round(wx + dialog.x + 12);
      const my = Math.round(wy + dialog.y + dialog.height / 2);
      const light = (c) => c !== null && c[0] + c[1] + c[2] > 600;
      assert.ok(light(pixel(mx, my, "margin-before")), "the notice's margin shows");
      await pressAt(app, x, y);
      let margin = null;
      for (const until = performance.now() + 60_000; (margin === null || light(margin)) && performance.now() < until; ) {
        await sleep(250);
        margin = pixel(mx, my, "after");
      }
      assert.ok(!light(margin), `the notice closed after the click (found ${margin} at ${mx},${my})`);
      await context.close();
    } finally {
      await host.stop();
      await app.stop();
    }
  });
});
