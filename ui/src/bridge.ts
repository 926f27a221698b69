// The page's only door to the native side: named commands with one JSON argument object, the
// pushed "hotkey" event, and the page's own small settings in web storage.
import { useEffect, useState, type Dispatch, type SetStateAction } from "react";

type Json = unknown;
type Args = Record<string, Json>;

/** The global object that the native host injects before the page's own script runs. */
export interface NativeBridge {
  invoke(name: string, args?: Args): Promise<Json>;
  listen(event: string, handler: (payload: Json) => void): (() => void) | Promise<() => void>;
}

declare global {
  interface Window {
    __VELQUIN__?: NativeBridge;
  }
}

export const NOT_IN_HOST = "Velquin's page is not running inside the Velquin app, so it cannot reach the native side.";

function bridge(): NativeBridge | undefined {
  return typeof window !== "undefined" ? window.__VELQUIN__ : undefined;
}

/** True when the page runs inside the native host; decided once when the script loads. */
export const is_native_host: boolean = typeof window !== "undefined" && bridge() !== undefined;

/** Invokes a native command; the rejection value is the native error text. */
export function invoke_command<T = Json>(name: string, args?: Args): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(NOT_IN_HOST));
  return (args === undefined ? b.invoke(name) : b.invoke(name, args)) as Promise<T>;
}

