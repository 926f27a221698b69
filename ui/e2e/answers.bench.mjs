// How quick the page stays with long answers held: headless Chromium (Debian's) on the test
// host's page, a live bar on a scripted sound side, and asks answered by a loopback chat server
// through the real ask commands. For each case (one short answer, one 1 MiB answer, a short and a
// nearly 1 MiB answer while they stream, three of 1 MiB), once the answers are finished (or while
// it streams):
// the largest `ask_poll` reply, the page's long tasks over 5 s, and how long a key typed into the
// chat box takes to reach the screen. A benchmark, not a test: it prints its figures side by side,
// measured in one run.
//
//   VQ_TESTHOST=$PWD/../build/debug/apps/desktop/velquin-testhost tools/dev/with-services.sh node e2e/answers.bench.mjs
import { createServer } from "node:http";
import { hostMissing, launchBrowser, openPanel, startHost } from "./testhost.mjs";
import { goLive, scriptLive } from "./scripted-live.mjs";

const MIB = 1 << 20;

/** Answer text in the model's light formatting: paragraphs, sections, bullets and code. */
function longAnswer(bytes) {
  const parts = [];
  let n = 0;
  let size = 0;
  while (size < bytes) {
    const block =
      `Paragraph ${n} explains the **approach** in a few plain sentences, as a model would write them.\n` +
      `**Key Steps:**\n- Read the input number ${n}\n  - and check its bounds\n- Keep the result\n` +
      "```js\n" + `const value${n} = compute(${n});\nconsole.log(value${n});\n` + "```\n\n";
    parts.push(block);
    size += block.length;
    n++;
  }
  return parts.join("");
}

/**
 * How the streaming answer goes on once it holds STREAM_FIRST bytes (nearly all of the 1 MiB an
 * answer may hold): a piece of STREAM_PIECE bytes every STREAM_EVERY_MS (about 2 KiB/s, a fast
 * model), for STREAM_MORE bytes (about 20 s).
 */
const STREAM_FIRST = MIB - 64 * 1024;
// The start of the short one that streams the same way (its baseline).
const STREAM_SHORT = 2048;
const STREAM_PIECE = 64;
const STREAM_EVERY_MS = 30;
const STREAM_MORE = 40 * 1024;

/**
 * An OpenAI-style chat server: a question holding "LONG" gets a stream of more than 1 MiB at once;
 * one holding "STREAM" nearly as much at once ("SHORT STREAM": 2 KiB), and then more as a model
 * writes it, piece by piece.
 */
const first = longAnswer(STREAM_FIRST).slice(0, STREAM_FIRST);

async function startChat() {
  const long = longAnswer(MIB + 64 * 1024);
  const more = longAnswer(STREAM_MORE);
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      if (!req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end("{}");
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const piece = (t) => `data: ${JSON.stringify({ choices: [{ delta: { content: t }, finish_reason: null }] })}\n\n`;
      const end = `data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: "stop" }] })}\n\ndata: [DONE]\n\n`;
      if (body.includes("STREAM")) {
        const lead = body.includes("SHORT") ? first.slice(0, STREAM_SHORT) : first;
        for (let i = 0; i < lead.length; i += 4096) res.write(piece(lead.slice(i, i + 4096)));
        let at = 0;
        const timer = setInterval(() => {
          if (res.destroyed) return clearInterval(timer);
          res.write(piece(more.slice(at, at + STREAM_PIECE)));
          at += STREAM_PIECE;
          if (at >= more.length) {
            clearInterval(timer);
            res.end(end);
          }
        }, STREAM_EVERY_MS);
        res.on("close", () => clearInterval(timer));
        return;
      }
      const text = body.includes("LONG") ? long : "A short answer.";
      for (let i = 0; i < text.length; i += 4096) {
        res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text.slice(i, i + 4096) }, finish_reason: null }] })}\n\n`);
      }
      res.write(`data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

