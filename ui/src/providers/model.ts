// The records the provider screens read from the native side, and the pure rules they share:
// sizes, profile ids, address authorities, server and test texts, and the wizard's draft.
import { is_chat_protocol } from "../bridge";

export type KeyState = "stored" | "missing" | "none";

export interface ProviderProfile {
  id: string;
  name: string;
  protocol: string;
  base_url: string;
  model: string;
  language?: string | null;
  uses_api_key: boolean;
  preset?: string | null;
  runtime?: string | null;
  timeout_secs?: number | null;
  key_state?: KeyState;
}

export interface ProvidersView {
  profiles: ProviderProfile[];
  active_chat: string | null;
  active_transcription: string | null;
  auto_start_local: boolean;
  /** Something the save could not do (an old key that could not be removed); absent otherwise. */
  notice?: string;
}

export interface HealthEntry {
  id: string;
  state: string;
  label: string;
  detail: string;
  tested_at: number | null;
}

export interface ServerStatus {
  wanted: boolean;
  state: string;
  detail: string;
  url?: string;
}

export interface ServersReport {
  whisper: ServerStatus;
  llama: ServerStatus;
  auto_start?: boolean;
  job?: string;
}

export interface TestResult {
  ok: boolean;
  kind: string;
  status: string;
  message: string;
  hint: string | null;
  latency_ms: number | null;
  sample: string | null;
}

export interface ProviderPreset {
  id: string;
  name: string;
  task: "chat" | "transcription";
  hosting: "local" | "cloud";
  protocol: string;
  base_url: string;
  description: string;
  needs_key: boolean;
  key_url: string | null;
  docs_url: string;
  discovery: string;
  runtime: string | null;
  recommended: boolean;
  profile_id: string;
  needs_language: boolean;
}

export interface PresetsAnswer {
  presets: ProviderPreset[];
  speechmatics_regions: [string, string][];
  speechmatics_models: [string, string][];
}

export interface LicenseInfo {
  component: string;
  licence: string;
  url: string;
  note: string;
}

export interface Plan {
  runtime: string;
  title: string;
  version: string;
  backend: string | null;
  assets: { name: string; url: string; size: number; sha256: string }[];
  total_bytes: number;
  source: string;
  explanation: string;
  free_disk_bytes: number | null;
  licenses: LicenseInfo[];
}

export interface JobStatus {
  state: "running" | "done" | "failed" | "cancelled";
  phase: string;
  done_bytes: number;
  total_bytes: number;
  message: string;
}

export interface ModelOption {
  id: string;
  label: string;
  size_bytes: number | null;
  loaded: boolean;
}

export interface RuntimeStatus {
  id: string;
  name: string;
  installed: boolean;
  install_path: string | null;
  running: boolean;
  base_url: string;
  models: ModelOption[];
  model_loaded: boolean;
  status: string;
  detail: string;
  download_page: string | null;
  /** Why Velquin cannot install this runtime here; null where it can. */
  install_note?: string | null;
}

export interface GpuInfo {
  name: string;
  vendor: string;
  vram_bytes: number;
  vram_free_bytes: number | null;
  integrated: boolean;
}

export interface Hardware {
  cpu_name: string;
  logical_cores: number;
  ram_total_bytes: number;
  ram_free_bytes: number;
  gpus: GpuInfo[];
  backends: string[];
  disk_free_bytes: number | null;
}

export interface ChatAdvice {
  candidate: { id: string; name: string; size_bytes: number; tier: string; moe: boolean; thinking: boolean; note: string };
  fit: string;
  installed: boolean;
  reason: string;
  license: LicenseInfo | null;
}

export interface WhisperAdvice {
  tier: string;
  model: { file: string; name: string; size_bytes: number; sha256: string; english_only: boolean; tier: string; note: string };
  on_disk: boolean;
  license: LicenseInfo | null;
}

export interface HardwareAdvice {
  hardware: Hardware;
  chat: ChatAdvice[];
  whisper: WhisperAdvice[];
  runtimes_dir: string | null;
}

export interface LocalFiles {
  gguf: ModelOption[];
  whisper: ModelOption[];
  llama_dir: string | null;
}

export interface Draft {
  preset_id: string;
  id: string;
  name: string;
  protocol: string;
  base_url: string;
  model: string;
  language: string | null;
  uses_api_key: boolean;
  runtime: string | null;
  timeout_secs: number | null;
  key: string | null;
  reuse_key_from: string | null;
}

export { error_text } from "../bridge";

