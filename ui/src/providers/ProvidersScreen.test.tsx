// The Providers screen and the provider form over a scripted native side.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "../testing/dom";
import { installProviderNative, profile } from "../testing/providerNative";
import { ProvidersScreen } from "./ProvidersScreen";
import { ProviderForm } from "./ProviderForm";
import type { ProviderProfile, ProvidersView } from "./model";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  host = document.createElement("div");
  host.id = "root";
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

function type(id: string, value: string) {
  const el = byTestId(id) as HTMLInputElement | HTMLSelectElement;
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const CHAT = profile("groq-chat", { name: "Groq", base_url: "https://api.groq.com/openai/v1", model: "llama-3" });
const LOCAL = profile("llama-cpp-local", { name: "llama.cpp", base_url: "http://127.0.0.1:8081/v1", model: "", uses_api_key: false, key_state: "none" });
const STT = profile("openai-transcription", { name: "OpenAI STT", protocol: "openai-transcription", base_url: "https://api.openai.com/v1", key_state: "missing" });

describe("providers screen", () => {
  it("an empty start: both sections say none yet, auto-start is on before the view arrives, and Not now hides the invitation even when refused", async () => {
    const t = installProviderNative();
    let release!: () => void;
    const list = t.reply.providers_list;
    t.reply.providers_list = () => new Promise((ok) => (release = () => ok(list(undefined))));
    t.reply.wizard_dismiss_setup = () => {
      throw new Error("settings are read-only");
    };
    await render(<ProvidersScreen onBack={() => {}} />);
    expect((byTestId("auto-start") as HTMLInputElement).checked).toBe(true);
    await act(async () => release());
    await until(() => byTestId("first-run") !== null, "the first-run card");
    expect(text("providers-chat")).toContain("None yet.");
    expect(text("providers-transcription")).toContain("None yet.");
    expect(byTestId("servers-status")).toBeNull();
    await click("first-run-dismiss");
    expect(byTestId("first-run")).toBeNull();
    expect(t.called("wizard_dismiss_setup")).toHaveLength(1);
    expect(byTestId("providers-error")).toBeNull();
  });

  it("cards sit in their role with health, key state and the active chip; Use and Remove go through the native view", async () => {
    const t = installProviderNative({ profiles: [CHAT, LOCAL, STT], active_chat: "groq-chat" });
    t.reply.providers_health = () => [
      { id: "groq-chat", state: "tested", label: "Tested", detail: "The model answered.", tested_at: 1 },
      { id: "openai-transcription", state: "key_missing", label: "Key missing", detail: "No API key is saved for this provider.", tested_at: null },
      { id: "ghost", state: "failed", label: "Test failed", detail: "x", tested_at: null },
    ];
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("health-groq-chat") !== null, "the health badges");
    expect(byTestId("providers-chat")!.querySelectorAll('[data-testid^="provider-"]')).toHaveLength(2);
    expect(byTestId("providers-transcription")!.querySelector('[data-testid="provider-openai-transcription"]')).not.toBeNull();
    expect(byTestId("health-groq-chat")!.getAttribute("data-state")).toBe("tested");
    expect(byTestId("health-groq-chat")!.getAttribute("aria-description")).toBe("The model answered.");
    expect(byTestId("health-llama-cpp-local")).toBeNull();
    expect(document.body.textContent).not.toContain("Test failed");
    expect(text("keystate-groq-chat")).toContain("API key stored");
    expect(text("keystate-openai-transcription")).toContain("API key missing");
    expect(byTestId("keystate-llama-cpp-local")).toBeNull();
    expect(text("provider-groq-chat")).toContain("Active");
    expect(text("provider-groq-chat")).toContain("https://api.groq.com/openai/v1 \u00b7 llama-3");
    expect(text("provider-llama-cpp-local")).toContain("http://127.0.0.1:8081/v1");
    expect(text("provider-llama-cpp-local")).not.toContain("\u00b7");

    await click("use-llama-cpp-local");
    await until(() => byTestId("use-groq-chat") !== null, "the active choice moved");
    expect(t.called("providers_set_active")).toEqual([{ id: "llama-cpp-local" }]);
    expect(t.called("servers_ensure").length).toBeGreaterThanOrEqual(2);

    await click("remove-llama-cpp-local");
    await until(() => byTestId("provider-llama-cpp-local") === null, "the removed card");
    expect(byTestId("providers-chat")!.textContent).not.toContain("Active");
  });

  it("a failed command shows its text over the old view until the next one succeeds", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("use-groq-chat") !== null, "the card");
    const setActive = t.reply.providers_set_active;
    t.reply.providers_set_active = () => {
      throw new Error("invalid settings: cannot write settings.toml");
    };
    await click("use-groq-chat");
    await until(() => byTestId("providers-error") !== null, "the error");
    expect(text("providers-error")).toBe("invalid settings: cannot write settings.toml");
    expect(byTestId("provider-groq-chat")).not.toBeNull();
    t.reply.providers_set_active = setActive;
    await click("use-groq-chat");
    await until(() => byTestId("providers-error") === null, "the error cleared");
    expect(text("provider-groq-chat")).toContain("Active");
  });

  it("a card's test shows the sample on success, message and hint on failure, and the rejection text; each refreshes health", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("test-groq-chat") !== null, "the card");
    const healthBefore = () => t.called("providers_health").length;
    let h = healthBefore();
    await click("test-groq-chat");
    await until(() => byTestId("result-groq-chat") !== null, "the result");
    expect(text("result-groq-chat")).toBe("The model answered. (\u201cOK\u201d)");
    expect(byTestId("result-groq-chat")!.className).toContain("text-green-700");
    expect(healthBefore()).toBeGreaterThan(h);

    t.reply.providers_test = () => ({ ok: false, kind: "reachable", status: "failed", message: "The provider rejected the API key.", hint: "Paste a new key.", latency_ms: null, sample: null });
    await click("test-groq-chat");
    await until(() => text("result-groq-chat") === "The provider rejected the API key. Paste a new key.", "the failed result");
    expect(byTestId("result-groq-chat")!.className).toContain("text-danger");

    t.reply.providers_test = () => {
      throw new Error("key store: locked");
    };
    h = healthBefore();
    await click("test-groq-chat");
    await until(() => text("result-groq-chat") === "key store: locked", "the rejection");
    await until(() => healthBefore() > h, "the health refresh");
  });

  it("the servers box lists only wanted servers, with failures in detail and unknown states as checking", async () => {
    const t = installProviderNative();
    const report = (whisper: object, llama: object) => () => ({ whisper: { wanted: false, state: "off", detail: "", url: "", ...whisper }, llama: { wanted: false, state: "off", detail: "", url: "", ...llama } });
    t.reply.servers_status = report({}, { wanted: true, state: "failed", detail: "the server exited while starting" });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("servers-status") !== null, "the servers box");
    expect(byTestId("servers-status-whisper")).toBeNull();
    expect(text("servers-status-llama")).toBe("AI modelfailed: the server exited while starting");
    expect(byTestId("servers-status-llama")!.querySelector(".bg-danger")).not.toBeNull();
    t.reply.servers_status = report({ wanted: true, state: "" }, { wanted: true, state: "external" });
    await until(() => byTestId("servers-status-whisper") !== null, "the speech line", );
    const whisper = byTestId("servers-status-whisper")!;
    expect(whisper.getAttribute("data-state")).toBe("checking");
    expect(whisper.textContent).toBe("Speech modelchecking");
    expect(whisper.querySelector(".bg-danger")).toBeNull();
    expect(text("servers-status-llama")).toBe("AI modelrunning (started elsewhere)");
    // On a fresh computer nothing is installed yet: the box says so calmly, and does not send the
    // user to the screen they are on.
    t.reply.servers_status = report(
      { wanted: true, state: "failed", detail: "whisper-server or a speech model is not installed. Set it up in Providers." },
      { wanted: true, state: "failed", detail: "llama-server or a model file is not installed. Set it up in Providers." },
    );
    await until(() => (text("servers-status-whisper") ?? "").includes("not set up yet"), "the calm lines");
    for (const id of ["servers-status-whisper", "servers-status-llama"]) {
      expect(text(id)).not.toContain("Set it up in Providers");
      expect(text(id)).not.toContain("failed");
      expect(byTestId(id)!.querySelector(".bg-danger")).toBeNull();
    }
    expect(text("servers-status-llama")).toBe("AI modelnot set up yet: choose Add provider to install it, or turn off starting local models automatically.");
    // whisper.cpp has nothing to install here: the user's own program is used.
    expect(text("servers-status-whisper")).toBe(
      "Speech modelnot set up yet: choose Add provider, then whisper.cpp, to use your own whisper-server program and download a speech model, or turn off starting local models automatically.",
    );
  }, 10_000);

  it("a server Velquin started reads ready, only another one reads started elsewhere", async () => {
    const t = installProviderNative();
    t.reply.servers_status = () => ({
      whisper: { wanted: true, state: "ready", detail: "started by Velquin", url: "http://127.0.0.1:8082" },
      llama: { wanted: true, state: "external", detail: "already running", url: "http://127.0.0.1:8081/v1" },
    });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("servers-status-whisper") !== null, "the servers box");
    expect(text("servers-status-whisper")).toBe("Speech modelready");
    expect(text("servers-status-llama")).toBe("AI modelrunning (started elsewhere)");
  });

  it("a save that could not remove an old key says so over the saved view", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    const notice = "The provider is saved, but its old API key could not be removed from the key store (key store: no bus). Enter its key again before using it.";
    const setActive = t.reply.providers_set_active;
    t.reply.providers_set_active = (a) => ({ ...(setActive(a) as object), notice });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("use-groq-chat") !== null, "the card");
    expect(byTestId("providers-notice")).toBeNull();
    await click("use-groq-chat");
    await until(() => byTestId("providers-notice") !== null, "the notice");
    expect(text("providers-notice")).toBe(notice);
    expect(byTestId("providers-error")).toBeNull();
    await click("auto-start");
    await until(() => byTestId("providers-notice") === null, "the notice gone with the next view");
  });

  it("auto-start follows the returned view", async () => {
    const t = installProviderNative();
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => t.called("providers_list").length > 0, "the view");
    await click("auto-start");
    await until(() => (byTestId("auto-start") as HTMLInputElement).checked === false, "the switch off");
    expect(t.called("providers_set_auto_start")).toEqual([{ on: false }]);
  });

  it("Edit opens the form on the profile; its save returns to the list with the new view", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("edit-groq-chat") !== null, "the card");
    await click("edit-groq-chat");
    expect(text("provider-form")).toContain("Edit provider");
    expect((byTestId("pf-name") as HTMLInputElement).value).toBe("Groq");
    type("pf-model", "llama-4");
    await click("pf-save");
    await until(() => byTestId("provider-groq-chat") !== null, "the list again");
    expect(text("provider-groq-chat")).toContain("llama-4");
    expect(t.called("providers_set_key")).toEqual([]);
  });
});

