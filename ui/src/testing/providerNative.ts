// A scripted native side for the provider screens: profiles with keys and active choices kept the
// way the native commands keep them, the preset catalogue, runtime and hardware answers, and jobs
// that a test moves forward by hand. Every call is recorded; any reply can be overridden.
import type { ProviderPreset, ProviderProfile, ProvidersView } from "../providers/model";

export type Call = [string, Record<string, unknown> | undefined];
type Reply = (args: Record<string, unknown> | undefined) => unknown;

const p = (over: Partial<ProviderPreset> & Pick<ProviderPreset, "id" | "name" | "task" | "hosting" | "protocol" | "base_url">): ProviderPreset => ({
  description: `${over.name} description.`,
  needs_key: over.hosting === "cloud",
  key_url: over.hosting === "cloud" ? `https://keys.example/${over.id}` : null,
  docs_url: `https://docs.example/${over.id}`,
  discovery: "open_ai_models",
  runtime: null,
  recommended: false,
  profile_id: over.id,
  needs_language: over.task === "transcription",
  ...over,
});

export const PRESETS: ProviderPreset[] = [
  p({ id: "openai", name: "OpenAI", task: "chat", hosting: "cloud", protocol: "openai-chat", base_url: "https://api.openai.com/v1", profile_id: "openai-chat" }),
  p({ id: "anthropic", name: "Anthropic Claude", task: "chat", hosting: "cloud", protocol: "anthropic-messages", base_url: "https://api.anthropic.com", profile_id: "anthropic-chat" }),
  p({ id: "groq", name: "Groq", task: "chat", hosting: "cloud", protocol: "openai-chat", base_url: "https://api.groq.com/openai/v1", profile_id: "groq-chat" }),
  p({ id: "ollama", name: "Ollama", task: "chat", hosting: "local", protocol: "openai-chat", base_url: "http://127.0.0.1:11434/v1", runtime: "ollama", recommended: true, profile_id: "ollama-local", discovery: "ollama_tags" }),
  p({ id: "lmstudio", name: "LM Studio", task: "chat", hosting: "local", protocol: "openai-chat", base_url: "http://127.0.0.1:1234/v1", runtime: "lmstudio", profile_id: "lmstudio-local" }),
  p({ id: "llamacpp", name: "llama.cpp", task: "chat", hosting: "local", protocol: "openai-chat", base_url: "http://127.0.0.1:8081/v1", runtime: "llamacpp", profile_id: "llama-cpp-local" }),
  p({ id: "custom-local-chat", name: "Another local server", task: "chat", hosting: "local", protocol: "openai-chat", base_url: "http://127.0.0.1:8080/v1", runtime: "custom", profile_id: "custom-local-chat" }),
  p({ id: "whispercpp", name: "whisper.cpp", task: "transcription", hosting: "local", protocol: "whisper-cpp", base_url: "http://127.0.0.1:8082", runtime: "whisper-cpp", recommended: true, profile_id: "whisper-cpp-local", discovery: "whisper_files" }),
  p({ id: "speechmatics", name: "Speechmatics", task: "transcription", hosting: "cloud", protocol: "speechmatics", base_url: "wss://eu.rt.example/v2", profile_id: "speechmatics", discovery: "fixed" }),
  p({ id: "openai-transcription", name: "OpenAI transcription", task: "transcription", hosting: "cloud", protocol: "openai-transcription", base_url: "https://api.openai.com/v1", profile_id: "openai-transcription" }),
];

export const PRESETS_ANSWER = {
  presets: PRESETS,
  speechmatics_regions: [
    ["Europe", "wss://eu.rt.example/v2"],
    ["Nearest (global)", "wss://global.rt.example/v2"],
  ],
  speechmatics_models: [
    ["standard", "Standard"],
    ["enhanced", "Enhanced (more accurate)"],
  ],
};

export function profile(id: string, over: Partial<ProviderProfile> = {}): ProviderProfile {
  return { id, name: id, protocol: "openai-chat", base_url: "https://api.example/v1", model: "m1", uses_api_key: true, key_state: "stored", ...over };
}

