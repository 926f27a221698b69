// Loopback peers for the provider browser tests, on 127.0.0.1 only.
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";

export const GOOD_KEY = "sk-loopback-good";

/**
 * A port on 127.0.0.1 that nothing listens on right now, for a server started next. Drawn below
 * the kernel's ephemeral range: a port the kernel chose could become the source port of another
 * test's outgoing connection before the server binds it.
 */
export async function freePort() {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((ok) => {
      const s = createTcpServer();
      s.once("error", () => ok(false));
      s.listen({ port, host: "127.0.0.1", exclusive: true }, () => s.close(() => ok(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port on 127.0.0.1 between 20000 and 32000");
}

/**
 * An OpenAI-style server on 127.0.0.1 that lets GOOD_KEY only in: it notes every request in
 * `seen`, lists `models`, and hands the rest to `answer(req, body, send, res)`, which returns
 * whether it answered (a 404 follows when it did not).
 */
async function startOpenAiStyleServer(models, answer) {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, type: req.headers["content-type"] ?? "", bytes: body.length });
      const send = (code, json) => {
        res.writeHead(code, { "Content-Type": "application/json" });
        res.end(JSON.stringify(json));
      };
      if (req.headers.authorization !== `Bearer ${GOOD_KEY}`) {
        return send(401, { error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } });
      }
      if (req.method === "GET" && req.url.endsWith("/models")) {
        return send(200, { object: "list", data: models.map((id) => ({ id, object: "model" })) });
      }
      if (!answer(req, body, send, res)) send(404, { error: { message: "not found" } });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, seen, close: () => new Promise((r) => server.close(r)) };
}

/** An OpenAI-compatible chat server on 127.0.0.1: models and chat completions for GOOD_KEY only. */
export function startChatServer() {
  return startOpenAiStyleServer(["loop-small", "loop-large"], (req, body, send, res) => {
    if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) return false;
    const stream = (() => {
      try {
        return JSON.parse(body.toString("utf8")).stream === true;
      } catch {
        return false;
      }
    })();
    if (stream) {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "OK" }, finish_reason: null }] })}\n\n`);
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
      res.end("data: [DONE]\n\n");
    } else {
      send(200, { id: "c1", object: "chat.completion", model: "loop-small", choices: [{ index: 0, message: { role: "assistant", content: "OK" }, finish_reason: "stop" }] });
    }
    return true;
  });
}

/**
 * An OpenAI-style chat server on 127.0.0.1 that streams its answer one word every 400 ms, for
 * minutes (and 404s the rest): an answer still coming whenever a test acts.
 */
export async function startTrickleChat() {
  const words = "The budget for the next quarter is set at four hundred thousand and most of it goes to hiring".split(" ");
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end('{"error":{"message":"not found"}}');
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      let n = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        // Long enough to be cut off: the words again and again, for minutes.
        const word = words[n % words.length];
        n += 1;
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: (n > 1 ? " " : "") + word }, finish_reason: null }] })}\n\n`);
        if (n >= 600) {
          clearInterval(timer);
          res.end("data: [DONE]\n\n");
        }
      }, 400);
      res.on("close", () => clearInterval(timer));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * A chat server on 127.0.0.1 speaking both chat-completions (`/v1/chat/completions`) and the
 * Messages API (`/v1/messages`), streaming for each request the reply that `replies` gives for the
 * key found last in the request body (a word of the question): a list of event texts,
 * sent in order, the connection closed after the last. Unknown questions get a 404.
 */
export async function startScriptedChat(replies) {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const chat = req.method === "POST" && (req.url.endsWith("/chat/completions") || req.url.endsWith("/messages"));
      // The question asked comes last; earlier answers to other questions may be quoted before it.
      const key = chat ? Object.keys(replies).filter((k) => body.includes(k)).sort((a, b) => body.lastIndexOf(b) - body.lastIndexOf(a))[0] : undefined;
      if (!key) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end('{"error":{"message":"not found"}}');
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      for (const event of replies[key]) res.write(event);
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/** A chat-completions stream event of `delta` (and a finish reason). */
export const oaiEvent = (delta, finish_reason = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason }] })}\n\n`;
/** A Messages API stream event. */
export const antEvent = (event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`;
export const antText = (text) => antEvent({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });
export const antStop = (stop_reason) => antEvent({ type: "message_delta", delta: { stop_reason } }) + antEvent({ type: "message_stop" });

/**
 * An OpenAI-style transcription server on 127.0.0.1: lists its models and answers a multipart
 * upload to /audio/transcriptions with what the test clip says, for GOOD_KEY only.
 */
