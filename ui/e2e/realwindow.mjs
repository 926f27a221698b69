// What the runs of the real application under X share (run them under tools/dev/with-services.sh):
// the executable under a private home with its shell trace on stdout, xdotool, where its
// overlay window is, and an X server of its own.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { hostMissing, uiDir } from "./testhost.mjs";

export const appPath = process.env.VQ_APP || resolve(uiDir, "../build/debug/apps/desktop/velquin");

/** Why a real-window run cannot go here (false when it can): no X display, application or test host. */
export function windowSkip(what) {
  if (!process.env.DISPLAY) return "needs an X display (run under tools/dev/with-services.sh)";
  if (!existsSync(appPath)) return `no application at ${appPath}`;
  return hostMissing(what) ? "no test host" : false;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const xdo = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

/**
 * The application under a private home (`extra` on top of its environment), with its trace on
 * stdout. `feed`: the test-only command feed (CVL_SHELL_COMMANDS) is opened for `send`.
 */
export function startApp(extra = {}, { feed = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), "vq-ui-window-"));
  let feedFd = null;
  if (feed) {
    execFileSync("mkfifo", ["-m", "600", join(root, "feed")]);
    feedFd = openSync(join(root, "feed"), "r+"); // a writer from the start, so the reader never sees its end
    extra = { ...extra, CVL_SHELL_COMMANDS: join(root, "feed") };
  }
  const env = { ...process.env };
  for (const k of ["CVL_ALLOW_MULTIPLE", "CVL_SETTINGS", "CVL_DATA_DIR", "CVL_NO_TRAY", "CVL_SHOW_FIRST_RUN", "CVL_SEED_SESSIONS"]) delete env[k];
  for (const d of ["home", "run", "data", "config", "cache"]) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
  Object.assign(env, {
    HOME: join(root, "home"),
    XDG_RUNTIME_DIR: join(root, "run"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_STATE_HOME: join(root, "state"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    CVL_SHELL_TRACE: "1",
    CVL_NO_AUTOSTART: "1",
    NO_AT_BRIDGE: "1",
    ...extra,
  });
  const child = spawn(appPath, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  const lines = [];
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  createInterface({ input: child.stdout }).on("line", (l) => {
    try {
      const j = JSON.parse(l);
      // When the line came: `seenAt` on the wall clock, to set beside the application's own
      // stamps (which it takes from the wall clock); `seenMono` on the monotonic clock, for the
      // time between lines or from a moment of the test's (taken with performance.now()).
      if (j && j.trace) {
        Object.defineProperty(j, "seenAt", { value: Date.now(), enumerable: false });
        lines.push(Object.defineProperty(j, "seenMono", { value: performance.now(), enumerable: false }));
      }
    } catch {
      // Not a trace line.
    }
  });
  return {
    /** The application's process id. */
    pid: child.pid,
    lines,
    exited,
    stderr: () => stderr,
    /** Sends a signal ("SIGTERM", "SIGHUP", "SIGKILL", ...). */
    signal: (name) => child.kill(name),
    /** Runs a command through the command feed (its answer is traced with "via": "feed"). */
    send(cmd, args = {}) {
      if (feedFd === null) throw new Error("started without the command feed");
      writeSync(feedFd, JSON.stringify({ cmd, args }) + "\n");
    },
    /** The first trace line from now on (or already seen) that `pred` accepts. */
    async waitFor(pred, what, ms = 90_000) {
      const deadline = performance.now() + ms;
      for (let seen = 0; performance.now() < deadline; await sleep(100)) {
        for (; seen < lines.length; seen++) if (pred(lines[seen])) return lines[seen];
      }
      throw new Error(`the application never showed ${what}; stderr:\n${stderr.slice(-2000)}`);
    },
    /** Runs a command through the command feed; resolves with its answer ({ok, result}). */
    async call(cmd, args = {}, ms = 60_000) {
      const from = lines.length;
      this.send(cmd, args);
      const deadline = performance.now() + ms;
      for (let seen = from; performance.now() < deadline; await sleep(50)) {
        for (; seen < lines.length; seen++) {
          const j = lines[seen];
          if (j.trace === "invoke" && j.cmd === cmd && j.via === "feed") return j;
        }
      }
      throw new Error(`the application never answered ${cmd}; stderr:\n${stderr.slice(-2000)}`);
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => {
          const t = setTimeout(() => (child.kill("SIGKILL"), r()), 10_000);
          child.once("exit", () => (clearTimeout(t), r()));
        });
      }
      if (feedFd !== null) closeSync(feedFd);
      feedFd = null;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/**
 * Moves the pointer to a point of the screen over the page and resolves once the window takes the
 * mouse there: it lets clicks through until its pointer follower has seen the pointer over one of
 * the page's rectangles, which a busy machine can delay well past any fixed pause. Needs the
 * command feed (`startApp(..., { feed: true })`).
 */
export async function pointAt(app, x, y) {
  xdo("mousemove", "--sync", String(Math.round(x)), String(Math.round(y)));
  const deadline = performance.now() + 90_000; // a hang guard: a busy machine takes seconds
  while ((await app.call("get_status")).result.click_through_ex_style !== false) {
    assert.ok(performance.now() < deadline, `the window never took the mouse at ${x},${y}`);
    await sleep(50);
  }
}

/** A press and release without moving, at a point over the page, once the window takes the mouse there. */
export async function pressAt(app, x, y) {
  await pointAt(app, x, y);
  xdo("click", "1");
}

/** The overlay window on the screen: its id and geometry. */
export async function overlayWindow(pid) {
  let win = "";
  // With the application's pid, its own window: another run's window of that name may still stand.
  // Both must hold (--all): by itself a pid also finds GDK's hidden leader window.
  const owner = pid ? ["--all", "--pid", String(pid)] : [];
  for (const deadline = performance.now() + 90_000; !win && performance.now() < deadline; ) {
    try {
      win = xdo("search", ...owner, "--name", "^cvl-overlay$").split("\n")[0];
    } catch {
      await sleep(100);
    }
  }
  assert.ok(win, "the overlay window");
  const geo = Object.fromEntries(
    xdo("getwindowgeometry", "--shell", win)
      .split("\n")
      .map((l) => l.split("=")),
  );
  const [x, y, width, height] = ["X", "Y", "WIDTH", "HEIGHT"].map((k) => Number(geo[k]));
  return { win, x, y, width, height };
}

/** The overlay window once the application's page has started, noted in the test's diagnostics. */
export async function startedWindow(app, t) {
  await app.waitFor((j) => j.trace === "invoke" && j.cmd === "app_flags", "the page's start");
  const w = await overlayWindow();
  t.diagnostic(`overlay window ${w.width}x${w.height} at ${w.x},${w.y}`);
  return w;
}

/**
 * An Xvfb of its own (1280x800), made the display of this process (and so of xdotool and the
 * application) until `stop`, which ends it and gives back the display there was.
 */
export async function privateXvfb() {
  // -noreset: otherwise the server starts afresh whenever its last client leaves, and the root's
  // colour a test set is gone if the window manager had not connected yet.
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise((ok, fail) => {
    let text = "";
    const t = setTimeout(() => fail(new Error("Xvfb named no display within 3 minutes")), 180_000);
    server.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(t);
        ok(text.trim());
      }
    });
    server.once("exit", (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
  const before = process.env.DISPLAY;
  process.env.DISPLAY = `:${number}`;
  return {
    number,
    stop() {
      server.kill("SIGTERM");
      if (before === undefined) delete process.env.DISPLAY;
      else process.env.DISPLAY = before;
    },
  };
}

/**
 * An Xvfb of its own with metacity (given its extra options, a compositor's say), made the
 * display of this process until `stop`; returned once metacity names itself on the root window.
 */
export async function privateDesktop(options = []) {
  const xserver = await privateXvfb();
  const wm = spawn("metacity", ["--sm-disable", "--replace", ...options], { stdio: "ignore" });
  const stop = () => {
    wm.kill("SIGTERM");
    xserver.stop();
  };
  // The bound only ends a hang: a busy machine may take long to start it.
  for (const deadline = performance.now() + 180_000; ; await sleep(100)) {
    try {
      if (execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" }).includes("window id")) break;
    } catch {
      // Not up yet.
    }
    if (wm.exitCode !== null || performance.now() > deadline) {
      stop();
      throw new Error(`metacity ${wm.exitCode !== null ? `ended (${wm.exitCode})` : "never came up"} on the test's X server`);
    }
  }
  return { number: xserver.number, xserver, stop };
}