export interface FakeJob {
  state: "running" | "done" | "failed" | "cancelled";
  phase: string;
  done_bytes: number;
  total_bytes: number;
  message: string;
  cancel?: boolean;
}

export type NativeStart = { profiles?: ProviderProfile[]; active_chat?: string | null; active_transcription?: string | null };

/** Installs the scripted native side as the page's bridge. */
export function installProviderNative(start: NativeStart = {}) {
  const native = createProviderNative(start);
  (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = { invoke: native.invoke, listen: () => () => {} };
  return native;
}

export function createProviderNative(start: NativeStart = {}) {
  const calls: Call[] = [];
  const state = {
    profiles: (start.profiles ?? []).map((x) => ({ ...x })),
    active_chat: start.active_chat ?? null,
    active_transcription: start.active_transcription ?? null,
    auto_start_local: true,
    keys: {} as Record<string, string>,
    jobs: {} as Record<string, FakeJob>,
    nextJob: 1,
  };
  for (const x of state.profiles) if (x.key_state === "stored") state.keys[x.id] = "old-key";
  const chat = (proto: string) => proto === "openai-chat" || proto === "anthropic-messages";
  const view = (): ProvidersView => ({
    profiles: state.profiles.map((x) => ({ ...x, key_state: !x.uses_api_key ? "none" : state.keys[x.id] ? "stored" : "missing" })),
    active_chat: state.active_chat,
    active_transcription: state.active_transcription,
    auto_start_local: state.auto_start_local,
  });
  const reply: Record<string, Reply> = {
    app_flags: () => ({ seed_sessions: null, first_run_notice: false }),
    store_status: () => ({ ready: true, error: null, notice: null, legacyMigratedAt: 1 }),
    store_list: () => [],
    store_apply: () => null,
    meeting_poll: () => ({ enabled: false, supported: true, monitoring: false, error: null, state: null, events: [] }),
    servers_status: () => ({ whisper: { wanted: false, state: "off", detail: "", url: "" }, llama: { wanted: false, state: "off", detail: "", url: "" }, auto_start: true, job: "" }),
    servers_ensure: () => null,
    providers_list: () => view(),
    providers_health: () => [],
    providers_set_active: (a) => {
      const x = state.profiles.find((q) => q.id === a!.id);
      if (!x) throw new Error(`no provider '${a!.id}'`);
      if (chat(x.protocol)) state.active_chat = x.id;
      else state.active_transcription = x.id;
      return view();
    },
    providers_remove: (a) => {
      state.profiles = state.profiles.filter((q) => q.id !== a!.id);
      if (state.active_chat === a!.id) state.active_chat = null;
      if (state.active_transcription === a!.id) state.active_transcription = null;
      delete state.keys[a!.id as string];
      return view();
    },
    providers_set_auto_start: (a) => {
      state.auto_start_local = a!.on as boolean;
      return view();
    },
    providers_upsert: (a) => {
      const prof = a!.profile as ProviderProfile;
      const old = state.profiles.find((q) => q.id === prof.id);
      const i = state.profiles.findIndex((q) => q.id === prof.id);
      if (i >= 0) state.profiles[i] = { ...prof };
      else state.profiles.push({ ...prof });
      // The native side drops a stored key when the profile moves to another host.
      if (old && old.base_url.split("/")[2] !== prof.base_url.split("/")[2]) delete state.keys[prof.id];
      return view();
    },
    providers_set_key: (a) => {
      state.keys[a!.id as string] = a!.key as string;
      return view();
    },
    providers_test: () => ({ ok: true, kind: "inference", status: "tested", message: "The model answered.", hint: null, latency_ms: 420, sample: "OK" }),
    wizard_setup_state: () => ({ dismissed: false, any_tested: false }),
    wizard_dismiss_setup: () => null,
    wizard_presets: () => PRESETS_ANSWER,
    wizard_discover: () => [
      { id: "gpt-a", label: "gpt-a" },
      { id: "gpt-b", label: "gpt-b" },
    ],
    wizard_test: () => ({ ok: true, kind: "inference", status: "tested", message: "The model answered.", hint: null, latency_ms: 1234, sample: "Hello" }),
    wizard_save: (a) => {
      const d = a!.draft as Record<string, unknown>;
      const prof: ProviderProfile = {
        id: d.id as string,
        name: d.name as string,
        protocol: d.protocol as string,
        base_url: d.base_url as string,
        model: d.model as string,
        uses_api_key: d.uses_api_key as boolean,
        preset: d.preset_id as string,
      };
      const i = state.profiles.findIndex((q) => q.id === prof.id);
      if (i >= 0) state.profiles[i] = prof;
      else state.profiles.push(prof);
      if (d.key) state.keys[prof.id] = d.key as string;
      else if (d.reuse_key_from && state.keys[d.reuse_key_from as string]) state.keys[prof.id] = state.keys[d.reuse_key_from as string];
      if (a!.activate || (chat(prof.protocol) ? !state.active_chat : !state.active_transcription)) {
        if (chat(prof.protocol)) state.active_chat = prof.id;
        else state.active_transcription = prof.id;
      }
      return view();
    },
    wizard_runtime: (a) => ({
      id: a!.runtime,
      name: a!.runtime === "ollama" ? "Ollama" : a!.runtime === "whisper-cpp" ? "whisper.cpp" : "llama.cpp",
      installed: false,
      install_path: null,
      running: false,
      base_url: a!.baseUrl,
      models: [],
      model_loaded: false,
      status: "unavailable",
      detail: "It is not installed.",
      download_page: null,
    }),
    wizard_hardware: () => ({
      hardware: { cpu_name: "Test CPU", logical_cores: 8, ram_total_bytes: 16 * 2 ** 30, ram_free_bytes: 8 * 2 ** 30, gpus: [], backends: ["cpu"], disk_free_bytes: 100 * 2 ** 30 },
      chat: [],
      whisper: [],
      runtimes_dir: "/tmp/rt",
    }),
    wizard_local_files: () => ({ gguf: [], whisper: [], llama_dir: null }),
    wizard_plan: (a) => ({
      runtime: a!.runtime,
      title: "llama.cpp server",
      version: "b1234",
      backend: "cpu",
      assets: [{ name: "llama-b1234-bin.zip", url: "https://release.example/a.zip", size: 30 * 2 ** 20, sha256: "ab".repeat(32) }],
      total_bytes: 30 * 2 ** 20,
      source: "the llama.cpp releases page",
      explanation: "Downloads the official llama.cpp program and unpacks it into Velquin's own folder. Nothing is installed system-wide.",
      free_disk_bytes: 50 * 2 ** 30,
      licenses: [{ component: "llama.cpp", licence: "MIT", url: "https://licence.example/llama", note: "" }],
    }),
    wizard_install: () => newJob(30 * 2 ** 20),
    wizard_download_model: () => newJob(0),
    wizard_job_status: (a) => {
      const j = state.jobs[a!.id as string];
      if (!j) throw new Error("unknown job");
      if (j.cancel && j.state === "running") Object.assign(j, { state: "cancelled", message: "Cancelled. Nothing was installed." });
      const { cancel: _c, ...snap } = j;
      return snap;
    },
    wizard_job_cancel: (a) => {
      const j = state.jobs[a!.id as string];
      if (!j) throw new Error("unknown job");
      j.cancel = true;
      return null;
    },
  };
  function newJob(total: number): string {
    const id = `job-${state.nextJob++}`;
    state.jobs[id] = { state: "running", phase: "Starting", done_bytes: 0, total_bytes: total, message: "" };
    return id;
  }
  const invoke = (name: string, args?: Record<string, unknown>): Promise<unknown> => {
    calls.push([name, args]);
    try {
      return Promise.resolve(reply[name] ? reply[name](args) : null);
    } catch (e) {
      return Promise.reject((e as Error).message);
    }
  };
  const called = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { calls, called, state, reply, view, invoke };
}
