import { describe, expect, it } from "vitest";
import {
  build_draft,
  can_go_on,
  card_test_text,
  format_download_size,
  hardware_line,
  job_percent,
  new_profile_id,
  reuse_candidate,
  server_line_text,
  shown_server_state,
  url_authority,
  wizard_profile_id,
  type WizardFields,
} from "./model";
import { PRESETS, profile } from "../testing/providerNative";

const preset = (id: string) => PRESETS.find((x) => x.id === id)!;

describe("provider texts", () => {
  it.each([
    [0, "1 MB"],
    [1000, "1 MB"],
    [30 * 2 ** 20 + 400_000, "30 MB"],
    [2 ** 30 - 1, "1024 MB"],
    [2 ** 30, "1.0 GB"],
    [1_610_612_736, "1.5 GB"],
  ])("format_download_size(%i) is %s", (bytes, text) => {
    expect(format_download_size(bytes)).toBe(text);
  });

  it.each([
    ["My Groq (chat)!", "my-groq-chat"],
    ["***", "provider"],
    ["  ", "provider"],
    ["a".repeat(30) + " " + "b".repeat(30), ("a".repeat(30) + "-" + "b".repeat(30)).slice(0, 40)],
    ["Ünïcode Name", "n-code-name"],
  ])("the id of %j is %j", (name, id) => {
    expect(new_profile_id(name)).toBe(id);
    expect(new_profile_id(name).length).toBeLessThanOrEqual(40);
  });

  it.each([
    ["https://api.groq.com/openai/v1", "api.groq.com"],
    ["http://127.0.0.1:8081/v1", "127.0.0.1:8081"],
    ["wss://eu.rt.example", "eu.rt.example"],
    ["api.example/v1", ""],
  ])("authority of %s", (url, authority) => {
    expect(url_authority(url)).toBe(authority);
  });

  it.each([
    ["ready", "", "ready", "ready"],
    ["starting", "checking", "starting", "starting"],
    ["external", "", "external", "running (started elsewhere)"],
    ["off", "", "off", "not started"],
    ["failed", "port 8081 is in use", "failed", "failed: port 8081 is in use"],
    // Words the page does not know are shown neutrally, never as failures.
    ["", "", "checking", "checking"],
    ["warming", "x", "checking", "checking"],
    [undefined, "", "checking", "checking"],
  ])("server state %j (%j) shows as %s: %j", (state, detail, shown, text) => {
    const s = { wanted: true, state: state as string, detail };
    expect(shown_server_state(s.state)).toBe(shown);
    expect(server_line_text(s)).toBe(text);
  });

  it("a card's test line: sample in curly quotes, a hint only after a failure", () => {
    const base = { kind: "inference", status: "tested", latency_ms: 10 };
    expect(card_test_text({ ...base, ok: true, message: "Works.", sample: "Hi", hint: "Never shown." })).toBe("Works. (\u201cHi\u201d)");
    expect(card_test_text({ ...base, ok: false, message: "The key was rejected.", sample: null, hint: "Paste a new key." })).toBe("The key was rejected. Paste a new key.");
    expect(card_test_text({ ...base, ok: false, message: "No answer.", sample: null, hint: null })).toBe("No answer.");
  });

  it.each([
    [0, 0, null],
    [50, 200, 25],
    [300, 200, 100],
    [1, 3, 33],
  ])("job %i of %i is %s%%", (done, total, pct) => {
    expect(job_percent({ state: "running", phase: "x", done_bytes: done, total_bytes: total, message: "" })).toBe(pct);
  });

  it("the hardware line names the first dedicated adapter, or says there is none", () => {
    const hw = { cpu_name: "", logical_cores: 8, ram_total_bytes: 16 * 2 ** 30, ram_free_bytes: 0, backends: ["vulkan", "cpu"], disk_free_bytes: null };
    const igpu = { name: "Intel UHD", vendor: "intel", vram_bytes: 2 ** 29, vram_free_bytes: null, integrated: true };
    const dgpu = { name: "RTX 4060", vendor: "nvidia", vram_bytes: 8 * 2 ** 30, vram_free_bytes: null, integrated: false };
    expect(hardware_line({ ...hw, gpus: [igpu, dgpu] })).toBe("This computer: CPU (8 threads), 16.0 GB memory, RTX 4060 with 8.0 GB video memory. Back-ends: vulkan, cpu.");
    expect(hardware_line({ ...hw, gpus: [igpu] })).toContain(", Intel UHD with 512 MB video memory.");
    expect(hardware_line({ ...hw, gpus: [] })).toContain("16.0 GB memory, no dedicated graphics card. Back-ends");
  });
});