describe("a provider added with the form", () => {
  it.each([
    { state: "unavailable", label: "Not available", used: true },
    { state: "key_missing", label: "Key missing", used: true },
    { state: "tested", label: "Tested", used: false },
    { state: "key_saved", label: "Key saved, not verified", used: false },
  ])("is used when the active one is $label: $used", async ({ state, label, used }) => {
    const t = installProviderNative({ profiles: [LOCAL], active_chat: "llama-cpp-local" });
    t.reply.providers_health = () => [{ id: "llama-cpp-local", state, label, detail: "why", tested_at: null }];
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("provider-llama-cpp-local") !== null, "the card");
    await click("providers-add");
    await click("wz-task-chat");
    await click("wz-host-cloud");
    await click("wz-custom");
    type("pf-name", "My chat");
    type("pf-url", "https://api.example.net/v1");
    type("pf-model", "m1");
    const before = t.called("providers_health").length;
    await click("pf-save");
    await until(() => byTestId("provider-my-chat") !== null, "the list again");
    await until(() => t.called("providers_health").length > before, "the health asked after the save");
    if (used) {
      await until(() => byTestId("providers-switched") !== null, "the note");
      expect(t.called("providers_set_active")).toEqual([{ id: "my-chat" }]);
      await until(() => text("provider-my-chat")!.includes("Active"), "the new one active");
      expect(text("providers-switched")).toBe(
        `My chat is now used for AI answers, because llama.cpp does not work as it stands (${label}). Choose Use on another card to change that.`,
      );
    } else {
      expect(t.called("providers_set_active")).toEqual([]);
      expect(byTestId("providers-switched")).toBeNull();
      expect(text("provider-llama-cpp-local")).toContain("Active");
    }
  });

  it("an edit never moves the active choice", async () => {
    const t = installProviderNative({ profiles: [CHAT, LOCAL], active_chat: "llama-cpp-local" });
    t.reply.providers_health = () => [{ id: "llama-cpp-local", state: "unavailable", label: "Not available", detail: "why", tested_at: null }];
    await render(<ProvidersScreen onBack={() => {}} />);
    await until(() => byTestId("edit-groq-chat") !== null, "the card");
    await click("edit-groq-chat");
    type("pf-model", "llama-4");
    await click("pf-save");
    await until(() => byTestId("provider-groq-chat") !== null, "the list again");
    expect(t.called("providers_set_active")).toEqual([]);
  });
});

