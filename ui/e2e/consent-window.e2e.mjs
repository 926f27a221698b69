// One scripted run of the real application under X (run it under tools/dev/with-services.sh): a
// fresh start shows the consent notice in the 800 x 600 overlay window with its "I understand"
// button in view, without scrolling, and a click there accepts it. Where the button is comes from
// the same page at the window's size in headless Chromium; the screen shows whether it is there.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { WAIT, hostMissing, launchBrowser, startHost, uiDir } from "./testhost.mjs";

const appPath = process.env.VQ_APP || resolve(uiDir, "../build/debug/apps/desktop/velquin");
const artifacts = resolve(uiDir, "../test-artifacts/ui/consent-window");
const skip = !process.env.DISPLAY ? "needs an X display (run under tools/dev/with-services.sh)" : !existsSync(appPath) ? `no application at ${appPath}` : hostMissing("the consent window run") ? "no test host" : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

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
  let browser;
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it("a fresh start can accept the notice without scrolling", async (t) => {
    const root = mkdtempSync(join(tmpdir(), "vq-ui-consent-"));
    const env = { ...process.env };
    for (const k of ["CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_NO_TRAY", "CVL_SHOW_FIRST_RUN", "CVL_SEED_SESSIONS"]) delete env[k];
    for (const d of ["home", "run", "data", "config", "cache"]) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
    Object.assign(env, {
      HOME: join(root, "home"),
      XDG_RUNTIME_DIR: join(root, "run"),
      XDG_DATA_HOME: join(root, "data"),
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_CACHE_HOME: join(root, "cache"),
      CVL_SHELL_TRACE: "1",
      CVL_NO_AUTOSTART: "1",
      NO_AT_BRIDGE: "1",
    });
    const child = spawn(appPath, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const seen = [];
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    createInterface({ input: child.stdout }).on("line", (l) => {
      try {
        seen.push(JSON.parse(l));
      } catch {
        // Not a trace line.
      }
    });
    const host = await startHost({ CVL_SHOW_FIRST_RUN: "1" });
    try {
      for (let i = 0; i < 900 && !seen.some((j) => j.trace === "invoke" && j.cmd === "app_flags"); i++) await sleep(100);
      assert.ok(seen.some((j) => j.cmd === "app_flags"), `the page started; stderr:\n${stderr.slice(-2000)}`);
      let win = "";
      for (let i = 0; i < 100 && !win; i++) {
        try {
          win = xdo("search", "--name", "^cvl-overlay$").split("\n")[0];
        } catch {
          await sleep(100);
        }
      }
      assert.ok(win, "the overlay window");
      const geo = Object.fromEntries(xdo("getwindowgeometry", "--shell", win).split("\n").map((l) => l.split("=")));
      const [wx, wy, ww, wh] = ["X", "Y", "WIDTH", "HEIGHT"].map((k) => Number(geo[k]));
      t.diagnostic(`overlay window ${ww}x${wh} at ${wx},${wy}`);

      // The twin at the window's size says where the button is; it is in view there.
      const context = await browser.newContext({ viewport: { width: ww, height: wh } });
      const twin = await context.newPage();
      await twin.goto(host.url);
      const accept = twin.getByTestId("consent-accept");
      await accept.waitFor(WAIT);
      const box = await accept.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= wh, `the button lies inside the ${ww}x${wh} window: ${JSON.stringify(box)}`);
      const x = Math.round(wx + box.x + box.width / 2 + 20);
      const y = Math.round(wy + box.y + box.height / 2);

      // The real window draws the button there (given time for its fonts and first layout).
      let before = null;
      for (let i = 0; i < 40 && !isAccent(before); i++) {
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
      xdo("mousemove", "--sync", String(x), String(y));
      await sleep(200);
      xdo("click", "1");
      let margin = null;
      for (let i = 0; i < 40 && (margin === null || light(margin)); i++) {
        await sleep(250);
        margin = pixel(mx, my, "after");
      }
      assert.ok(!light(margin), `the notice closed after the click (found ${margin} at ${mx},${my})`);
      await context.close();
    } finally {
      await host.stop();
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => {
          const timer = setTimeout(() => (child.kill("SIGKILL"), r()), 10_000);
          child.once("exit", () => (clearTimeout(timer), r()));
        });
      }
      rmSync(root, { recursive: true, force: true });
    }
  });
});