const MIB = 2 ** 20;
const GIB = 2 ** 30;

/** Whole megabytes (at least 1) below a gibibyte, one decimal of gigabytes from there up. */
export function format_download_size(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / MIB))} MB`;
}

/** A display name as a profile id: lower-case, runs of other characters as one "-", at most 40. */
export function slugify_profile_id(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
}

/** The id a new custom profile takes from its name. */
export function new_profile_id(name: string): string {
  return slugify_profile_id(name) || "provider";
}

/** Host and port of an address: the text between the first "://" and the next "/". */
export function url_authority(url: string): string {
  const at = url.indexOf("://");
  if (at < 0) return "";
  const rest = url.slice(at + 3);
  const slash = rest.indexOf("/");
  return slash < 0 ? rest : rest.slice(0, slash);
}

/**
 * The server an address names, as a stored key belongs to it (the native side's rule): the scheme
 * and host in lower case, and the port unless it is the scheme's own.
 */
export function key_server(url: string): string {
  const trimmed = url.trim();
  const at = trimmed.indexOf("://");
  const scheme = at < 0 ? "" : trimmed.slice(0, at).toLowerCase();
  const authority = url_authority(trimmed);
  const user = authority.lastIndexOf("@") + 1;
  const hostPort = authority.slice(user);
  const close = hostPort.startsWith("[") ? hostPort.indexOf("]") : -1;
  const colon = hostPort.indexOf(":", close < 0 ? 0 : close);
  const host = (colon < 0 ? hostPort : hostPort.slice(0, colon)).toLowerCase();
  let port = colon < 0 ? "" : hostPort.slice(colon + 1);
  if (/^[0-9]{1,5}$/.test(port)) {
    const own = scheme === "https" || scheme === "wss" ? 443 : scheme === "http" || scheme === "ws" ? 80 : 0;
    port = Number(port) === own ? "" : String(Number(port));
  }
  return `${scheme}://${authority.slice(0, user)}${host}${port ? `:${port}` : ""}`;
}

/** Whether a key stored for one address may be used for another: both name the same server. */
export function same_key_server(a: string, b: string): boolean {
  return key_server(a) === key_server(b);
}

/**
 * Whether an "http://" address names this computer: its host (after any user information, inside
 * brackets for IPv6) is exactly localhost, 127.0.0.1 or ::1, the native side's rule.
 */
export function is_local_host(address: string): boolean {
  if (!address.startsWith("http://")) return false;
  const rest = address.slice(7);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const hostPort = authority.slice(authority.lastIndexOf("@") + 1);
  let host: string;
  if (hostPort.startsWith("[")) {
    const close = hostPort.indexOf("]");
    host = close < 0 ? hostPort.slice(1) : hostPort.slice(1, close);
  } else {
    const colon = hostPort.indexOf(":");
    host = colon < 0 ? hostPort : hostPort.slice(0, colon);
  }
  return host === "localhost" || host === "127.0.0.1" || host === "::1";
}

// White space and control characters have no place inside an address.
const BLANK_OR_CONTROL = /[\s\u0085\u0000-\u001f\u007f-\u009f]/;

/** The path each protocol's client adds to the base address itself. */
const ENDPOINT_PATHS: Record<string, string> = {
  "openai-chat": "/chat/completions",
  "anthropic-messages": "/v1/messages",
  "openai-transcription": "/audio/transcriptions",
  "whisper-cpp": "/inference",
};

/**
 * What is wrong with an endpoint address as typed, in the user's words, or "" when it can be
 * used: the scheme the protocol talks (http(s):// or, for the real-time speech service, ws(s)://,
 * in either case), an address a browser can read with a server name in it, no blanks inside, no
 * user name or password (they would be saved in plain text), no query or fragment, not the
 * endpoint the client adds itself, and an API key only over an encrypted connection or to this
 * computer.
 */
