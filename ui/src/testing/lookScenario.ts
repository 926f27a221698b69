// A filled-in native side for looking at the provider screens in a real browser (the screenshot
// run loads this module into the page served by Vite): saved profiles in every state, both local
// servers wanted, runtimes in each situation, a plan, a job part-way, and model advice.
import { createProviderNative, profile } from "./providerNative";

const GIB = 2 ** 30;
const MIB = 2 ** 20;

const native = createProviderNative({
  profiles: [
    profile("groq-chat", { name: "Groq", base_url: "https://api.groq.com/openai/v1", model: "llama-3.3-70b-versatile", preset: "groq" }),
    profile("llama-cpp-local", { name: "llama.cpp on this computer", base_url: "http://127.0.0.1:8081/v1", model: "qwen2.5-7b-instruct-q4_k_m.gguf", uses_api_key: false, key_state: "none" }),
    profile("whisper-cpp-local", { name: "whisper.cpp", protocol: "whisper-cpp", base_url: "http://127.0.0.1:8082", model: "", uses_api_key: false, key_state: "none", language: "en" }),
    profile("openai-transcription", { name: "OpenAI transcription", protocol: "openai-transcription", base_url: "https://api.openai.com/v1", model: "gpt-4o-transcribe", key_state: "missing" }),
  ],
  active_chat: "groq-chat",
  active_transcription: "whisper-cpp-local",
});
const r = native.reply;

r.providers_health = () => [
  { id: "groq-chat", state: "tested", label: "Tested", detail: "The model answered in 0.4 s.", tested_at: Date.now() - 60_000 },
  { id: "llama-cpp-local", state: "installed", label: "Installed, not running", detail: "llama.cpp is installed but not running.", tested_at: null },
  { id: "whisper-cpp-local", state: "running", label: "Running, not tested", detail: "Run the test to confirm it works.", tested_at: null },
  { id: "openai-transcription", state: "key_missing", label: "Key missing", detail: "No API key is saved for this provider.", tested_at: null },
];
r.servers_status = () => ({
  whisper: { wanted: true, state: "ready", detail: "", url: "http://127.0.0.1:8082" },
  llama: { wanted: true, state: "failed", detail: "timed out while loading the model", url: "http://127.0.0.1:8081" },
  auto_start: true,
  job: "",
});
r.providers_test = (a) =>
  a!.id === "groq-chat"
    ? { ok: true, kind: "inference", status: "tested", message: "The model answered in 0.4 s.", hint: null, latency_ms: 412, sample: "Hello! How can I help?" }
    : { ok: false, kind: "reachable", status: "failed", message: "The provider rejected the API key.", hint: "Paste a new key from the provider's API-key page.", latency_ms: null, sample: null };
r.wizard_discover = () => [
  { id: "llama-3.3-70b-versatile", label: "llama-3.3-70b-versatile" },
  { id: "llama-3.1-8b-instant", label: "llama-3.1-8b-instant" },
  { id: "gemma2-9b-it", label: "gemma2-9b-it" },
];
r.wizard_test = () => ({ ok: true, kind: "inference", status: "tested", message: "The model answered.", hint: null, latency_ms: 640, sample: "Ready when you are." });