export const HEARD = "Hello, this is a connection test.";
export function startSpeechServer() {
  return startOpenAiStyleServer(["whisper-1", "loop-transcribe"], (req, body, send) => {
    if (req.method !== "POST" || !req.url.endsWith("/audio/transcriptions")) return false;
    // A form with the audio file and the model, as the OpenAI transcription endpoint takes it.
    const text = body.toString("latin1");
    const audio = /name="file"[^\r]*\r\nContent-Type: audio\/wav/i.test(text) && text.includes("RIFF");
    if (!req.headers["content-type"]?.startsWith("multipart/form-data") || !audio || !/name="model"\r\n\r\n\S+/.test(text)) {
      send(400, { error: { message: "expected a multipart form with a WAV file and a model" } });
    } else {
      send(200, { text: HEARD });
    }
    return true;
  });
}

/** The commands this test needs that the host does not know yet (an unknown command is refused by name). */
export async function unknownCommands(host, names) {
  const out = [];
  for (const n of names) {
    const r = await host.ipc(n, {});
    if (r.err !== undefined && /^Command \S+ not found$/.test(String(r.err))) out.push(n);
  }
  return out;
}


/**
 * A release server in the GitHub REST shape for Ollama's Linux archive. The archive holds a
 * stand-in `bin/ollama` (e2e/fake-ollama.mjs run by this Node) and a filler file, so a download
 * shows progress. `slow` makes it trickle (for a cancel half-way).
 */
export async function startReleaseServer() {
  const { mkdtempSync, writeFileSync, chmodSync, readFileSync, mkdirSync, rmSync } = await import("node:fs");
  const { execFileSync } = await import("node:child_process");
  const { createHash, randomBytes } = await import("node:crypto");
  const { tmpdir } = await import("node:os");
  const { join, dirname, resolve } = await import("node:path");
  const { fileURLToPath } = await import("node:url");
  const dir = mkdtempSync(join(tmpdir(), "vq-ui-release-"));
  const fake = resolve(dirname(fileURLToPath(import.meta.url)), "fake-ollama.mjs");
  mkdirSync(join(dir, "pkg/bin"), { recursive: true });
  mkdirSync(join(dir, "pkg/lib/ollama"), { recursive: true });
  writeFileSync(join(dir, "pkg/bin/ollama"), `#!/bin/sh\nFAKE_OLLAMA_MODELS="$(dirname "$0")/../models.json" exec '${process.execPath}' '${fake}' "$@"\n`);
  chmodSync(join(dir, "pkg/bin/ollama"), 0o755);
  writeFileSync(join(dir, "pkg/lib/ollama/filler.bin"), randomBytes(3 * 2 ** 20));
  execFileSync("tar", ["-czf", join(dir, "ollama-linux-amd64.tgz"), "-C", join(dir, "pkg"), "bin", "lib"]);
  const archive = readFileSync(join(dir, "ollama-linux-amd64.tgz"));
  const digest = createHash("sha256").update(archive).digest("hex");
  const state = { slow: false, served: 0 };
  const server = createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url.startsWith("/repos/ollama/ollama/releases")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(
        JSON.stringify([
          {
            tag_name: "v0.9.9",
            draft: false,
            assets: [{ name: "ollama-linux-amd64.tgz", size: archive.length, digest: `sha256:${digest}`, browser_download_url: `${base}/dl/ollama-linux-amd64.tgz` }],
          },
        ]),
      );
    }
    if (req.url === "/dl/ollama-linux-amd64.tgz") {
      state.served++;
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(archive.length) });
      const chunk = state.slow ? 16 * 1024 : 128 * 1024;
      const pause = state.slow ? 250 : 40;
      let at = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        const end = Math.min(archive.length, at + chunk);
        res.write(archive.subarray(at, end));
        at = end;
        if (at >= archive.length) {
          clearInterval(timer);
          res.end();
        }
      }, pause);
      res.on("close", () => clearInterval(timer));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    state,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections?.();
        server.close(() => {
          rmSync(dir, { recursive: true, force: true });
          r();
        });
      }),
  };
}

/** Whether a TCP port on 127.0.0.1 is free to listen on. */
export async function portFree(port) {
  const { createServer: tcp } = await import("node:net");
  return new Promise((r) => {
    const s = tcp();
    s.once("error", () => r(false));
    s.listen(port, "127.0.0.1", () => s.close(() => r(true)));
  });
}
