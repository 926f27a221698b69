// The wizard's local speech section for a user whose language is not English, and what it and
// the server lines say of a managed server that loaded another model than the one asked for.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "../testing/dom";
import { installProviderNative } from "../testing/providerNative";
import { server_status_text } from "../live/LiveScreens";
import { english_only, own_server_note } from "./LocalRuntime";
import { server_line_text } from "./model";
import { ProviderWizard } from "./ProviderWizard";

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

const text = (id: string) => byTestId(id)?.textContent ?? null;
function type(id: string, value: string) {
  const el = byTestId(id) as HTMLInputElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function toWhisperPreset(t: ReturnType<typeof installProviderNative>) {
  root = createRoot(host);
  await act(async () => root.render(<ProviderWizard existing={[]} onCancel={() => {}} onCustom={() => {}} onDone={() => {}} />));
  await until(() => t.called("wizard_presets").length > 0, "the catalogue request");
  await click("wz-task-transcription");
  await click("wz-host-local");
  await until(() => byTestId("wz-preset-whispercpp") !== null, "the preset list");
  await click("wz-preset-whispercpp");
}

const HARDWARE = { cpu_name: "C", logical_cores: 2, ram_total_bytes: 2 ** 34, ram_free_bytes: 2 ** 33, gpus: [], backends: ["cpu"], disk_free_bytes: null };
const LICENCE = { component: "Whisper speech model", licence: "MIT", url: "https://l.example", note: "" };
const row = (file: string, name: string, tier: string, english_only: boolean) => ({
  tier,
  model: { file, name, size_bytes: 488 * 2 ** 20, sha256: "x", english_only, tier, note: "A note." },
  on_disk: false,
  license: LICENCE,
});

function runningWhisper(t: ReturnType<typeof installProviderNative>) {
  t.reply.wizard_runtime = (a) => ({ id: "whisper-cpp", name: "whisper.cpp", installed: true, install_path: "/w", running: true, base_url: a!.baseUrl, models: [], model_loaded: true, status: "running", detail: "whisper.cpp is running.", download_page: null });
}

describe("speech models for another language", () => {
  it("the page says which tier no model fills, and asks again for the same language after a download", async () => {
    const t = installProviderNative();
    runningWhisper(t);
    // What the native side advises: English-only models for English, multilingual ones otherwise.
    t.reply.wizard_hardware = (a) => ({
      hardware: HARDWARE,
      chat: [],
      whisper: a!.englishOnly
        ? [row("ggml-base.en.bin", "Base (English)", "fastest", true), row("ggml-small.en.bin", "Small (English)", "balanced", true)]
        : [row("ggml-small.bin", "Small (multilingual)", "balanced", false)],
      runtimes_dir: "/rt",
    });
    await toWhisperPreset(t);
    await until(() => byTestId("wz-rec-ggml-base.en.bin") !== null, "the English advice");
    expect(byTestId("wz-rec-none-fastest")).toBeNull();

    type("wz-language", "fr");
    await until(() => byTestId("wz-rec-ggml-small.bin") !== null, "the multilingual advice");
    expect(byTestId("wz-rec-ggml-base.en.bin")).toBeNull();
    expect(text("wz-rec-none-fastest")).toBe("Fastest: no speech model of this tier understands languages other than English.");
    expect(byTestId("wz-rec-none-balanced")).toBeNull();

    // A download ends: the advice is asked again for French, not for English.
    await click("wz-dl-ggml-small.bin");
    await until(() => byTestId("wz-dl-ggml-small.bin")?.getAttribute("data-state") === "running", "the download");
    const asked = t.called("wizard_hardware").length;
    Object.assign(t.state.jobs["job-1"], { state: "done", message: "Model downloaded and verified." });
    await until(() => t.called("wizard_hardware").length > asked, "the advice asked again");
    expect(t.called("wizard_hardware").slice(asked)).toEqual([{ englishOnly: false, ollamaUrl: null }]);
    expect(byTestId("wz-rec-ggml-base.en.bin")).toBeNull();
  }, 15_000);

  it.each([
    ["en", true],
    [" EN-gb", true],
    ["english", true],
    ["fr", false],
    ["de", false],
    ["", false],
  ])("language %j asks for English-only advice: %s", (language, expected) => {
    expect(english_only(language)).toBe(expected);
  });
});

describe("a managed server that loaded another model", () => {
  const LOADED = "started by Velquin with ggml-base.en.bin, because ggml-small.en.bin was not found";

  it("the wizard names the model it runs", async () => {
    const t = installProviderNative();
    runningWhisper(t);
    t.reply.servers_status = () => ({
      whisper: { wanted: true, state: "ready", detail: LOADED, url: "http://127.0.0.1:8082" },
      llama: { wanted: false, state: "off", detail: "", url: "" },
    });
    await toWhisperPreset(t);
    await until(() => byTestId("wz-own-server-note") !== null, "the note on the model it runs");
    expect(text("wz-own-server-note")).toBe("Started by Velquin with ggml-base.en.bin, because ggml-small.en.bin was not found.");
    expect(text("wz-body")).toContain("Velquin started this whisper.cpp server and stops it when Velquin closes.");
  }, 15_000);

  it.each([
    [{ state: "ready", detail: LOADED }, `ready, ${LOADED}`, `ready, ${LOADED}`, "Started by Velquin with ggml-base.en.bin, because ggml-small.en.bin was not found."],
    [{ state: "ready", detail: "started by Velquin" }, "ready", "ready", ""],
    [{ state: "external", detail: "already running" }, "ready (already running)", "running (started elsewhere)", ""],
  ])("status %j: connect screen %j, providers screen %j, wizard note %j", (s, connect, providers, note) => {
    const status = { wanted: true, url: "http://127.0.0.1:8082", ...s };
    expect(server_status_text(status)).toBe(connect);
    expect(server_line_text(status)).toBe(providers);
    expect(own_server_note("whisper-cpp", "http://127.0.0.1:8082", { whisper: status })).toBe(note);
  });
});
