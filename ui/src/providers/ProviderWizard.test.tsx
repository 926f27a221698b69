// The provider wizard, its local runtime section and the install and download panels, over a
// scripted native side whose jobs the tests move forward by hand.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "../testing/dom";
import { installProviderNative, profile } from "../testing/providerNative";
import { ProviderWizard } from "./ProviderWizard";
import { JobProgress, RuntimeInstallPanel } from "./panels";
import type { ProviderProfile, ProvidersView } from "./model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __VELQUIN__?: unknown }).__VELQUIN__;
});

async function render(node: React.ReactNode) {
  root = createRoot(host);
  await act(async () => root.render(node));
}
const text = (id: string) => byTestId(id)?.textContent ?? null;
const disabled = (id: string) => (byTestId(id) as HTMLButtonElement).disabled;
function type(id: string, value: string) {
  const el = byTestId(id) as HTMLInputElement | HTMLSelectElement;
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

async function wizard(existing: ProviderProfile[] = [], t = installProviderNative({ profiles: existing }), active?: { chat: string | null; transcription: string | null }) {
  const out = { done: null as ProvidersView | null, cancelled: false, custom: false };
  await render(<ProviderWizard existing={existing} active={active} onCancel={() => (out.cancelled = true)} onCustom={() => (out.custom = true)} onDone={(v) => (out.done = v)} />);
  await until(() => t.called("wizard_presets").length > 0, "the catalogue request");
  return { t, out };
}

async function toPreset(task: "chat" | "transcription", hosting: "local" | "cloud", preset: string) {
  await click(`wz-task-${task}`);
  await click(`wz-host-${hosting}`);
  await until(() => byTestId(`wz-preset-${preset}`) !== null, "the preset list");
  await click(`wz-preset-${preset}`);
}

describe("provider wizard, cloud path", () => {
  it("preset, key, models, a failed then a passed test, and the save of the draft without the key on screen", async () => {
    const { t, out } = await wizard();
    expect(text("wz-step")).toBe("Step 1 of 6 \u00b7 Task");
    await click("wz-task-chat");
    expect(text("wz-body")).toContain("Where should AI answers run?");
    await click("wz-host-cloud");
    await until(() => byTestId("wz-preset-openai") !== null, "the presets");
    expect(byTestId("wz-body")!.textContent).not.toContain("Recommended");
    await click("wz-preset-groq");
    expect(byTestId("wizard")!.getAttribute("data-step")).toBe("configure");
    expect(disabled("wz-next")).toBe(true);
    expect(disabled("wz-model-find")).toBe(true);
    type("wz-key", "gsk-secret");
    expect(text("wz-draft")).not.toContain("gsk-secret");
    expect(JSON.parse(text("wz-draft")!)).toMatchObject({ preset: "groq", hasKey: true, reuse: null });
    await click("wz-model-find");
    await until(() => byTestId("wz-model-select") !== null, "the model list");
    expect(text("wz-model")).toContain("2 models available to your account.");
    expect(t.called("wizard_discover")[0]!.draft).toMatchObject({ preset_id: "groq", key: "gsk-secret", id: "groq-chat" });
    type("wz-model-select", "gpt-b");
    expect(disabled("wz-next")).toBe(false);
    await click("wz-next");
    expect(text("wz-body")).toContain("This sends a real question to the model and waits for its answer.");
    expect(text("wz-skip")).toBe("Skip test");

    t.reply.wizard_test = () => ({ ok: false, kind: "reachable", status: "failed", message: "The provider rejected the API key.", hint: "Check the key.", latency_ms: null, sample: null });
    await click("wz-run-test");
    await until(() => byTestId("wz-test-result") !== null, "the failed test");
    expect(byTestId("wz-test-result")!.getAttribute("data-state")).toBe("failed");
    expect(text("wz-test-result")).toBe("The test did not pass.The provider rejected the API key.Check the key.");
    expect(text("wz-skip")).toBe("Save anyway");
    t.reply.wizard_test = () => ({ ok: true, kind: "inference", status: "tested", message: "The model answered.", hint: "Keep it up.", latency_ms: 1234, sample: "Hello" });
    await click("wz-run-test");
    await until(() => byTestId("wz-test-result")?.getAttribute("data-state") === "ok", "the passed test");
    expect(text("wz-test-result")).toBe("It works.The model answered.It said: \u201cHello\u201d (1.2 s)Keep it up.");
    expect(text("wz-run-test")).toBe("Test again");
    await click("wz-next");
    expect(text("wz-summary")).toContain("Tested successfully.");
    expect(text("wz-body")).toContain("Use this for AI answers");
    await click("wz-finish");
    await until(() => out.done !== null, "the save");
    const [save] = t.called("wizard_save");
    expect(save).toEqual({
      draft: {
        preset_id: "groq",
        id: "groq-chat",
        name: "Groq",
        protocol: "openai-chat",
        base_url: "https://api.groq.com/openai/v1",
        model: "gpt-b",
        language: null,
        uses_api_key: true,
        runtime: null,
        timeout_secs: null,
        key: "gsk-secret",
        reuse_key_from: null,
      },
      activate: true,
    });
    expect(out.done!.active_chat).toBe("groq-chat");
    expect(t.calls.map(([n]) => n)).not.toContain("wizard_copy_key");
  });

  it("a save refusal stays on the finish step with the native text", async () => {
    const { t, out } = await wizard();
    t.reply.wizard_save = () => {
      throw new Error("invalid settings: profile 'groq-chat': timeout must be at least 1 second");
    };
    await toPreset("chat", "cloud", "groq");
    type("wz-key", "k");
    await click("wz-advanced");
    type("wz-timeout", "0s");
    expect((byTestId("wz-timeout") as HTMLInputElement).value).toBe("0");
    type("wz-model-id", "m");
    await click("wz-next");
    await click("wz-skip");
    expect(text("wz-summary")).toContain("Not tested yet or the test did not pass.");
    await click("wz-finish");
    await until(() => byTestId("wz-save-error") !== null, "the save error");
    expect(text("wz-save-error")).toBe("invalid settings: profile 'groq-chat': timeout must be at least 1 second");
    expect(t.called("wizard_save")[0]!.draft).toMatchObject({ timeout_secs: 0 });
    expect(out.done).toBeNull();
  });

  it("a stored key of another profile at the same host is reused by id, and a typed key wins", async () => {
    const openai = profile("openai-chat", { name: "OpenAI", base_url: "https://api.openai.com/v1" });
    const { t } = await wizard([openai]);
    await toPreset("transcription", "cloud", "openai-transcription");
    expect(text("wz-body")).toContain("Use the key already saved for OpenAI");
    await click("wz-reuse-key");
    expect(JSON.parse(text("wz-draft")!).reuse).toBe("openai-chat");
    expect(disabled("wz-model-find")).toBe(false);
    await click("wz-model-find");
    await until(() => t.called("wizard_discover").length === 1, "the discovery");
    expect(t.called("wizard_discover")[0]!.draft).toMatchObject({ key: null, reuse_key_from: "openai-chat", language: "en" });
    type("wz-key", "typed");
    expect(byTestId("wz-reuse-key")).toBeNull();
    expect(JSON.parse(text("wz-draft")!).reuse).toBeNull();
    // Back from configure drops the reuse choice.
    type("wz-key", "");
    await click("wz-reuse-key");
    await click("wz-back");
    await click("wz-preset-openai-transcription");
    expect(JSON.parse(text("wz-draft")!).reuse).toBeNull();
  });

  it("no reuse box for Speechmatics; Next waits for an accuracy; the region sets the address", async () => {
    const sm = profile("other", { base_url: "wss://eu.rt.example/v2" });
    await wizard([sm]);
    await toPreset("transcription", "cloud", "speechmatics");
    expect(byTestId("wz-reuse-key")).toBeNull();
    type("wz-key", "k");
    expect(disabled("wz-next")).toBe(true);
    type("wz-region", "wss://global.rt.example/v2");
    expect(JSON.parse(text("wz-draft")!).url).toBe("wss://global.rt.example/v2");
    type("wz-model-select", "enhanced");
    expect(disabled("wz-next")).toBe(false);
  });

  it("a discovery failure switches to typing with the native text; an answer without the model clears it", async () => {
    const { t } = await wizard([profile("groq-chat", { model: "old-model", preset: "groq" })]);
    await toPreset("chat", "cloud", "groq");
    expect((byTestId("wz-key") as HTMLInputElement).placeholder).toBe("Stored \u00b7 leave blank to keep it");
    t.reply.wizard_discover = () => {
      throw new Error("This provider does not list models; type the model name.");
    };
    await click("wz-model-find");
    await until(() => byTestId("wz-model-discover-error") !== null, "the discovery error");
    expect(text("wz-model")).toContain("This provider does not list models; type the model name. You can type a model name instead.");
    expect((byTestId("wz-model-text") as HTMLInputElement).value).toBe("old-model");
    t.reply.wizard_discover = () => [];
    await click("wz-model-find");
    await until(() => text("wz-model")!.includes("The provider returned no models. Type one below."), "the empty list");
    expect((byTestId("wz-model-text") as HTMLInputElement).value).toBe("old-model");
    t.reply.wizard_discover = () => [{ id: "new", label: "New" }];
    await click("wz-model-find");
    await until(() => byTestId("wz-model-select") !== null, "the list");
    expect((byTestId("wz-model-select") as HTMLSelectElement).value).toBe("");
    expect(byTestId("wz-model-manual")).not.toBeNull();
  });
});

describe("provider wizard, local path", () => {
  it("lists local chat providers with the recommended one first, and whisper.cpp alone for speech", async () => {
    await wizard();
    await toPreset("chat", "local", "ollama");
    await click("wz-back");
    const ids = [...byTestId("wz-body")!.querySelectorAll('[data-testid^="wz-preset-"]')].map((e) => e.getAttribute("data-testid"));
    expect(ids).toEqual(["wz-preset-ollama", "wz-preset-lmstudio", "wz-preset-llamacpp", "wz-preset-custom-local-chat"]);
    expect(text("wz-preset-ollama")).toContain("Recommended");
    await click("wz-back");
    await click("wz-back");
    await click("wz-task-transcription");
    await click("wz-host-local");
    const speech = [...byTestId("wz-body")!.querySelectorAll('[data-testid^="wz-preset-"]')].map((e) => e.getAttribute("data-testid"));
    expect(speech).toEqual(["wz-preset-whispercpp"]);
  });

  it("Ollama made by another preset is saved beside it under -2; a default profile is edited in place", async () => {
    const { t, out } = await wizard([profile("ollama-local", { name: "My Ollama", preset: "lmstudio", base_url: "http://127.0.0.1:11434/v1", model: "qwen", uses_api_key: false, key_state: "none" })]);
    await toPreset("chat", "local", "ollama");
    expect(JSON.parse(text("wz-draft")!)).toMatchObject({ url: "http://127.0.0.1:11434/v1", model: "qwen" });
    await click("wz-next");
    await click("wz-skip");
    await click("wz-finish");
    await until(() => out.done !== null, "the save");
    expect(t.called("wizard_save")[0]!.draft).toMatchObject({ id: "ollama-local-2", name: "My Ollama" });
  });

  it("before the first runtime answer the box shows the preset's name and Checking… with a neutral dot; the answer's state follows", async () => {
    const t = installProviderNative();
    let answer!: (v: unknown) => void;
    const runtime = t.reply.wizard_runtime;
    t.reply.wizard_runtime = () => new Promise((ok) => (answer = ok));
    await wizard([], t);
    await toPreset("chat", "local", "llamacpp");
    const box = byTestId("wz-runtime-status")!;
    expect(box.getAttribute("data-state")).toBe("checking");
    expect(box.textContent).toBe("llama.cpp Checking\u2026");
    // Still checking is not a failure: the dot is neutral until the answer says otherwise.
    expect(box.querySelector(".bg-danger")).toBeNull();
    expect(box.querySelector(".bg-muted")).not.toBeNull();
    expect(t.called("wizard_runtime")[0]).toEqual({ runtime: "llamacpp", baseUrl: "http://127.0.0.1:8081/v1" });
    await act(async () => answer({ ...(runtime({ runtime: "llamacpp", baseUrl: "x" }) as object), installed: true, status: "installed", detail: "llama.cpp is installed but not running." }));
    expect(box.getAttribute("data-state")).toBe("installed");
    // Installed, not running, no model files: the GGUF hint and a Start button that waits for a model.
    expect(text("wz-body")).toContain("Add a GGUF model file to Velquin's models folder, or choose one below.");
    expect(disabled("wz-start-managed")).toBe(true);
    expect(byTestId("wz-open-models")).not.toBeNull();
    // A new address restarts the checks at once.
    t.reply.wizard_runtime = runtime;
    await click("wz-advanced");
    type("wz-url", "http://127.0.0.1:9090/v1");
    await until(() => t.called("wizard_runtime").some((a) => a!.baseUrl === "http://127.0.0.1:9090/v1"), "the check of the new address");
  });

  it("llama.cpp picks the loaded model file and starts the managed server with it; a refusal shows unchanged", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({ id: "llamacpp", name: "llama.cpp", installed: true, install_path: "/x", running: false, base_url: a!.baseUrl, models: [], model_loaded: false, status: "installed", detail: "llama.cpp is installed but not running.", download_page: null });
    t.reply.wizard_local_files = () => ({
      gguf: [
        { id: "a.gguf", label: "a.gguf", size_bytes: 2 ** 30 * 4, loaded: false },
        { id: "b.gguf", label: "b.gguf", size_bytes: 0, loaded: true },
      ],
      whisper: [],
      llama_dir: "/m",
    });
    t.reply.servers_start_runtime = () => {
      throw new Error("Velquin manages llama.cpp on port 8081; start servers on other ports yourself.");
    };
    await wizard([], t);
    await toPreset("chat", "local", "llamacpp");
    await until(() => byTestId("wz-model-select") !== null, "the model files");
    expect((byTestId("wz-model-select") as HTMLSelectElement).value).toBe("b.gguf");
    expect([...byTestId("wz-model-select")!.querySelectorAll("option")].map((o) => o.textContent)).toEqual(["a.gguf \u00b7 4.0 GB", "b.gguf \u00b7 loaded"]);
    expect(text("wz-start-managed")).toBe("Start llama.cpp");
    await click("wz-start-managed");
    await until(() => text("wz-body")!.includes("Velquin manages llama.cpp on port 8081"), "the refusal");
    expect(t.called("servers_start_runtime")).toEqual([{ runtime: "llamacpp", url: "http://127.0.0.1:8081/v1", model: "b.gguf", language: null }]);
  });

  it("Ollama recommendations: use what is pulled, offer a download while running, else ask to start Ollama", async () => {
    const t = installProviderNative();
    let running = false;
    t.reply.wizard_runtime = (a) => ({
      id: "ollama", name: "Ollama", installed: true, install_path: "/o", running, base_url: a!.baseUrl,
      models: running ? [{ id: "qwen3:4b", label: "qwen3:4b", size_bytes: 2 ** 31, loaded: false }] : [],
      model_loaded: false, status: running ? "running" : "installed", detail: running ? "Ollama is running." : "Ollama is installed but not running.", download_page: null,
    });
    const cand = (id: string, size: number, thinking = false) => ({ id, name: id.toUpperCase(), size_bytes: size, tier: "balanced", moe: false, thinking, note: "A note." });
    t.reply.wizard_hardware = () => ({
      hardware: { cpu_name: "Test CPU", logical_cores: 4, ram_total_bytes: 8 * 2 ** 30, ram_free_bytes: 0, gpus: [], backends: ["cpu"], disk_free_bytes: null },
      chat: [
        { candidate: cand("qwen3:4b", 2 ** 31, true), fit: "cpu_only", installed: false, reason: "Fits in memory.", license: { component: "Qwen3", licence: "Apache-2.0", url: "https://licence.example/qwen", note: "" } },
        { candidate: cand("gemma3:1b", 800 * 2 ** 20), fit: "cpu_only", installed: false, reason: "Small.", license: null },
      ],
      whisper: [],
      runtimes_dir: "/rt",
    });
    t.reply.wizard_start_ollama = () => {
      running = true;
      return null;
    };
    await wizard([], t);
    await toPreset("chat", "local", "ollama");
    await until(() => byTestId("wz-rec-gemma3:1b") !== null, "the recommendations");
    expect(text("wz-hardware")).toBe("This computer: Test CPU (4 threads), 8.0 GB memory, no dedicated graphics card. Back-ends: cpu.");
    expect(text("wz-rec-gemma3:1b")).toContain("Start Ollama to download it (800 MB).");
    expect(text("wz-rec-qwen3:4b")).toContain("A note. Fits in memory. Reasons before answering, so the first words arrive later.");
    expect(text("wz-license-qwen3:4b")).toContain("Licence: Qwen3, Apache-2.0.");
    expect(text("wz-body")).toContain("Ollama runs as its own service and keeps running when Velquin closes.");
    await click("wz-start-ollama");
    // The runtime is asked again 2.5 s after the start (or by the 2.5 s timer).
    await until(() => byTestId("wz-use-qwen3:4b") !== null, "Ollama running");
    expect(text("wz-use-qwen3:4b")!.trim()).toBe("Selected");
    expect(byTestId("wz-dl-gemma3:1b")).not.toBeNull();
    expect(text("wz-dl-gemma3:1b")).toBe("Download gemma3:1b (800 MB)");
    await click("wz-dl-gemma3:1b");
    await until(() => byTestId("wz-dl-gemma3:1b")?.getAttribute("data-state") === "running", "the download line");
    expect(t.called("wizard_download_model")).toEqual([{ kind: "ollama", model: "gemma3:1b", ollamaUrl: null }]);
    expect(text("wz-dl-gemma3:1b")).toContain("Working\u2026");
    expect((byTestId("wz-dl-gemma3:1b-bar") as HTMLElement).style.width).toBe("4%");
    const hardwareCalls = t.called("wizard_hardware").length;
    Object.assign(t.state.jobs["job-1"], { state: "done", message: "Model downloaded and verified." });
    await until(() => t.called("wizard_hardware").length > hardwareCalls, "the refresh after the download");
    expect(t.called("wizard_hardware").at(-1)).toEqual({ englishOnly: true, ollamaUrl: null });
    expect(JSON.parse(text("wz-draft")!).model).toBe("gemma3:1b");
  }, 15_000);

  it("whisper.cpp: the language decides English-only advice, and a downloaded file becomes the model", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({ id: "whisper-cpp", name: "whisper.cpp", installed: true, install_path: "/w", running: true, base_url: a!.baseUrl, models: [], model_loaded: true, status: "running", detail: "whisper.cpp is running.", download_page: null });
    t.reply.wizard_hardware = () => ({
      hardware: { cpu_name: "C", logical_cores: 2, ram_total_bytes: 2 ** 32, ram_free_bytes: 0, gpus: [], backends: ["cpu"], disk_free_bytes: null },
      chat: [],
      whisper: [{ tier: "fastest", model: { file: "ggml-base.en.bin", name: "Base (English)", size_bytes: 148 * 2 ** 20, sha256: "x", english_only: true, tier: "fastest", note: "Quick." }, on_disk: false, license: { component: "Whisper", licence: "MIT", url: "https://l.example", note: "Weights by OpenAI." } }],
      runtimes_dir: "/rt",
    });
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => byTestId("wz-rec-ggml-base.en.bin") !== null, "the speech models");
    expect(t.called("wizard_hardware")[0]).toEqual({ englishOnly: true, ollamaUrl: null });
    expect(text("wz-body")).toContain("A whisper.cpp server is already answering on this address; Velquin will use it and will not stop it.");
    expect(text("wz-license-ggml-base.en.bin")).toBe("Licence: Whisper, MIT. Weights by OpenAI. Read the terms ");
    expect(disabled("wz-next")).toBe(false);
    type("wz-language", "de");
    await until(() => t.called("wizard_hardware").some((a) => a!.englishOnly === false), "the multilingual advice");
    await click("wz-dl-ggml-base.en.bin");
    await until(() => byTestId("wz-dl-ggml-base.en.bin")?.getAttribute("data-state") === "running", "the download");
    t.state.jobs["job-1"].state = "failed";
    t.state.jobs["job-1"].message = "The download did not match its published checksum.";
    await until(() => byTestId("wz-dl-ggml-base.en.bin-result") !== null, "the failed download");
    expect(text("wz-dl-ggml-base.en.bin-result")).toBe("The download did not match its published checksum.");
    t.reply.wizard_local_files = () => ({ gguf: [], whisper: [{ id: "ggml-base.en.bin", label: "ggml-base.en.bin", size_bytes: 148 * 2 ** 20, loaded: false }], llama_dir: null });
    await click("wz-dl-ggml-base.en.bin");
    await until(() => byTestId("wz-dl-ggml-base.en.bin")?.getAttribute("data-state") === "running", "the second download");
    Object.assign(t.state.jobs["job-2"], { state: "done", message: "Model downloaded and verified." });
    await until(() => JSON.parse(text("wz-draft")!).model === "ggml-base.en.bin", "the model chosen");
  }, 15_000);

  it("a whisper.cpp server Velquin started is named as Velquin's, with nothing about leaving it running", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({ id: "whisper-cpp", name: "whisper.cpp", installed: true, install_path: "/w", running: true, base_url: a!.baseUrl, models: [], model_loaded: true, status: "running", detail: "whisper.cpp is running.", download_page: null });
    t.reply.servers_status = () => ({
      whisper: { wanted: true, state: "ready", detail: "started by Velquin", url: "http://127.0.0.1:8082" },
      llama: { wanted: false, state: "off", detail: "", url: "" },
    });
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => (text("wz-body") ?? "").includes("Velquin started this whisper.cpp server"), "the own server's note");
    expect(text("wz-body")).toContain("Velquin started this whisper.cpp server and stops it when Velquin closes.");
    expect(text("wz-body")).not.toContain("will not stop it");
    expect(text("wz-body")).not.toContain("started elsewhere");
    // Velquin's server at another port is not the one answering here.
    await click("wz-advanced");
    type("wz-url", "http://127.0.0.1:9099");
    await until(() => (text("wz-body") ?? "").includes("Velquin will use it and will not stop it."), "another server's note");
    expect(text("wz-body")).not.toContain("Velquin started this");
  }, 15_000);

  it("where whisper.cpp cannot be installed, no install is offered: the wizard takes a whisper-server the user has, with the draft's model and language", async () => {
    const t = installProviderNative();
    const note = "whisper.cpp publishes no ready-made Linux program, so Velquin cannot install it for you.";
    let installed = false;
    t.reply.wizard_runtime = (a) => ({
      id: "whisper-cpp",
      name: "whisper.cpp",
      installed,
      install_path: installed ? "/rt/whisper/bin/whisper-server" : null,
      running: false,
      base_url: a!.baseUrl,
      models: [],
      model_loaded: false,
      status: installed ? "installed" : "unavailable",
      detail: installed ? "whisper.cpp is installed but not running." : "whisper.cpp is not installed.",
      download_page: null,
      install_note: note,
    });
    t.reply.wizard_local_files = () => ({ gguf: [], whisper: [{ id: "ggml-small.bin", label: "ggml-small.bin", size_bytes: 2 ** 20, loaded: false }], llama_dir: null });
    t.reply.wizard_use_whisper_server = (a) => {
      if (a!.path !== "/opt/whisper/whisper-server") throw new Error("/tmp/nothing is not a program file.");
      installed = true;
      return "whisper.cpp server at /opt/whisper/whisper-server is ready: Velquin started it and it transcribed a short test recording.";
    };
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => byTestId("wz-install-note") !== null, "the note");
    expect(text("wz-install-note")).toBe(note);
    expect(byTestId("wz-install-review")).toBeNull();
    expect(document.body.textContent).not.toContain("Install whisper.cpp");
    type("wz-language", "fr");
    await until(() => JSON.parse(text("wz-draft")!).model === "ggml-small.bin", "the model chosen");
    type("wz-whisper-path", "/tmp/nothing");
    await click("wz-whisper-use");
    await until(() => text("wz-whisper-result") === "/tmp/nothing is not a program file.", "the refusal");
    type("wz-whisper-path", " /opt/whisper/whisper-server ");
    await click("wz-whisper-use");
    await until(() => byTestId("wz-whisper-other") !== null, "the program in place");
    expect(t.called("wizard_use_whisper_server").at(-1)).toEqual({ path: "/opt/whisper/whisper-server", model: "ggml-small.bin", language: "fr" });
    expect(text("wz-whisper-result")).toBe("whisper.cpp server at /opt/whisper/whisper-server is ready: Velquin started it and it transcribed a short test recording.");
    expect(byTestId("wz-install-note")).toBeNull();
    // Another program can still be chosen.
    await click("wz-whisper-other");
    expect(byTestId("wz-whisper-path")).not.toBeNull();
  }, 15_000);

  it("a whisper-server being tried can be cancelled: the trial ends with what it says", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({
      id: "whisper-cpp",
      name: "whisper.cpp",
      installed: false,
      install_path: null,
      running: false,
      base_url: a!.baseUrl,
      models: [],
      model_loaded: false,
      status: "unavailable",
      detail: "whisper.cpp is not installed.",
      download_page: null,
      install_note: "whisper.cpp publishes no ready-made Linux program, so Velquin cannot install it for you.",
    });
    const cancelled = "Velquin tried /opt/hangs as a speech server, and the trial was cancelled before it transcribed anything.";
    let refuse: (text: string) => void = () => {};
    t.reply.wizard_use_whisper_server = () => new Promise((_, reject) => (refuse = reject));
    t.reply.wizard_use_whisper_server_cancel = () => {
      refuse(cancelled);
      return null;
    };
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => byTestId("wz-whisper-path") !== null, "the program field");
    expect(byTestId("wz-whisper-cancel")).toBeNull();
    type("wz-whisper-path", "/opt/hangs");
    await click("wz-whisper-use");
    await until(() => byTestId("wz-whisper-cancel") !== null, "the cancel button while it is tried");
    await click("wz-whisper-cancel");
    await until(() => text("wz-whisper-result") === cancelled, "the cancelled trial");
    expect(t.called("wizard_use_whisper_server_cancel").length).toBe(1);
    expect(byTestId("wz-whisper-cancel")).toBeNull();
  }, 15_000);

  it("a whisper-server whose model heard nothing stays chosen but is shown as a problem, not as ready", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({
      id: "whisper-cpp",
      name: "whisper.cpp",
      installed: false,
      install_path: null,
      running: false,
      base_url: a!.baseUrl,
      models: [],
      model_loaded: false,
      status: "unavailable",
      detail: "whisper.cpp is not installed.",
      download_page: null,
      install_note: "whisper.cpp publishes no ready-made Linux program, so Velquin cannot install it for you.",
    });
    const said =
      "Velquin will use the whisper-server at /opt/whisper-server, but it is not ready: Velquin started it and it answered, but heard nothing in the test recording: check the speech model ggml-base.bin (download it again below, or choose another speech model).";
    t.reply.wizard_use_whisper_server = () => said;
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => byTestId("wz-whisper-path") !== null, "the program field");
    type("wz-whisper-path", "/opt/whisper-server");
    await click("wz-whisper-use");
    await until(() => text("wz-whisper-result") === said, "the answer");
    expect(byTestId("wz-whisper-result")!.className).toContain("text-danger");
  }, 15_000);

  it("an English-only speech model for another language is refused where it is chosen", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({ id: "whisper-cpp", name: "whisper.cpp", installed: true, install_path: "/w", running: false, base_url: a!.baseUrl, models: [], model_loaded: false, status: "installed", detail: "whisper.cpp is installed but not running.", download_page: null });
    t.reply.wizard_local_files = () => ({ gguf: [], whisper: [{ id: "ggml-tiny.en.bin", label: "ggml-tiny.en.bin", size_bytes: 2 ** 20, loaded: false }, { id: "ggml-small.bin", label: "ggml-small.bin", size_bytes: 2 ** 20, loaded: false }], llama_dir: null });
    await wizard([], t);
    await toPreset("transcription", "local", "whispercpp");
    await until(() => JSON.parse(text("wz-draft")!).model === "ggml-tiny.en.bin", "the first model chosen");
    expect(byTestId("wz-model-problem")).toBeNull();
    expect(disabled("wz-next")).toBe(false);
    type("wz-language", "fr");
    expect(text("wz-model-problem")).toBe(
      "The speech model 'ggml-tiny.en.bin' only understands English, but this provider's language is 'fr'. Choose a multilingual speech model in Providers, or set the provider's language to English.",
    );
    expect(disabled("wz-next")).toBe(true);
    type("wz-model-select", "ggml-small.bin");
    expect(byTestId("wz-model-problem")).toBeNull();
    expect(disabled("wz-next")).toBe(false);
  });

  it("LM Studio that is not installed points to its download page", async () => {
    const t = installProviderNative();
    t.reply.wizard_runtime = (a) => ({ id: "lmstudio", name: "LM Studio", installed: false, install_path: null, running: false, base_url: a!.baseUrl, models: [], model_loaded: false, status: "unavailable", detail: "LM Studio is not installed.", download_page: "https://lmstudio.example/download" });
    await wizard([], t);
    await toPreset("chat", "local", "lmstudio");
    await until(() => byTestId("wz-open-download") !== null, "the download link");
    expect(byTestId("wz-install-review")).toBeNull();
    await click("wz-open-download");
    expect(t.called("wizard_open_link")).toEqual([{ url: "https://lmstudio.example/download" }]);
  });
});