describe("wizard draft", () => {
  const fields = (over: Partial<WizardFields>): WizardFields => ({
    preset: null,
    name: "",
    base_url: "",
    model: "",
    language: "en",
    key: "",
    reuse_from: null,
    timeout: "",
    ...over,
  });

  it("a profile id of the preset's own, or with -2 when another preset made that profile", () => {
    const ollama = preset("ollama");
    expect(wizard_profile_id(ollama, [])).toBe("ollama-local");
    expect(wizard_profile_id(ollama, [profile("ollama-local", { preset: "lmstudio" })])).toBe("ollama-local-2");
    expect(wizard_profile_id(ollama, [profile("ollama-local")])).toBe("ollama-local");
    expect(wizard_profile_id(ollama, [profile("ollama-local", { preset: "ollama" })])).toBe("ollama-local");
  });

  it("a typed key wins over a ticked reuse; blank fields take the preset's name and no language for chat", () => {
    const d = build_draft(fields({ preset: preset("groq"), name: "  ", base_url: " https://api.groq.com/openai/v1 ", model: " llama ", key: " sk-1 ", reuse_from: "openai-chat", timeout: "0" }), []);
    expect(d).toEqual({
      preset_id: "groq",
      id: "groq-chat",
      name: "Groq",
      protocol: "openai-chat",
      base_url: "https://api.groq.com/openai/v1",
      model: "llama",
      language: null,
      uses_api_key: true,
      runtime: null,
      timeout_secs: 0,
      key: "sk-1",
      reuse_key_from: null,
    });
    expect(Object.keys(d!)).toEqual(["preset_id", "id", "name", "protocol", "base_url", "model", "language", "uses_api_key", "runtime", "timeout_secs", "key", "reuse_key_from"]);
    const reused = build_draft(fields({ preset: preset("groq"), base_url: "x", reuse_from: "openai-chat" }), [])!;
    expect([reused.key, reused.reuse_key_from]).toEqual([null, "openai-chat"]);
    expect(build_draft(fields({ preset: preset("whispercpp"), base_url: "x", language: " de " }), [])!.language).toBe("de");
  });

  it("reuse is offered only for a key at the same host and port, never for Speechmatics", () => {
    const others = [profile("a", { base_url: "https://api.openai.com/v1", key_state: "missing" }), profile("b", { base_url: "https://api.openai.com/v2" }), profile("openai-chat", { base_url: "https://api.openai.com/v1" })];
    expect(reuse_candidate(preset("openai-transcription"), "https://api.openai.com/v1", "openai-transcription", others)?.id).toBe("b");
    expect(reuse_candidate(preset("openai-transcription"), "https://api.openai.com:8443/v1", "openai-transcription", others)).toBeUndefined();
    expect(reuse_candidate(preset("speechmatics"), "wss://eu.rt.example/v2", "speechmatics", [profile("s", { base_url: "wss://eu.rt.example/v2" })])).toBeUndefined();
    expect(reuse_candidate(preset("ollama"), "http://127.0.0.1:11434/v1", "ollama-local", [profile("o", { base_url: "http://127.0.0.1:11434/v1" })])).toBeUndefined();
  });

  it.each([
    ["no preset", fields({}), [], false],
    ["blank address", fields({ preset: preset("ollama"), base_url: " ", model: "m" }), [], false],
    ["local with a model", fields({ preset: preset("ollama"), base_url: "http://127.0.0.1:11434/v1", model: "m" }), [], true],
    ["whisper.cpp needs no model", fields({ preset: preset("whispercpp"), base_url: "http://127.0.0.1:8082" }), [], true],
    ["speechmatics needs an accuracy", fields({ preset: preset("speechmatics"), base_url: "wss://x/v2", key: "k" }), [], false],
    ["key needed", fields({ preset: preset("groq"), base_url: "https://x", model: "m" }), [], false],
    ["key of spaces", fields({ preset: preset("groq"), base_url: "https://x", model: "m", key: "  " }), [], false],
    ["reused key", fields({ preset: preset("groq"), base_url: "https://x", model: "m", reuse_from: "a" }), [], true],
    ["stored key", fields({ preset: preset("groq"), base_url: "https://x", model: "m" }), [profile("groq-chat")], true],
  ] as const)("can go on: %s", (_what, f, existing, ok) => {
    expect(can_go_on(f, [...existing])).toBe(ok);
  });
});