export function address_problem(address: string, protocol: string, sendsKey: boolean): string {
  const a = address.trim();
  if (a === "") return "Enter the server's address.";
  const websocket = protocol === "speechmatics";
  const lower = a.toLowerCase();
  const scheme = (websocket ? ["wss://", "ws://"] : ["https://", "http://"]).find((s) => lower.startsWith(s));
  if (!scheme) return websocket ? "The address must start with wss:// (or ws:// for this computer)." : "The address must start with http:// or https://.";
  if (BLANK_OR_CONTROL.test(a)) return "The address cannot contain spaces or other blank characters. Check it for a stray space.";
  const after = a.slice(scheme.length);
  const authority = after.split(/[/?#]/)[0];
  if (authority.includes("@"))
    return "The address cannot hold a user name or password: they would be saved in plain text. Leave them out; a key goes in the API key field.";
  let host = "";
  try {
    host = new URL(a).hostname;
  } catch {
    return "This is not a valid address. Check it for typing mistakes.";
  }
  // A browser reads "http:///v1" as the server "v1": the address itself names none.
  if (host === "" || authority === "" || authority.startsWith(":")) return `The address needs a server name after ${scheme}`;
  if (/[?#]/.test(after)) return "The address cannot hold a query or a fragment (? or #). Give the server's base address, such as https://api.openai.com/v1.";
  const endpoint = ENDPOINT_PATHS[protocol];
  const path = after.slice(authority.length).replace(/\/+$/, "");
  if (endpoint && path.endsWith(endpoint)) return `This is the address of the endpoint itself. Leave out ${endpoint}: Velquin adds it to each request.`;
  const plain = scheme === "http://" || scheme === "ws://";
  if (sendsKey && plain && !is_local_host(`http://${after}`))
    return `An API key is only sent over an encrypted connection: use ${websocket ? "wss://" : "https://"}, or ${scheme} to this computer only.`;
  return "";
}

/** The key store's own limit on a key, in UTF-16 code units (what the native side refuses). */
export const MAX_KEY_UNITS = 1280;

/** What is wrong with a pasted API key, or "" when the key store can keep it. */
export function key_problem(key: string): string {
  const k = key.trim();
  if (k.length > MAX_KEY_UNITS)
    return `This is longer than any API key (${k.length.toLocaleString("en-US")} characters; the key store keeps at most ${MAX_KEY_UNITS.toLocaleString("en-US")}). Check that only the key was pasted.`;
  if (/[\u0000-\u001f\u007f-\u009f]/.test(k)) return "The key contains a line break or another control character. Paste the key again without it.";
  return "";
}

export const KNOWN_SERVER_STATES = ["checking", "starting", "ready", "off", "failed", "external"];

/**
 * The state word the page shows for a local server. A state it does not know (the native side's
 * blank state before its first check, or a newer word) reads as "checking", never as a failure.
 */
export function shown_server_state(state: string | undefined): string {
  return state && KNOWN_SERVER_STATES.includes(state) ? state : "checking";
}

// How the native side ends the failure of a server whose program or model is not there yet.
const NOT_SET_UP = "Set it up in Providers.";

/**
 * Whether a server failed only because its program or model is not installed yet: on a first
 * visit that is the normal state of a fresh computer, not a failure to alarm the user with.
 */
export function server_not_set_up(s: ServerStatus): boolean {
  return shown_server_state(s.state) === "failed" && typeof s.detail === "string" && s.detail.trim().endsWith(NOT_SET_UP);
}

/** The line of a server in the Providers screen's box (which is where it is set up). */
export function server_line_text(s: ServerStatus, kind: "whisper" | "llama" = "llama"): string {
  const state = shown_server_state(s.state);
  if (state === "external") return "running (started elsewhere)";
  if (state === "off") return "not started";
  // whisper.cpp has no Linux build to install: the wizard uses the user's own program.
  if (server_not_set_up(s))
    return kind === "whisper"
      ? "not set up yet: choose Add provider, then whisper.cpp, to use your own whisper-server program and download a speech model, or turn off starting local models automatically."
      : "not set up yet: choose Add provider to install it, or turn off starting local models automatically.";
  if (state === "failed") return `failed: ${s.detail ?? ""}`;
  // Velquin's own server names the model it loaded when the one asked for was not found.
  if (state === "ready" && s.detail?.startsWith("started by Velquin with ")) return `ready, ${s.detail}`;
  return state;
}

/** The line a provider card shows after a test. */
export function card_test_text(r: TestResult): string {
  let text = r.message;
  if (r.sample) text += ` (\u201c${r.sample}\u201d)`;
  if (!r.ok && r.hint) text += ` ${r.hint}`;
  return text;
}

/** Percentage of a job, when its total is known. */
export function job_percent(s: JobStatus): number | null {
  if (!(s.total_bytes > 0)) return null;
  return Math.min(100, Math.round((s.done_bytes / s.total_bytes) * 100));
}

export function hardware_line(hw: Hardware): string {
  let text = `This computer: ${hw.cpu_name || "CPU"} (${hw.logical_cores} threads), ${format_download_size(hw.ram_total_bytes)} memory`;
  const gpus = hw.gpus ?? [];
  const gpu = gpus.find((g) => !g.integrated) ?? gpus[0];
  if (gpu) text += `, ${gpu.name} with ${format_download_size(gpu.vram_bytes)} video memory`;
  else text += ", no dedicated graphics card";
  return `${text}. Back-ends: ${(hw.backends ?? []).join(", ")}.`;
}

export function role_of(protocol: string): "chat" | "transcription" {
  return is_chat_protocol(protocol) ? "chat" : "transcription";
}

// ---- the wizard's derived values ----

export interface WizardFields {
  preset: ProviderPreset | null;
  name: string;
  base_url: string;
  model: string;
  language: string;
  key: string;
  reuse_from: string | null;
  timeout: string;
}

/**
 * The preset's profile id, unless a profile with that id was made from another preset; then the
 * id with "-2", so the wizard never overwrites a profile that belongs to a different provider.
 */
export function wizard_profile_id(preset: ProviderPreset | null, existing: ProviderProfile[]): string {
  if (!preset) return "";
  const same = existing.find((p) => p.id === preset.profile_id);
  if (same && same.preset && same.preset !== preset.id) return `${preset.profile_id}-2`;
  return preset.profile_id;
}

/**
 * The note under "Use this for ...": the previous provider is named as staying saved only when
 * there is one, another profile than the one being saved.
 */
export function activate_note(activeId: string | null | undefined, profileId: string, existing: ProviderProfile[]): string {
  const previous = activeId ? existing.find((p) => p.id === activeId) : undefined;
  return previous && previous.id !== profileId ? "It becomes the active provider; the previous one stays saved." : "It becomes the active provider.";
}

/** Another profile at the same host and port whose stored key the draft may reuse. */
export function reuse_candidate(preset: ProviderPreset | null, base_url: string, profileId: string, existing: ProviderProfile[]): ProviderProfile | undefined {
  if (!preset || !preset.needs_key || preset.protocol === "speechmatics") return undefined;
  const authority = url_authority(base_url);
  return existing.find((p) => p.id !== profileId && p.key_state === "stored" && url_authority(p.base_url) === authority);
}

export function build_draft(f: WizardFields, existing: ProviderProfile[]): Draft | null {
  const preset = f.preset;
  if (!preset) return null;
  const key = f.key.trim();
  const language = f.language.trim();
  return {
    preset_id: preset.id,
    id: wizard_profile_id(preset, existing),
    name: f.name.trim() || preset.name,
    protocol: preset.protocol,
    base_url: f.base_url.trim(),
    model: f.model.trim(),
    language: preset.needs_language && language !== "" ? language : null,
    uses_api_key: preset.needs_key,
    runtime: preset.runtime,
    timeout_secs: f.timeout.trim() !== "" ? Number(f.timeout) : null,
    key: key !== "" ? key : null,
    reuse_key_from: key !== "" ? null : f.reuse_from,
  };
}

/** Whisper model names such as "ggml-base.en.bin" that only know English (the native rule). */
export function is_english_only_model(model: string): boolean {
  const m = model.toLowerCase();
  return m.length >= 3 && (m.includes(".en.") || m.includes(".en-") || m.endsWith(".en"));
}

/**
 * Why a whisper.cpp profile's speech model cannot serve its language, in the native side's words
 * (its save, its server start and a session say the same): an English-only model for a language
 * other than English. "" when it can.
 */
export function english_only_problem(protocol: string, model: string, language: string): string {
  const lang = language.trim();
  if (protocol !== "whisper-cpp" || ["", "en", "english", "auto"].includes(lang.toLowerCase())) return "";
  const m = model.trim();
  if (!is_english_only_model(m)) return "";
  return `The speech model '${m}' only understands English, but this provider's language is '${lang}'. Choose a multilingual speech model in Providers, or set the provider's language to English.`;
}

export function can_go_on(f: WizardFields, existing: ProviderProfile[]): boolean {
  const preset = f.preset;
  if (!preset || f.base_url.trim() === "") return false;
  if (preset.needs_language && english_only_problem(preset.protocol, f.model, f.language) !== "") return false;
  if (preset.needs_key && f.key.trim() === "" && !f.reuse_from) {
    const id = wizard_profile_id(preset, existing);
    const own = existing.find((p) => p.id === id);
    if (own?.key_state !== "stored") return false;
  }
  if (preset.protocol === "whisper-cpp") return true;
  return f.model.trim() !== "";
}