describe("install panel and job line", () => {
  it("reviews a plan, approves it unchanged, and a cancel shows the native text above the same plan", async () => {
    const t = installProviderNative();
    let installed = 0;
    await render(<RuntimeInstallPanel runtime="llamacpp" label="llama.cpp" onInstalled={() => installed++} />);
    expect(text("wz-install-review")).toBe("Install llama.cpp");
    await click("wz-install-review");
    await until(() => byTestId("wz-install-plan") !== null, "the plan");
    const plan = text("wz-install-plan")!;
    expect(plan).toContain("llama.cpp server b1234");
    expect(plan).toContain("llama-b1234-bin.zip \u00b7 30 MB");
    expect(plan).toContain("Download size 30 MB from the llama.cpp releases page. Each file is checked against its published checksum before it is used. Free disk space: 50.0 GB.");
    expect(plan).not.toContain("digital signature");
    expect(text("wz-plan-license-0")).toContain("Licence: llama.cpp, MIT.");
    await click("wz-plan-license-0-terms");
    expect(t.called("open_external")).toEqual([{ url: "https://licence.example/llama" }]);

    await click("wz-install-approve");
    // The plan goes back exactly as it came: the page adds or changes nothing.
    expect(t.called("wizard_install")).toEqual([{ plan: t.reply.wizard_plan({ runtime: "llamacpp" }) }]);
    await until(() => byTestId("wz-install-job") !== null, "the job line");
    t.state.jobs["job-1"].done_bytes = 15 * 2 ** 20;
    t.state.jobs["job-1"].phase = "Downloading llama-b1234-bin.zip";
    await until(() => text("wz-install-job")!.includes("15 MB of 30 MB (50%)"), "the progress");
    expect((byTestId("wz-install-job-bar") as HTMLElement).style.width).toBe("50%");
    await click("wz-install-job-cancel");
    await until(() => byTestId("wz-install-result") !== null, "the cancelled note");
    expect(text("wz-install-result")).toBe("Cancelled. Nothing was installed.");
    expect(byTestId("wz-install-plan")).not.toBeNull();
    expect(installed).toBe(0);
    expect(t.called("wizard_job_cancel")).toEqual([{ id: "job-1" }]);
  });

  it("an Ollama installer plan names the signature check (an archive does not) and omits unknown free space; a refused plan shows its text and can be asked again", async () => {
    const t = installProviderNative();
    const plan = t.reply.wizard_plan;
    t.reply.wizard_plan = () => {
      throw new Error("No matching llama.cpp Windows download was found.");
    };
    await render(<RuntimeInstallPanel runtime="ollama" label="Ollama" onInstalled={() => {}} />);
    await click("wz-install-review");
    await until(() => text("wz-body") === null && document.body.textContent!.includes("No matching llama.cpp Windows download was found."), "the refusal");
    expect(disabled("wz-install-review")).toBe(false);
    const installer = { name: "OllamaSetup.exe", url: "https://release.example/OllamaSetup.exe", size: 700 * 2 ** 20, sha256: "cd".repeat(32) };
    t.reply.wizard_plan = (a) => ({ ...(plan(a) as object), runtime: "ollama", title: "Ollama for Windows", assets: [installer], free_disk_bytes: null });
    await click("wz-install-review");
    await until(() => byTestId("wz-install-plan") !== null, "the plan");
    expect(text("wz-install-plan")).toContain("checked against its published checksum and its digital signature before it is used.");
    expect(text("wz-install-plan")).not.toContain("Free disk space");
    // An Ollama archive (the Linux build) has no signature to check, so none is claimed.
    await click("wz-install-decline");
    t.reply.wizard_plan = (a) => ({ ...(plan(a) as object), runtime: "ollama", title: "Ollama for Linux", assets: [{ ...installer, name: "ollama-linux-amd64.tgz" }] });
    await click("wz-install-review");
    await until(() => byTestId("wz-install-plan") !== null, "the archive plan");
    expect(text("wz-install-plan")).toContain("checked against its published checksum before it is used.");
    await click("wz-install-decline");
    expect(byTestId("wz-install-plan")).toBeNull();
  });

  it("a job line reports its end once, caps the bar at 100%, and stops for good on a failed status request", async () => {
    const t = installProviderNative();
    t.state.jobs["j"] = { state: "running", phase: "Downloading model", done_bytes: 300, total_bytes: 200, message: "" };
    const ends: string[] = [];
    await render(<JobProgress id="j" testid="line" onEnd={(s) => ends.push(s.state)} />);
    await until(() => byTestId("line") !== null, "the line");
    expect((byTestId("line-bar") as HTMLElement).style.width).toBe("100%");
    expect(text("line")).toContain("(100%)");
    Object.assign(t.state.jobs["j"], { state: "done", message: "Model downloaded and verified." });
    await until(() => ends.length === 1, "the end");
    const polls = t.called("wizard_job_status").length;
    await act(() => new Promise((r) => setTimeout(r, 800)));
    expect(t.called("wizard_job_status")).toHaveLength(polls);
    expect(text("line")).toBe("Model downloaded and verified.");
    expect(byTestId("line-cancel")).toBeNull();

    act(() => root.unmount());
    t.state.jobs["k"] = { state: "running", phase: "Unpacking", done_bytes: 0, total_bytes: 0, message: "" };
    await render(<JobProgress id="k" testid="line" onEnd={(s) => ends.push(s.state)} />);
    await until(() => text("line")?.includes("Unpacking") === true, "the second line");
    t.reply.wizard_job_status = () => {
      throw new Error("unknown job");
    };
    const before = t.called("wizard_job_status").length;
    await act(() => new Promise((r) => setTimeout(r, 1500)));
    expect(t.called("wizard_job_status").length).toBe(before + 1);
    expect(text("line")).toContain("Unpacking");
    expect(ends).toEqual(["done"]);
  });
});