/** The text of a rejection, whatever shape it came in (the native side rejects with a string). */
export function error_text(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Resolves with nothing whatever happens: for calls whose failure the page does not show. */
function swallow(name: string, args?: Args): Promise<void> {
  return invoke_command(name, args).then(
    () => undefined,
    () => undefined,
  );
}

export interface AppFlags {
  seed_sessions: string | null;
  first_run_notice: boolean;
  /** Whether this desktop can keep the overlay out of screen capture. */
  capture_protection?: boolean;
  /** The release source the update check asks, or null when this build checks for no updates. */
  update_site?: string | null;
}

export function load_app_flags(): Promise<AppFlags> {
  return invoke_command<AppFlags>("app_flags");
}

/** Today's local date as yyyy-mm-dd. */
export function local_date_stamp(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export const appCommands = {
  saveTextFile: (fileName: string, contents: string) => invoke_command<string>("save_text_file", { fileName, contents }),
  openExternal: (url: string) => swallow("open_external", { url }),
  checkForUpdates: () => invoke_command("check_for_updates"),
  setProtection: (on: boolean) => swallow("set_protection", { on }),
  nextMonitor: () => swallow("next_monitor"),
  quit: () => swallow("quit_app"),
};

export const overlayCommands = {
  enable: (on: boolean) => invoke_command("hotkeys_enable", { on }),
  focus: () => swallow("focus_overlay"),
  release: () => swallow("release_overlay"),
  /**
   * Calls the handler with the action name of every "hotkey" event. The returned function ends the
   * subscription even when it is called before the subscription has completed.
   */
  onPress(handler: (action: string) => void): () => void {
    const b = bridge();
    if (!b) return () => {};
    let end: (() => void) | undefined;
    let unsubscribed = false;
    let subscription: (() => void) | Promise<() => void>;
    try {
      subscription = b.listen("hotkey", (payload) => handler(payload as string));
    } catch {
      return () => {};
    }
    if (typeof subscription === "function") {
      // A host that subscribes at once hands back the end function itself.
      const fn = subscription;
      return () => {
        if (!unsubscribed) fn();
        unsubscribed = true;
      };
    }
    subscription.then(
      (fn) => {
        if (unsubscribed) fn();
        else end = fn;
      },
      () => {},
    );
    return () => {
      unsubscribed = true;
      if (end) {
        const fn = end;
        end = undefined;
        fn();
      }
    };
  },
};

export const liveCommands = {
  start: (language: string, outputId: string | null = null, inputId: string | null = null, useMic = true) =>
    invoke_command("live_start", { language, outputId, inputId, useMic }),
  devices: () => invoke_command("live_devices"),
  setDevice: (source: string, id: string | null) => invoke_command("live_set_device", { source, id }),
  poll: () => invoke_command("live_poll"),
  mute: (source: string, muted: boolean) => swallow("live_mute", { source, muted }),
  clear: () => swallow("live_clear"),
  stop: () => swallow("live_stop"),
};

export const captureCommands = {
  capture: () => invoke_command("capture_screenshot"),
  discard: () => swallow("discard_screenshot"),
};

export const askCommands = {
  start: (system: string, question?: string | null, screenshot = false, parts?: Json, autoQuestion?: string | null) =>
    invoke_command("ask_start", {
      system,
      question: question ?? null,
      screenshot,
      parts: parts ?? null,
      autoQuestion: autoQuestion ?? null,
    }),
  poll: () => invoke_command("ask_poll"),
  clear: () => swallow("ask_clear"),
};

export const serverCommands = {
  status: () => invoke_command("servers_status"),
  ensure: () => swallow("servers_ensure"),
};

export const providerCommands = {
  list: () => invoke_command("providers_list"),
  upsert: (profile: Json) => invoke_command("providers_upsert", { profile }),
  remove: (id: string) => invoke_command("providers_remove", { id }),
  setActive: (id: string) => invoke_command("providers_set_active", { id }),
  setKey: (id: string, key: string) => invoke_command("providers_set_key", { id, key }),
  test: (id: string) => invoke_command("providers_test", { id }),
  health: () => invoke_command("providers_health"),
  setAutoStart: (on: boolean) => invoke_command("providers_set_auto_start", { on }),
};

/** True for the protocols of AI-answer (chat) profiles. */
export function is_chat_protocol(protocol: string): boolean {
  return protocol === "openai-chat" || protocol === "anthropic-messages";
}

export const wizardCommands = {
  presets: () => invoke_command("wizard_presets"),
  hardware: (englishOnly: boolean) => invoke_command("wizard_hardware", { englishOnly, ollamaUrl: null }),
  runtime: (runtime: string, baseUrl: string | null) => invoke_command("wizard_runtime", { runtime, baseUrl }),
  localFiles: () => invoke_command("wizard_local_files"),
  discover: (draft: Json) => invoke_command("wizard_discover", { draft }),
  test: (draft: Json) => invoke_command("wizard_test", { draft }),
  save: (draft: Json, activate: boolean) => invoke_command("wizard_save", { draft, activate }),
  setupState: () => invoke_command("wizard_setup_state"),
  dismissSetup: () => invoke_command("wizard_dismiss_setup"),
  plan: (runtime: string) => invoke_command("wizard_plan", { runtime }),
  /**
   * Approves a plan exactly as `wizard_plan` answered it. The native side installs only its own
   * copy of a plan it built, so nothing the page holds chooses an address or a digest.
   */
  install: (plan: Json) => invoke_command("wizard_install", { plan }),
  downloadModel: (kind: string, model: string) => invoke_command("wizard_download_model", { kind, model, ollamaUrl: null }),
  jobStatus: (id: string) => invoke_command("wizard_job_status", { id }),
  jobCancel: (id: string) => invoke_command("wizard_job_cancel", { id }),
  startOllama: () => invoke_command("wizard_start_ollama"),
  startManaged: (runtime: string, url: string, model: string | null, language: string | null) =>
    invoke_command("servers_start_runtime", { runtime, url, model, language }),
  /** Where no whisper.cpp download exists: use a whisper-server program the user already has. */
  useWhisperServer: (path: string, model: string | null, language: string | null) =>
    invoke_command<string>("wizard_use_whisper_server", { path, model, language }),
  cancelWhisperServerTrial: () => invoke_command("wizard_use_whisper_server_cancel", {}),
  openModelsFolder: (runtime: string) => invoke_command("wizard_open_models_folder", { runtime }),
  openLink: (url: string) => invoke_command("wizard_open_link", { url }),
  copyKey: (from: string, to: string) => invoke_command("wizard_copy_key", { from, to }),
};

/** Sends the interactive rectangles of the page (the region reporter). */
export function send_regions(rects: Json[]): Promise<Json> {
  return invoke_command("set_regions", { rects });
}

export const meetingCommands = {
  poll: () => invoke_command("meeting_poll"),
  setEnabled: (on: boolean) => invoke_command("meeting_set_enabled", { on }),
  sessionActive: (active: boolean) => swallow("meeting_session_active", { active }),
  dismiss: () => swallow("meeting_dismiss"),
  keepSession: () => swallow("meeting_keep_session"),
};

export const storeCommands = {
  status: () => invoke_command("store_status"),
  list: () => invoke_command("store_list"),
  apply: (delta: Json) => invoke_command("store_apply", { delta }),
  migrateLegacy: (raw: string) => invoke_command("store_migrate_legacy", { raw }),
  exportSessions: (ids: string[] | null) => invoke_command("store_export", { ids, stamp: local_date_stamp() }),
  importPick: () => invoke_command("store_import_pick"),
  importFile: (path: string) => invoke_command("store_import", { path }),
  inventory: () => invoke_command("data_inventory"),
  deleteData: (kinds: string[], confirm: string) => invoke_command("data_delete", { kinds, confirm }),
};

/** Reads a stored value: the JSON parse of the item, or the default when absent or unreadable. */
export function read_stored<T>(key: string, fallback: T): T {
  try {
    const item = window.localStorage.getItem(key);
    if (item === null) return fallback;
    return JSON.parse(item) as T;
  } catch {
    return fallback;
  }
}

/**
 * A state value mirrored as JSON under a web-storage key: read once at first render, written after
 * the first render and after every change. Storage that is unavailable or full never stops the page.
 */
export function persistent_state<T>(key: string, fallback: T): [T, Dispatch<SetStateAction<T>>] {
  const [value, setValue] = useState<T>(() => read_stored(key, fallback));
  useEffect(() => {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // A full or missing storage only loses the mirror; the page keeps working.
    }
  }, [key, value]);
  return [value, setValue];
}

/** The page's stored settings with their defaults. */
export const PERSISTENT_DEFAULTS = {
  "cvl.theme": "light" as "light" | "dark" | "system",
  "cvl.zoom": 1,
  "cvl.private.v2": true,
  "cvl.pos": null as { x: number; y: number } | null,
  "cvl.anchor": null as { v: "top" | "bottom"; h: "left" | "center" | "right" } | null,
  "cvl.consent.v1": null as { at: number; version: 1 } | null,
  "cvl.sort": "status" as "status" | "newest" | "oldest" | "az" | "za",
  "cvl.opacity": 1,
  "cvl.fontScale": 1,
  "cvl.useMic.v1": true,
  "cvl.devices": { system: null, mic: null } as { system: string | null; mic: string | null },
  "cvl.shortcuts.v1": true,
  "cvl.presentation.v1": false,
};
