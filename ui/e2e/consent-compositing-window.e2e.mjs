// The first-run consent notice of the real application under X while a compositing manager
// starts just before the application, together with it, or just after it (metacity with its
// xrender compositor, in place of one that does not composite), ten runs each, each on an X server
// of its own (Xvfb; run it under tools/dev/with-services.sh for the session bus). Whether the
// screen is composited when the notice's dimmed backdrop is drawn decides how it may be drawn:
// translucent where a compositor blends it with the desktop, not at all where none does (there
// its pixels would come out black). Judged from pictures of the whole screen: once the notice is
// up and the compositor has started, the screen shows no black outside the page's own drawn
// rectangles (the desktop is one bright colour; dimmed by the backdrop it stays far from black).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { uiDir } from "./testhost.mjs";
import { privateXvfb, sleep, startApp, windowSkip } from "./realwindow.mjs";

const artifacts = resolve(uiDir, "../test-artifacts/ui/consent-compositing");
const skip = windowSkip("the consent notice under a starting compositor");
const RUNS = Number(process.env.VQ_COMPOSITING_RUNS || 10);

/** An Xvfb of its own, made the display of this process (and of the application) until `stop`. */
async function xvfb() {
  const xserver = await privateXvfb();
  const number = xserver.number;
  const wms = [];
  const stop = () => {
    for (const wm of wms) wm.kill("SIGTERM");
    xserver.stop();
  };
  // The desktop: one bright colour, as a picture on the root window (a compositor draws that; it
  // does not draw a root window's plain background colour).
  const green = join(tmpdir(), `vq-desktop-${number}.png`);
  try {
    execFileSync("convert", ["-size", "1280x800", "xc:#20c040", green]);
  } catch (e) {
    stop();
    throw e;
  }
  try {
    execFileSync("display", ["-window", "root", green], { stdio: "ignore" });
  } catch {
    // It sets the picture and may still exit with a complaint about the window manager's hints.
  }
  rmSync(green, { force: true });
  return {
    /** metacity with the compositor given ("xrender" or "none"), replacing the one running. */
    windowManager(compositor) {
      const wm = spawn("metacity", ["--sm-disable", "--replace", `--compositor=${compositor}`], { stdio: "ignore" });
      wms.push(wm);
      return wm;
    },
    stop,
  };
}

/** The overlay's place on the screen and the rectangles the page draws on every screen. */
async function overlayState(app) {
  const status = (await app.call("get_status")).result;
  const rects = status.interactive_rects ?? [];
  const [l, t, r, b] = status.window_rect;
  const whole = (x) => x.x <= 0 && x.y <= 0 && x.w >= r - l - 1 && x.h >= b - t - 1;
  return { at: status.window_rect, drawn: rects.filter((x) => !whole(x)), backdrops: rects.filter(whole) };
}

/** Black pixels of the whole screen outside the page's drawn rectangles (each widened by 2). */
function blackOutside(state) {
  const [w, h] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ").map(Number);
  const rgb = execFileSync("import", ["-window", "root", "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
  const [left, top] = state.at;
  const boxes = state.drawn.map((r) => [left + r.x - 2, top + r.y - 2, left + r.x + r.w + 2, top + r.y + r.h + 2]);
  let black = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      if (rgb[i] + rgb[i + 1] + rgb[i + 2] >= 90) continue;
      if (boxes.some(([l, t, r, b]) => x >= l && x < r && y >= t && y < b)) continue;
      black++;
    }
  }
  return { black, share: black / (w * h) };
}

async function waitNotice(app) {
  const deadline = performance.now() + 90_000;
  for (;;) {
    try {
      const state = await overlayState(app);
      if (state.backdrops.length > 0) return state;
    } catch {
      // Not answering yet.
    }
    assert.ok(performance.now() < deadline, "the consent notice never showed");
    await sleep(200);
  }
}

describe("the consent notice while a compositing manager starts", { skip }, () => {
  for (const when of ["before", "together", "after"]) {
    it(`a compositor starting ${when === "together" ? "together with" : `just ${when}`} the application never leaves a black backdrop`, async (t) => {
      for (let run = 1; run <= RUNS; run++) {
        const display = await xvfb();
        let app = null;
        try {
          if (when === "before") {
            display.windowManager("xrender");
            app = startApp({}, { feed: true });
          } else if (when === "together") {
            app = startApp({}, { feed: true });
            display.windowManager("xrender");
          } else {
            const plain = display.windowManager("none");
            app = startApp({}, { feed: true });
            await app.waitFor((j) => j.trace === "loaded", "the page's load");
            display.windowManager("xrender");
            await new Promise((r) => (plain.exitCode !== null ? r() : plain.once("exit", r)));
          }
          let state = await waitNotice(app);
          // Settled once the screen shows no black outside the page's rectangles; a backdrop drawn
          // for the wrong screen stays black.
          let found = null;
          const deadline = performance.now() + 60_000;
          do {
            state = await overlayState(app);
            assert.ok(state.backdrops.length > 0, "the notice is still open");
            found = blackOutside(state);
            if (found.black === 0) break;
            await sleep(250);
          } while (performance.now() < deadline);
          if (found.black !== 0) {
            mkdirSync(artifacts, { recursive: true });
            execFileSync("import", ["-window", "root", join(artifacts, `${when}-${run}.png`)]);
          }
          assert.equal(found.black, 0, `run ${run}: ${(found.share * 100).toFixed(1)} % of the screen is black around the notice`);
          t.diagnostic(`run ${run}: no black around the notice`);
        } finally {
          if (app) await app.stop();
          display.stop();
        }
      }
    });
  }
});