describe("provider wizard, what it reads out and what it refuses", () => {
  // The text a screen reader reaches: everything but hidden subtrees.
  function readable(el: Element): string {
    if (el.hasAttribute("hidden") || el.getAttribute("aria-hidden") === "true") return "";
    let out = "";
    for (const n of Array.from(el.childNodes)) out += n.nodeType === Node.TEXT_NODE ? n.textContent : n instanceof Element ? readable(n) : "";
    return out;
  }

  it("no step reads the draft's JSON aloud, though the report collector still has it", async () => {
    await wizard();
    const seen: string[] = [];
    seen.push(readable(byTestId("wizard")!));
    await toPreset("chat", "cloud", "groq");
    type("wz-key", "gsk-secret");
    await click("wz-advanced");
    type("wz-model-id", "llama-3");
    seen.push(readable(byTestId("wizard")!));
    await click("wz-next");
    seen.push(readable(byTestId("wizard")!));
    for (const s of seen) {
      expect(s).not.toContain('"preset"');
      expect(s).not.toContain("{");
    }
    expect(JSON.parse(text("wz-draft")!)).toMatchObject({ preset: "groq", model: "llama-3", hasKey: true });
  });

  it("another local server: an address that does not parse is refused where it is typed; its status names the server in words", async () => {
    const { t } = await wizard();
    t.reply.wizard_runtime = (a) => ({ id: "custom", name: "custom", installed: false, install_path: null, running: false, base_url: a!.baseUrl, models: [], model_loaded: false, status: "unavailable", detail: "custom is not installed.", download_page: null });
    await toPreset("chat", "local", "custom-local-chat");
    await until(() => text("wz-runtime-status") !== null && !text("wz-runtime-status")!.includes("Checking"), "the runtime answer");
    expect(text("wz-runtime-status")).toBe("Another local server Nothing is answering at this address yet.");
    type("wz-model-text", "my-model");
    expect(disabled("wz-next")).toBe(false);
    await click("wz-advanced");
    for (const [address, said] of [
      ["http://exa mple.com/ v1", "The address cannot contain spaces or other blank characters. Check it for a stray space."],
      ["htp://127.0.0.1:8080/v1", "The address must start with http:// or https://."],
      ["http://", "This is not a valid address. Check it for typing mistakes."],
    ]) {
      type("wz-url", address);
      expect(text("wz-url-error"), address).toBe(said);
      expect(disabled("wz-next"), address).toBe(true);
      // The advanced box with the address stays open while the address needs correcting.
      await click("wz-advanced");
      expect(byTestId("wz-url"), address).not.toBeNull();
    }
    type("wz-url", "http://127.0.0.1:8090/v1");
    expect(byTestId("wz-url-error")).toBeNull();
    expect(disabled("wz-next")).toBe(false);
    expect(t.called("wizard_test")).toEqual([]);
    expect(t.called("wizard_save")).toEqual([]);
  });

  it("a running server of the user's own is described without its runtime id", async () => {
    const { t } = await wizard();
    t.reply.wizard_runtime = (a) => ({ id: "custom", name: "custom", installed: true, install_path: null, running: true, base_url: a!.baseUrl, models: [{ id: "a", label: "a" }, { id: "b", label: "b" }], model_loaded: true, status: "running", detail: "custom is running with 2 models. Run the test to confirm one works.", download_page: null });
    await toPreset("chat", "local", "custom-local-chat");
    await until(() => (text("wz-runtime-status") ?? "").includes("running"), "the runtime answer");
    expect(text("wz-runtime-status")).toBe("Another local server is running with 2 models. Run the test to confirm one works.");
  });
});

