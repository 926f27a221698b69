// A stand-in for the Ollama program in the provider browser tests: "ollama serve" answers the
// parts of Ollama's API the application uses (version, tags, running models, pull with progress
// lines, OpenAI-compatible chat) on OLLAMA_HOST or 127.0.0.1:11434. Pulled models are kept in
// a file beside the installed program; FAKE_OLLAMA_HOLD can hold pulls half done. It ends on POST /__quit, and by itself after ten idle minutes.
import { createServer } from "node:http";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

if (process.argv[2] !== "serve") {
  console.log("ollama version is 0.9.9");
  process.exit(0);
}
const [host, port] = (process.env.OLLAMA_HOST || "127.0.0.1:11434").replace(/^https?:\/\//, "").split(":");
// Beside the installed program (its wrapper says where), so each test's install starts empty.
const store = process.env.FAKE_OLLAMA_MODELS || join(dirname(fileURLToPath(import.meta.url)), "fake-ollama-models.json");
const pulled = () => (existsSync(store) ? JSON.parse(readFileSync(store, "utf8")) : []);
let idle;
const touch = () => {
  clearTimeout(idle);
  idle = setTimeout(() => process.exit(0), 10 * 60_000);
};
touch();

const send = (res, code, json) => {
  res.writeHead(code, { "Content-Type": "application/json" });
  res.end(JSON.stringify(json));
};
const server = createServer((req, res) => {
  touch();
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const url = req.url.split("?")[0];
    const json = () => {
      try {
        return JSON.parse(body || "{}");
      } catch {
        return {};
      }
    };
    if (url === "/__quit") {
      send(res, 200, {});
      return setTimeout(() => process.exit(0), 50);
    }
    if (url === "/" || url === "/api/version") return url === "/" ? res.end("Ollama is running") : send(res, 200, { version: "0.9.9" });
    if (url === "/api/tags") return send(res, 200, { models: pulled().map((name) => ({ name, model: name, size: 600 * 2 ** 20, digest: "0".repeat(64), details: {} })) });
    if (url === "/api/ps") return send(res, 200, { models: pulled().map((name) => ({ name, model: name, size: 600 * 2 ** 20 })) });
    if (url === "/v1/models") return send(res, 200, { object: "list", data: pulled().map((id) => ({ id, object: "model" })) });
    if (url === "/api/pull") {
      const model = json().model || json().name;
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      res.write(JSON.stringify({ status: "pulling manifest" }) + "\n");
      const total = 600 * 2 ** 20;
      let done = 0;
      // While the file FAKE_OLLAMA_HOLD names exists, a pull stays half done: a test sees its
      // progress there, whatever the machine's speed, then removes the file.
      const hold = process.env.FAKE_OLLAMA_HOLD;
      const timer = setInterval(() => {
        if (hold && done >= total / 2 && existsSync(hold)) return;
        done = Math.min(total, done + total / 8);
        res.write(JSON.stringify({ status: "pulling 0123abcd", digest: "sha256:0123abcd", total, completed: done }) + "\n");
        if (done >= total) {
          clearInterval(timer);
          writeFileSync(store, JSON.stringify([...new Set([...pulled(), model])]));
          res.write(JSON.stringify({ status: "verifying sha256 digest" }) + "\n");
          res.end(JSON.stringify({ status: "success" }) + "\n");
        }
      }, 150);
      res.on("close", () => clearInterval(timer));
      return;
    }
    if (url === "/v1/chat/completions" || url === "/api/chat") {
      const stream = json().stream === true;
      if (url === "/v1/chat/completions" && stream) {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: "OK" }, finish_reason: null }] })}\n\n`);
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
        return res.end("data: [DONE]\n\n");
      }
      if (url === "/api/chat") return send(res, 200, { message: { role: "assistant", content: "OK" }, done: true });
      return send(res, 200, { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "OK" }, finish_reason: "stop" }] });
    }
    send(res, 404, { error: "not found" });
  });
});
server.listen(Number(port || 11434), host || "127.0.0.1");