describe("provider form", () => {
  async function form(initial: ProviderProfile | null, t = installProviderNative()) {
    let saved: ProvidersView | null = null;
    await render(<ProviderForm initial={initial} existing={t.state.profiles.map((x) => ({ ...x }))} onCancel={() => {}} onSaved={(v) => (saved = v)} />);
    return { t, saved: () => saved };
  }

  it("a new custom profile takes its id from the name and sends the key after the profile", async () => {
    const { t, saved } = await form(null);
    expect(text("provider-form")).toContain("Custom provider");
    expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(true);
    type("pf-name", "   ");
    expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(true);
    type("pf-name", " My Groq (chat)! ");
    type("pf-url", "https://api.groq.com/openai/v1 ");
    type("pf-model", "llama-3");
    await click("pf-needs-key");
    expect((byTestId("pf-key") as HTMLInputElement).placeholder).toBe("Paste your key");
    type("pf-key", " gsk-123 ");
    await click("pf-save");
    await until(() => saved() !== null, "the save");
    expect(t.calls.filter(([n]) => n.startsWith("providers_")).map(([n]) => n)).toEqual(["providers_upsert", "providers_set_key"]);
    const sent = t.called("providers_upsert")[0]!.profile as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(["id", "name", "protocol", "base_url", "model", "language", "uses_api_key", "preset", "runtime", "timeout_secs"]);
    expect(sent).toEqual({ id: "my-groq-chat", name: "My Groq (chat)!", protocol: "openai-chat", base_url: "https://api.groq.com/openai/v1", model: "llama-3", language: null, uses_api_key: true, preset: null, runtime: null, timeout_secs: null });
    expect(t.called("providers_set_key")).toEqual([{ id: "my-groq-chat", key: "gsk-123" }]);
    expect(saved()!.profiles[0].key_state).toBe("stored");
  });

  it("choosing whisper.cpp hides the model, shows the language, sets the address and unticks the key; a chat type never sends a language", async () => {
    const { t, saved } = await form(null);
    type("pf-type", "speechmatics");
    expect((byTestId("pf-needs-key") as HTMLInputElement).checked).toBe(true);
    type("pf-type", "whisper-cpp");
    expect(byTestId("pf-model")).toBeNull();
    expect(document.querySelector('input[placeholder="e.g. en"]')).not.toBeNull();
    expect((byTestId("pf-url") as HTMLInputElement).value).toBe("http://127.0.0.1:8082");
    expect((byTestId("pf-needs-key") as HTMLInputElement).checked).toBe(false);
    type("pf-name", "Chat");
    const lang = document.querySelector('input[placeholder="e.g. en"]') as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(lang, "de");
      lang.dispatchEvent(new Event("input", { bubbles: true }));
    });
    type("pf-type", "anthropic-messages");
    await click("pf-save");
    await until(() => saved() !== null, "the save");
    expect((t.called("providers_upsert")[0]!.profile as { language: unknown; protocol: string }).language).toBeNull();
  });

  it("editing keeps the id, the protocol and a stored key left blank; a failed key save keeps everything typed", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    const { saved } = await form({ ...CHAT, preset: "groq", timeout_secs: 30 }, t);
    expect((byTestId("pf-type") as HTMLSelectElement).disabled).toBe(true);
    expect((byTestId("pf-key") as HTMLInputElement).placeholder).toBe("Stored \u00b7 leave blank to keep it");
    type("pf-name", "Groq fast");
    await click("pf-save");
    await until(() => saved() !== null, "the save");
    expect(t.called("providers_set_key")).toEqual([]);
    expect(t.called("providers_upsert")[0]!.profile).toMatchObject({ id: "groq-chat", name: "Groq fast", preset: "groq", timeout_secs: 30 });
    expect(t.state.keys["groq-chat"]).toBe("old-key");
  });

  it("a key the key store refuses after the profile saved puts the profile back as it was, says why in view and keeps the typed key", async () => {
    const NAMED = profile("named", { name: "Named", base_url: "https://named.example/v1" });
    const cases: { what: string; initial: ProviderProfile | null; existing: ProviderProfile[]; edit: () => void; restored: string[]; keyLost?: boolean }[] = [
      {
        what: "an edit of the address",
        initial: CHAT,
        existing: [CHAT],
        edit: () => type("pf-url", "https://api.groq.com/openai/v2"),
        restored: ["providers_upsert", "providers_set_key", "providers_upsert"],
      },
      {
        what: "a new profile",
        initial: null,
        existing: [],
        edit: () => {
          type("pf-name", "Fresh");
          type("pf-url", "https://fresh.example/v1");
          type("pf-model", "m");
          act(() => (byTestId("pf-needs-key") as HTMLInputElement).click());
        },
        restored: ["providers_upsert", "providers_set_key", "providers_remove"],
      },
      {
        what: "a new profile whose id is taken",
        initial: null,
        existing: [NAMED],
        edit: () => {
          type("pf-name", "Named");
          type("pf-url", "https://other.example/v1");
          act(() => (byTestId("pf-needs-key") as HTMLInputElement).click());
        },
        restored: ["providers_upsert", "providers_set_key", "providers_upsert"],
        // The old key belonged to the other server: the save dropped it, and the text says so.
        keyLost: true,
      },
    ];
    for (const c of cases) {
      const t = installProviderNative({ profiles: c.existing, active_chat: c.existing[0]?.id ?? null });
      const shape = () =>
        JSON.stringify(
          (t.reply.providers_list(undefined) as ProvidersView).profiles.map(({ id, name, protocol, base_url, model, uses_api_key, key_state }) => ({ id, name, protocol, base_url, model, uses_api_key, key_state })),
        );
      const before = shape();
      const activeBefore = t.state.active_chat;
      t.reply.providers_set_key = () => {
        throw new Error("key store: no secret service");
      };
      const { saved } = await form(c.initial, t);
      c.edit();
      type("pf-key", "new-key");
      await click("pf-save");
      await until(() => byTestId("pf-error") !== null, `${c.what}: the error`);
      expect(text("pf-error"), c.what).toBe(
        c.keyLost
          ? "The provider was put back as it was, but the API key could not be stored: key store: no secret service The key saved for https://named.example/v1 was removed when the address changed; enter it again."
          : "Nothing was saved: the API key could not be stored. key store: no secret service",
      );
      expect(byTestId("pf-error")!.getAttribute("role"), c.what).toBe("alert");
      expect(t.calls.filter(([n]) => n.startsWith("providers_")).map(([n]) => n), c.what).toEqual(c.restored);
      // The saved profiles are as they were, field for field, and so is the active choice.
      expect(shape(), c.what).toBe(c.keyLost ? before.replace('"key_state":"stored"', '"key_state":"missing"') : before);
      expect(t.state.active_chat, c.what).toBe(activeBefore);
      expect((byTestId("pf-key") as HTMLInputElement).value, c.what).toBe("new-key");
      expect(saved(), c.what).toBeNull();
      expect((byTestId("pf-save") as HTMLButtonElement).disabled, c.what).toBe(false);
      act(() => root.unmount());
    }
    root = createRoot(host);
  });

  it("an address or a key that cannot work is refused where it is typed, and nothing is sent", async () => {
    const cases: [string, string, boolean, string][] = [
      // [type, address, key ticked, what the form says]
      ["openai-chat", "http://exa mple.com/ v1", false, "The address cannot contain spaces or other blank characters. Check it for a stray space."],
      ["openai-chat", "ftp://files.example", false, "The address must start with http:// or https://."],
      ["openai-chat", "http:///v1", false, "The address needs a server name after http://"],
      ["openai-chat", "http://127.0.0.1:8081/v1?x=1#y", false, "The address cannot hold a query or a fragment (? or #). Give the server's base address, such as https://api.openai.com/v1."],
      ["openai-chat", "http://user:pw@127.0.0.1:8081/v1", false, "The address cannot hold a user name or password: they would be saved in plain text. Leave them out; a key goes in the API key field."],
      ["openai-chat", "http://127.0.0.1:8081/v1/chat/completions", false, "This is the address of the endpoint itself. Leave out /chat/completions: Velquin adds it to each request."],
      ["anthropic-messages", "https://api.anthropic.com/v1/messages/", true, "This is the address of the endpoint itself. Leave out /v1/messages: Velquin adds it to each request."],
      ["openai-chat", "https://", false, "This is not a valid address. Check it for typing mistakes."],
      ["openai-chat", "http://[::1", false, "This is not a valid address. Check it for typing mistakes."],
      ["openai-chat", "http://192.0.2.7:8080/v1", true, "An API key is only sent over an encrypted connection: use https://, or http:// to this computer only."],
      ["speechmatics", "https://eu2.rt.speechmatics.com/v2", true, "The address must start with wss:// (or ws:// for this computer)."],
      ["speechmatics", "ws://speech.example/v2", true, "An API key is only sent over an encrypted connection: use wss://, or ws:// to this computer only."],
    ];
    for (const [protocol, address, key, said] of cases) {
      const { t } = await form(null);
      type("pf-type", protocol);
      type("pf-name", "Mine");
      if ((byTestId("pf-needs-key") as HTMLInputElement).checked !== key) act(() => (byTestId("pf-needs-key") as HTMLInputElement).click());
      type("pf-url", address);
      expect(text("pf-url-error"), address).toBe(said);
      expect(byTestId("pf-url")!.getAttribute("aria-invalid"), address).toBe("true");
      expect((byTestId("pf-save") as HTMLButtonElement).disabled, address).toBe(true);
      expect(t.calls.filter(([n]) => n.startsWith("providers_")), address).toEqual([]);
      act(() => root.unmount());
    }
    // Addresses that work, the key's own rules included, are not held back.
    for (const [protocol, address] of [
      ["openai-chat", " https://api.example/v1 "],
      ["openai-chat", "http://[::1]:9000/x"],
      ["openai-chat", "HTTP://127.0.0.1:8081/v1"],
      ["openai-chat", "Https://api.example/v1/chat"],
      ["speechmatics", "wss://eu2.rt.speechmatics.com/v2"],
      ["speechmatics", "ws://localhost:9000"],
    ]) {
      await form(null);
      type("pf-type", protocol);
      type("pf-name", "Mine");
      type("pf-url", address);
      expect(byTestId("pf-url-error"), address).toBeNull();
      expect((byTestId("pf-save") as HTMLButtonElement).disabled, address).toBe(false);
      act(() => root.unmount());
    }
    // A key longer than the key store keeps, or with a line break, is refused at once too.
    for (const [key, said] of [
      ["k".repeat(10_000), "This is longer than any API key (10,000 characters; the key store keeps at most 1,280). Check that only the key was pasted."],
      ["sk-abc\tdef", "The key contains a line break or another control character. Paste the key again without it."],
    ]) {
      const { t } = await form(CHAT, installProviderNative({ profiles: [CHAT] }));
      type("pf-key", key);
      expect(text("pf-key-error")).toBe(said);
      expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(true);
      expect(t.calls.filter(([n]) => n.startsWith("providers_"))).toEqual([]);
      act(() => root.unmount());
    }
    root = createRoot(host);
  });

  it("an English-only speech model is refused for another language where the language is typed", async () => {
    const EARS = profile("ears", { name: "Ears", protocol: "whisper-cpp", base_url: "http://127.0.0.1:8082", model: "ggml-tiny.en.bin", uses_api_key: false, key_state: "none", language: "en" });
    const t = installProviderNative({ profiles: [EARS] });
    await form(EARS, t);
    const language = document.querySelector('input[placeholder="e.g. en"]') as HTMLInputElement;
    const typeLanguage = (v: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(language, v);
        language.dispatchEvent(new Event("input", { bubbles: true }));
      });
    expect(byTestId("pf-language-error")).toBeNull();
    typeLanguage("fr");
    expect(text("pf-language-error")).toBe(
      "The speech model 'ggml-tiny.en.bin' only understands English, but this provider's language is 'fr'. Choose a multilingual speech model in Providers, or set the provider's language to English.",
    );
    expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(true);
    typeLanguage("auto");
    expect(byTestId("pf-language-error")).toBeNull();
    expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(false);
  });

  it("moving a key-based profile to another host asks for the key again", async () => {
    const t = installProviderNative({ profiles: [CHAT] });
    const { saved } = await form(CHAT, t);
    // The same server in other words keeps its key: the host's letter case, its scheme's own
    // port written out, a trailing slash.
    for (const same of ["https://api.groq.com/openai/v2", "https://API.Groq.com/openai/v1", "https://api.groq.com:443/openai/v1/"]) {
      type("pf-url", same);
      expect(byTestId("pf-key-again"), same).toBeNull();
    }
    type("pf-url", "https://api.groq.com:8443/openai/v1");
    expect(byTestId("pf-key-again")).not.toBeNull();
    type("pf-url", "https://llm.example.net/v1");
    expect(byTestId("pf-key-again")).not.toBeNull();
    expect((byTestId("pf-key") as HTMLInputElement).placeholder).toBe("Paste your key");
    expect((byTestId("pf-save") as HTMLButtonElement).disabled).toBe(true);
    type("pf-key", "key-for-new-host");
    await click("pf-save");
    await until(() => saved() !== null, "the save");
    expect(t.called("providers_set_key")).toEqual([{ id: "groq-chat", key: "key-for-new-host" }]);
    expect(saved()!.profiles[0].key_state).toBe("stored");
  });
});