/** Until the newest answer has grown past `bytes` (it is still streaming then). */
async function untilGrown(host, count, bytes) {
  for (;;) {
    const list = (await host.ipc("ask_poll")).ok ?? [];
    if (list.length === count && list[count - 1].answer.length >= bytes) return list;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function untilDone(host, count) {
  for (;;) {
    const list = (await host.ipc("ask_poll")).ok ?? [];
    if (list.length === count && list.every((e) => e.done)) return list;
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function measure(page, pollSizes) {
  await page.evaluate(() => {
    window.__long = [];
    window.__typed = [];
  });
  pollSizes.length = 0;
  const input = page.getByTestId("chat-input");
  await input.click();
  // VQ_BENCH_METRICS=1 adds the renderer's own time in layout, style and script for each case.
  const cdp = process.env.VQ_BENCH_METRICS ? await page.context().newCDPSession(page) : null;
  if (cdp) await cdp.send("Performance.enable");
  const m0 = cdp ? (await cdp.send("Performance.getMetrics")).metrics : null;
  const started = performance.now();
  // 5 s of typing, a key every 100 ms, with the answers unchanged.
  while (performance.now() - started < 5000) {
    await page.keyboard.type("abcdefghij", { delay: 100 });
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Backspace");
  }
  if (cdp) {
    const m1 = (await cdp.send("Performance.getMetrics")).metrics;
    const get = (m, n) => m.find((x) => x.name === n)?.value ?? 0;
    console.log(["LayoutDuration", "RecalcStyleDuration", "ScriptDuration", "TaskDuration", "LayoutCount", "RecalcStyleCount"].map((n) => `${n}=${(get(m1, n) - get(m0, n)).toFixed(3)}`).join(" "));
  }
  const r = await page.evaluate(() => ({ long: window.__long, typed: window.__typed }));
  const typed = r.typed.slice().sort((a, b) => a - b);
  const pick = (q) => (typed.length ? typed[Math.min(typed.length - 1, Math.floor(q * typed.length))] : NaN);
  return {
    poll: pollSizes.length ? Math.max(...pollSizes) : NaN,
    longCount: r.long.length,
    longTotal: r.long.reduce((a, b) => a + b, 0),
    longMax: r.long.length ? Math.max(...r.long) : 0,
    typedMedian: pick(0.5),
    typedP95: pick(0.95),
    keys: typed.length,
  };
}

async function main() {
  if (hostMissing("the answers benchmark")) return;
  const chat = await startChat();
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    await host.ipc("providers_upsert", { profile: { id: "bench", name: "Bench", protocol: "openai-chat", base_url: chat.url, model: "m", uses_api_key: false } });
    await host.ipc("providers_set_active", { id: "bench" });
    const { page, context } = await openPanel(browser, host, { viewport: { width: 1280, height: 900 } }, async (ctx) => {
      await ctx.addInitScript(() => {
        window.__long = [];
        window.__typed = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__long.push(e.duration);
        }).observe({ type: "longtask", buffered: true });
        // From a key's press to the next frame drawn after it.
        document.addEventListener(
          "keydown",
          () => {
            const t0 = performance.now();
            requestAnimationFrame(() => setTimeout(() => window.__typed.push(performance.now() - t0), 0));
          },
          true,
        );
      });
    });
    const pollSizes = [];
    page.on("response", async (r) => {
      if (!r.url().endsWith("/__ipc/ask_poll")) return;
      try {
        pollSizes.push((await r.body()).length);
      } catch {
        // The page went on.
      }
    });
    await scriptLive(page);
    await goLive(page);
    await page.getByTestId("act-chat").click();

    const cases = [
      { name: "one short", questions: ["A short one?"] },
      { name: "one 1 MiB", questions: ["LONG one?"] },
      // Typed into while an answer goes on streaming: a short one, and one nearly 1 MiB long already.
      { name: "one short, streaming", questions: ["SHORT STREAM one?"], streaming: STREAM_SHORT },
      { name: "one 1 MiB, streaming", questions: ["STREAM one?"], streaming: STREAM_FIRST },
      { name: "three 1 MiB", questions: ["LONG one?", "LONG two?", "LONG three?"] },
    ];
    const rows = [];
    for (const c of cases) {
      await host.ipc("ask_clear");
      let n = 0;
      for (const q of c.questions) {
        await page.getByTestId("chat-input").fill(q);
        await page.keyboard.press("Enter");
        n++;
        if (c.streaming) await untilGrown(host, n, c.streaming);
        else await untilDone(host, n);
      }
      if (c.streaming) {
        // Measured once the page shows all that came at once: from then on only the stream's pieces come.
        const lastParagraph = first.slice(0, c.streaming).match(/Paragraph \d+/g).at(-2);
        await page.waitForFunction((p) => document.querySelector('[data-testid="ai-answer"]')?.textContent.includes(p), lastParagraph, { timeout: 120_000 });
        await page.waitForTimeout(1000);
        const m = await measure(page, pollSizes);
        const streamed = (await host.ipc("ask_poll")).ok ?? [];
        if (streamed.some((e) => e.done)) console.log(`${c.name}: the answer ended before the typing did; the figures cover less than 5 s of it`);
        rows.push({ name: c.name, ...m });
        await untilDone(host, n);
        continue;
      }
      // The page has taken the finished answers when the panel's footer stops pulsing.
      await page.waitForFunction(() => !document.querySelector('[data-testid="ai-message"] .animate-pulse'), null, { timeout: 120_000 });
      await page.waitForTimeout(1000);
      rows.push({ name: c.name, ...(await measure(page, pollSizes)) });
    }
    const f = (v, unit = "") => (Number.isFinite(v) ? `${Math.round(v).toLocaleString("en-US")}${unit}` : "-");
    console.log(`load: ${(await import("node:os")).loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    console.log("| answers held | largest ask_poll | long tasks in 5 s | longest task | key to screen, median | p95 |");
    console.log("|---|---|---|---|---|---|");
    for (const r of rows)
      console.log(`| ${r.name} | ${f(r.poll, " B")} | ${r.longCount} (${f(r.longTotal, " ms")}) | ${f(r.longMax, " ms")} | ${f(r.typedMedian, " ms")} | ${f(r.typedP95, " ms")} |`);
    await context.close();
  } finally {
    await browser.close();
    await host.stop();
    await chat.close();
  }
}

await main();