describe("provider wizard, what it says is so", () => {
  const labels = (want: string) => Array.from(document.querySelectorAll("label > span:first-child")).filter((el) => el.textContent === want).length;

  async function passedTest() {
    await toPreset("chat", "cloud", "groq");
    type("wz-key", "gsk-secret");
    await click("wz-model-find");
    await until(() => byTestId("wz-model-select") !== null, "the model list");
    type("wz-model-select", "gpt-b");
    await click("wz-next");
  }

  it("a passed test reads in the success colours, never the accent's amber; a failed one in the danger colour", async () => {
    const { t } = await wizard();
    await passedTest();
    t.reply.wizard_test = () => ({ ok: true, kind: "inference", status: "tested", message: "The model answered.", hint: null, latency_ms: 800, sample: "ready" });
    await click("wz-run-test");
    await until(() => byTestId("wz-test-result")?.getAttribute("data-state") === "ok", "the passed test");
    const ok = byTestId("wz-test-result")!.className;
    expect(ok).toContain("text-green-700");
    expect(ok).toContain("[[data-theme=dark]_&]:text-green-400");
    expect(ok).not.toMatch(/primary|amber/);
    await click("wz-next");
    expect(byTestId("wz-summary")!.className).toContain("text-green-700");
    await click("wz-back");
    t.reply.wizard_test = () => ({ ok: false, kind: "reachable", status: "failed", message: "No.", hint: null, latency_ms: null, sample: null });
    await click("wz-run-test");
    await until(() => byTestId("wz-test-result")?.getAttribute("data-state") === "failed", "the failed test");
    expect(byTestId("wz-test-result")!.className).toContain("text-danger");
  });

  it("the finish step names a previous provider as staying saved only when there is another one", async () => {
    const groq = profile("groq-chat", { name: "Groq", protocol: "openai-chat", preset: "groq" });
    const other = profile("openai-chat", { name: "OpenAI", protocol: "openai-chat" });
    for (const [active, note] of [
      [null, "It becomes the active provider."],
      ["groq-chat", "It becomes the active provider."],
      ["gone", "It becomes the active provider."],
      ["openai-chat", "It becomes the active provider; the previous one stays saved."],
    ] as const) {
      const existing = [groq, other];
      const { t } = await wizard(existing, installProviderNative({ profiles: existing }), { chat: active, transcription: "openai-chat" });
      t.reply.wizard_test = () => ({ ok: true, kind: "inference", status: "tested", message: "ok", hint: null, latency_ms: null, sample: null });
      await passedTest();
      await click("wz-run-test");
      await until(() => byTestId("wz-test-result") !== null, "the test");
      await click("wz-next");
      expect(text("wz-activate-note"), String(active)).toBe(note);
      act(() => root.unmount());
    }
    root = createRoot(host);
  });

  it("the runtime's name is said once: the native sentence already begins with it", async () => {
    const { t } = await wizard();
    t.reply.wizard_runtime = (a) => ({ id: "whisper-cpp", name: "whisper.cpp", installed: false, install_path: null, running: false, base_url: a!.baseUrl, models: [], model_loaded: false, status: "unavailable", detail: "whisper.cpp is not installed.", download_page: null, install_note: "No Linux build." });
    await toPreset("transcription", "local", "whispercpp");
    await until(() => (text("wz-runtime-status") ?? "").includes("installed"), "the runtime answer");
    expect(text("wz-runtime-status")).toBe("whisper.cpp is not installed.");
    expect(byTestId("wz-runtime-status")!.querySelector(".font-medium")!.textContent).toBe("whisper.cpp");
  });

  it("a server of the user's own asks for its model once: one Model ID field, also with the advanced box open", async () => {
    const { t } = await wizard();
    t.reply.wizard_runtime = (a) => ({ id: "custom", name: "custom", installed: true, install_path: null, running: true, base_url: a!.baseUrl, models: [], model_loaded: false, status: "no_model", detail: "custom is running but has no models yet.", download_page: null });
    await toPreset("chat", "local", "custom-local-chat");
    await until(() => byTestId("wz-model-text") !== null, "the model field");
    await click("wz-advanced");
    expect(byTestId("wz-url")).not.toBeNull();
    expect(labels("Model ID")).toBe(1);
    expect(byTestId("wz-model-id")).toBeNull();
    // An API provider has no local model field: its advanced box keeps the Model ID.
    await click("wz-back");
    await click("wz-back");
    await click("wz-host-cloud");
    await until(() => byTestId("wz-preset-groq") !== null, "the presets");
    await click("wz-preset-groq");
    if (byTestId("wz-url") === null) await click("wz-advanced");
    expect(byTestId("wz-model-id")).not.toBeNull();
    expect(labels("Model ID")).toBe(1);
  });
});