const runtimeStates: Record<string, object> = {
  llamacpp: { id: "llamacpp", name: "llama.cpp", installed: false, running: false, models: [], status: "unavailable", detail: "llama.cpp is not installed." },
  ollama: {
    id: "ollama",
    name: "Ollama",
    installed: true,
    running: true,
    models: [{ id: "qwen3:4b", label: "qwen3:4b", size_bytes: 2.5 * GIB, loaded: true }],
    model_loaded: true,
    status: "running",
    detail: "Ollama is running with a model loaded. Run the test to confirm it works.",
  },
  "whisper-cpp": { id: "whisper-cpp", name: "whisper.cpp", installed: true, running: false, models: [], status: "installed", detail: "whisper.cpp is installed but not running." },
  lmstudio: { id: "lmstudio", name: "LM Studio", installed: false, running: false, models: [], status: "unavailable", detail: "LM Studio is not installed.", download_page: "https://lmstudio.ai/download" },
};
r.wizard_runtime = (a) => ({
  install_path: null,
  base_url: a!.baseUrl,
  model_loaded: false,
  download_page: null,
  ...(runtimeStates[a!.runtime as string] ?? { id: a!.runtime, name: "Server", installed: false, running: false, models: [], status: "unavailable", detail: "Nothing answers at this address." }),
});
r.wizard_local_files = () => ({
  gguf: [],
  whisper: [{ id: "ggml-base.en.bin", label: "ggml-base.en.bin", size_bytes: 148 * MIB, loaded: false }],
  llama_dir: "/home/user/.local/share/velquin/runtimes/llama/models",
});
r.wizard_hardware = () => ({
  hardware: {
    cpu_name: "AMD Ryzen 7 7840U",
    logical_cores: 16,
    ram_total_bytes: 32 * GIB,
    ram_free_bytes: 20 * GIB,
    gpus: [{ name: "AMD Radeon 780M", vendor: "amd", vram_bytes: 4 * GIB, vram_free_bytes: null, integrated: true }],
    backends: ["vulkan", "cpu"],
    disk_free_bytes: 220 * GIB,
  },
  chat: [
    {
      candidate: { id: "qwen3:4b", name: "Qwen3 4B", size_bytes: 2.5 * GIB, tier: "fastest", moe: false, thinking: true, note: "Small and quick." },
      fit: "cpu_only",
      installed: true,
      reason: "Fits in memory with room for speech recognition.",
      license: { component: "Qwen3", licence: "Apache-2.0", url: "https://huggingface.co/Qwen/Qwen3-4B", note: "" },
    },
    {
      candidate: { id: "gemma3:12b", name: "Gemma 3 12B", size_bytes: 8.1 * GIB, tier: "best", moe: false, thinking: false, note: "Stronger answers, slower to start." },
      fit: "cpu_only",
      installed: false,
      reason: "Fits in memory, but answers take a few seconds on this processor.",
      license: { component: "Gemma 3", licence: "Gemma Terms of Use", url: "https://ai.google.dev/gemma/terms", note: "Use restrictions apply." },
    },
  ],
  whisper: [
    {
      tier: "fastest",
      model: { file: "ggml-base.en.bin", name: "Base (English)", size_bytes: 148 * MIB, sha256: "x", english_only: true, tier: "fastest", note: "Quick, good for clear speech." },
      on_disk: true,
      license: { component: "Whisper", licence: "MIT", url: "https://github.com/openai/whisper/blob/main/LICENSE", note: "" },
    },
    {
      tier: "best",
      model: { file: "ggml-large-v3-turbo.bin", name: "Large v3 Turbo", size_bytes: 1.6 * GIB, sha256: "y", english_only: false, tier: "best", note: "Most accurate; needs a capable processor." },
      on_disk: false,
      license: { component: "Whisper", licence: "MIT", url: "https://github.com/openai/whisper/blob/main/LICENSE", note: "" },
    },
  ],
  runtimes_dir: "/home/user/.local/share/velquin/runtimes",
});
const plan = r.wizard_plan;
r.wizard_plan = (a) => ({
  ...(plan(a) as object),
  title: "llama.cpp server",
  version: "b6123",
  backend: "vulkan",
  assets: [{ name: "llama-b6123-bin-ubuntu-vulkan-x64.zip", url: "https://github.com/ggml-org/llama.cpp/releases/download/b6123/x.zip", size: 38 * MIB, sha256: "ab".repeat(32) }],
  total_bytes: 38 * MIB,
  source: "the official llama.cpp release page on GitHub",
  free_disk_bytes: 220 * GIB,
});
// Jobs creep forward on every status request, so a progress line shows a part-filled bar.
const status = r.wizard_job_status;
r.wizard_job_status = (a) => {
  const j = native.state.jobs[a!.id as string];
  if (j && j.state === "running") {
    const total = j.total_bytes || 38 * MIB;
    j.phase = "Downloading llama-b6123-bin-ubuntu-vulkan-x64.zip";
    j.done_bytes = Math.min(Math.round(total * 0.42), j.done_bytes + 4 * MIB);
  }
  return status(a);
};

export const invoke = native.invoke;
