// Loopback peers for the provider browser tests, on 127.0.0.1 only.
import { createServer } from "node:http";

export const GOOD_KEY = "sk-loopback-good";

/** An OpenAI-compatible chat server on 127.0.0.1: models and chat completions for GOOD_KEY only. */
export async function startChatServer() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null });
      const send = (code, json) => {
        res.writeHead(code, { "Content-Type": "application/json" });
        res.end(JSON.stringify(json));
      };
      if (req.headers.authorization !== `Bearer ${GOOD_KEY}`) {
        return send(401, { error: { message: "Incorrect API key provided.", type: "invalid_request_error", code: "invalid_api_key" } });
      }
      if (req.method === "GET" && req.url.endsWith("/models")) {
        return send(200, { object: "list", data: [{ id: "loop-small", object: "model" }, { id: "loop-large", object: "model" }] });
      }
      if (req.method === "POST" && req.url.endsWith("/chat/completions")) {
        const stream = (() => {
          try {
            return JSON.parse(body).stream === true;
          } catch {
            return false;
          }
        })();
        if (stream) {
          res.writeHead(200, { "Content-Type": "text/event-stream" });
          res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "OK" }, finish_reason: null }] })}\n\n`);
          res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
          return res.end("data: [DONE]\n\n");
        }
        return send(200, { id: "c1", object: "chat.completion", model: "loop-small", choices: [{ index: 0, message: { role: "assistant", content: "OK" }, finish_reason: "stop" }] });
      }
      send(404, { error: { message: "not found" } });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, seen, close: () => new Promise((r) => server.close(r)) };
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

