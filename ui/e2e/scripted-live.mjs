// A live session on a scripted sound side, for page tests that need the live bar without real
// audio: the native live commands answered by routes of the page (or its browser context), and
// the clicks that take the page from the session list to the connected live bar.
import { WAIT } from "./testhost.mjs";

/** A routed command's answer carrying `body` as its result. */
export const ipcOk = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: body }) });

/** live_poll's answer: no lines, quiet levels, no errors, both devices named; `over` on top. */
export function livePoll(running, over = {}) {
  return {
    running,
    lines: [],
    cursor: 0,
    system_level: 0,
    mic_level: 0,
    stt_errors: 0,
    stream_errors: 0,
    mic_silent_ms: 0,
    health: "ok",
    health_message: "",
    system_device: "Speakers",
    mic_device: "Headset",
    system_muted: false,
    mic_muted: false,
    ...over,
  };
}

/**
 * Answers live_start, live_stop and live_poll on `target` (a page or a browser context), the
 * poll with `poll` on top of livePoll's answer. Resolves with the session's state: its `running`
 * tells whether the page has a session going.
 */
export async function scriptLive(target, { poll = {} } = {}) {
  const live = { running: false };
  await target.route("**/__ipc/live_start", (r) => {
    live.running = true;
    return r.fulfill(ipcOk({ stt: "scripted", system_device: "Speakers", mic_device: "Headset" }));
  });
  await target.route("**/__ipc/live_stop", (r) => {
    live.running = false;
    return r.fulfill(ipcOk(null));
  });
  await target.route("**/__ipc/live_poll", (r) => r.fulfill(ipcOk(livePoll(live.running, poll))));
  return live;
}

/** From the session list through the new-session form and the connect screen to the live bar. */
export async function goLive(page) {
  await page.getByTestId("create-session").click();
  await page.getByTestId("wizard-next").click();
  await page.getByTestId("wizard-next").click();
  await page.getByTestId("start-session").click();
  await page.getByTestId("connect").click();
  await page.getByTestId("live-bar").waitFor(WAIT);
}
