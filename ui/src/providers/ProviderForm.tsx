// The provider form: one profile field by field, for editing a saved profile or building a custom
// one. The typed key lives only here until it is saved, and is never written into the profile.
import { useFocusBackAfterBusy } from "../components/viewFocus";
import { key_store_name } from "../keyStore";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { is_chat_protocol, providerCommands } from "../bridge";
import { cx } from "../components/ui";
import { address_problem, english_only_problem, error_text, key_problem, new_profile_id, same_key_server, type ProviderProfile, type ProvidersView } from "./model";

export const PROVIDER_TYPES: { id: string; label: string; role: "chat" | "transcription"; hint: string; url: string; key: boolean }[] = [
  {
    id: "openai-chat",
    label: "AI answers \u00b7 OpenAI-compatible",
    role: "chat",
    hint: "llama.cpp, Ollama, LM Studio, OpenAI, Groq, OpenRouter, Gemini\u2026",
    url: "http://127.0.0.1:8081/v1",
    key: false,
  },
  { id: "anthropic-messages", label: "AI answers \u00b7 Anthropic Messages API", role: "chat", hint: "Claude, through Anthropic's native API", url: "https://api.anthropic.com", key: true },
  {
    id: "openai-transcription",
    label: "Transcription \u00b7 OpenAI-compatible",
    role: "transcription",
    hint: "OpenAI, Groq\u2026 (/audio/transcriptions)",
    url: "https://api.openai.com/v1",
    key: true,
  },
  { id: "whisper-cpp", label: "Transcription \u00b7 whisper.cpp server", role: "transcription", hint: "Local whisper-server (/inference)", url: "http://127.0.0.1:8082", key: false },
  {
    id: "speechmatics",
    label: "Transcription \u00b7 Speechmatics real-time",
    role: "transcription",
    hint: "Streaming over WebSocket (wss://)",
    url: "wss://eu2.rt.speechmatics.com/v2",
    key: true,
  },
];

export const KEY_NOTE = `Kept in ${key_store_name()}. It never appears in the settings file or on screen.`;

/** The JSON profile `providers_upsert` receives, keys in their fixed order. */
export function form_profile(
  initial: ProviderProfile | null,
  f: { protocol: string; name: string; base_url: string; model: string; language: string; uses_api_key: boolean },
): Record<string, unknown> {
  const language = f.language.trim();
  return {
    id: initial ? initial.id : new_profile_id(f.name),
    name: f.name.trim(),
    protocol: f.protocol,
    base_url: f.base_url.trim(),
    model: f.model.trim(),
    language: !is_chat_protocol(f.protocol) && language !== "" ? language : null,
    uses_api_key: f.uses_api_key,
    preset: initial?.preset ?? null,
    runtime: initial?.runtime ?? null,
    timeout_secs: initial?.timeout_secs ?? null,
  };
}

/**
 * Whether an edit moved a key-based profile to another host: the stored key stays with the old
 * address (the native side drops it), so the form asks for the key of the new one.
 */
export function key_needed_again(initial: ProviderProfile | null, base_url: string, uses_api_key: boolean): boolean {
  if (!initial || !uses_api_key || !initial.uses_api_key || initial.key_state !== "stored") return false;
  return !same_key_server(base_url, initial.base_url);
}

function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[13px] font-medium">{label}</span>
      {children}
      {hint && <span className="text-[12px] text-muted">{hint}</span>}
    </label>
  );
}

const INPUT = "h-9 rounded-lg border border-line bg-surface px-2 text-[13px] outline-none focus:border-ink disabled:opacity-60";

/** The profile as it was saved before an edit, in the shape `providers_upsert` takes. */
export function saved_profile(p: ProviderProfile): Record<string, unknown> {
  return form_profile(p, { protocol: p.protocol, name: p.name, base_url: p.base_url, model: p.model, language: p.language ?? "", uses_api_key: p.uses_api_key });
}

/**
 * Saves the profile, then its key. The key store can still refuse a key once the profile is
 * saved; then the profile is put back as it was (a new one is removed again), so that a failed
 * save changes nothing. A key saved for another server, which the native side drops when the
 * address moves (the page never holds a saved key), comes back with the old address; the text
 * says so when it did not. Resolves with the view to show, or rejects with the text for the user.
 */
export async function save_profile(
  commands: Pick<typeof providerCommands, "upsert" | "setKey" | "remove">,
  profile: Record<string, unknown>,
  before: ProviderProfile | null,
  key: string | null,
): Promise<ProvidersView> {
  const view = (await commands.upsert(profile)) as ProvidersView;
  if (key === null) return view;
  try {
    return (await commands.setKey(profile.id as string, key)) as ProvidersView;
  } catch (e) {
    const why = error_text(e);
    const after = view?.profiles?.find((p) => p.id === profile.id);
    let back: ProvidersView | null = null;
    try {
      if (before) back = (await commands.upsert(saved_profile(before))) as ProvidersView;
      else await commands.remove(profile.id as string);
    } catch (undo) {
      throw new Error(`The provider was saved, but its API key was not: ${why} (Putting the provider back as it was failed too: ${error_text(undo)})`);
    }
    // The native side puts the old key back with the old address; said when it could not.
    const keyDropped =
      before?.key_state === "stored" && after?.key_state !== "stored" && back?.profiles?.find((p) => p.id === profile.id)?.key_state !== "stored";
    if (keyDropped)
      throw new Error(
        `The provider was put back as it was, but the API key could not be stored: ${why} The key saved for ${before!.base_url.trim()} was removed when the address changed; enter it again.`,
      );
    throw new Error(`Nothing was saved: the API key could not be stored. ${why}`);
  }
}

/** What a save made: the profile's id, and whether it is new (no profile of that id before). */
export interface SavedProfile {
  id: string;
  created: boolean;
}

export function ProviderForm({
  initial,
  existing = [],
  onCancel,
  onSaved,
}: {
  initial: ProviderProfile | null;
  existing?: ProviderProfile[];
  onCancel: () => void;
  onSaved: (v: ProvidersView, saved: SavedProfile) => void;
}) {
  const [protocol, setProtocol] = useState(initial?.protocol ?? "openai-chat");
  const [name, setName] = useState(initial?.name ?? "");
  const [baseUrl, setBaseUrl] = useState(initial?.base_url ?? "http://127.0.0.1:8081/v1");
  const [model, setModel] = useState(initial?.model ?? "");
  const [language, setLanguage] = useState(initial?.language ?? "");
  const [usesKey, setUsesKey] = useState(initial?.uses_api_key ?? false);
  const [key, setKey] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  useFocusBackAfterBusy(saving);
  const errorRef = useRef<HTMLParagraphElement | null>(null);

  const type = PROVIDER_TYPES.find((t) => t.id === protocol);
  const chat = is_chat_protocol(protocol);
  const askAgain = key_needed_again(initial, baseUrl, usesKey);
  const stored = initial?.key_state === "stored" && !askAgain;
  // Refused where they are typed: nothing is sent for an address or key that cannot work.
  const urlProblem = address_problem(baseUrl, protocol, usesKey);
  const keyProblem = usesKey ? key_problem(key) : "";
  // The native save refuses it too, in these words; said where the language is typed.
  const modelProblem = english_only_problem(protocol, model, language);
  const canSave = name.trim() !== "" && !(askAgain && key.trim() === "") && urlProblem === "" && keyProblem === "" && modelProblem === "";

  // A failed save, or a field's problem, says why where the user can see it, also at the bottom
  // of a long form in a small window.
  const urlErrorRef = useRef<HTMLSpanElement | null>(null);
  const keyErrorRef = useRef<HTMLSpanElement | null>(null);
  useEffect(() => {
    if (error) errorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);
  useEffect(() => {
    if (urlProblem) urlErrorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [urlProblem]);
  useEffect(() => {
    if (keyProblem) keyErrorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [keyProblem]);

  const save = async () => {
    setSaving(true);
    setError("");
    try {
      const profile = form_profile(initial, { protocol, name, base_url: baseUrl, model, language, uses_api_key: usesKey });
      const before = initial ?? existing.find((p) => p.id === profile.id) ?? null;
      const view = await save_profile(providerCommands, profile, before, usesKey && key.trim() !== "" ? key.trim() : null);
      setKey("");
      onSaved(view, { id: profile.id as string, created: before === null });
    } catch (e) {
      setError(error_text(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div data-testid="provider-form" data-view="providers-form" className="flex min-h-0 flex-1 flex-col rounded-[10px] bg-surface">
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        <h2 className="text-[18px] font-semibold">{initial ? "Edit provider" : "Custom provider"}</h2>
        <Field label="Type" hint={type?.hint}>
          <select
            data-testid="pf-type"
            value={protocol}
            disabled={Boolean(initial)}
            onChange={(e) => {
              const row = PROVIDER_TYPES.find((t) => t.id === e.target.value);
              if (!row) return;
              setProtocol(row.id);
              setBaseUrl(row.url);
              setUsesKey(row.key);
            }}
            className={INPUT}
          >
            {PROVIDER_TYPES.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Name">
          <input data-testid="pf-name" data-autofocus="" value={name} placeholder="e.g. Groq chat" onChange={(e) => setName(e.target.value)} className={INPUT} />
        </Field>
        <Field label="Base URL">
          <input
            data-testid="pf-url"
            value={baseUrl}
            spellCheck={false}
            aria-invalid={urlProblem !== ""}
            aria-describedby={urlProblem ? "pf-url-error" : undefined}
            onChange={(e) => setBaseUrl(e.target.value)}
            className={cx(INPUT, urlProblem && "border-danger")}
          />
          {urlProblem && (
            <span ref={urlErrorRef} id="pf-url-error" data-testid="pf-url-error" data-report-text="" className="text-[12px] text-danger">
              {urlProblem}
            </span>
          )}
        </Field>
        {protocol !== "whisper-cpp" && (
          <Field label="Model">
            <input data-testid="pf-model" value={model} placeholder="e.g. gpt-4o-mini" spellCheck={false} onChange={(e) => setModel(e.target.value)} className={INPUT} />
          </Field>
        )}
        {!chat && (
          <Field label="Language (optional)">
            <input
              value={language}
              placeholder="e.g. en"
              aria-invalid={modelProblem !== ""}
              aria-describedby={modelProblem ? "pf-language-error" : undefined}
              onChange={(e) => setLanguage(e.target.value)}
              className={cx(INPUT, modelProblem && "border-danger")}
            />
            {modelProblem && (
              <span id="pf-language-error" data-testid="pf-language-error" data-report-text="" className="text-[12px] text-danger">
                {modelProblem}
              </span>
            )}
          </Field>
        )}
        <label className="flex items-center gap-2 text-[13px]">
          <input type="checkbox" data-testid="pf-needs-key" checked={usesKey} onChange={(e) => setUsesKey(e.target.checked)} className="accent-[var(--color-ink)]" />
          Requires an API key
        </label>
        {usesKey && (
          <Field
            label="API key"
            hint={
              askAgain ? (
                <span data-testid="pf-key-again" className="text-danger">
                  The address now points to another server, so the saved key is not sent there. Paste the key for the new address.
                </span>
              ) : (
                KEY_NOTE
              )
            }
          >
            <input
              data-testid="pf-key"
              type="password"
              autoComplete="off"
              value={key}
              placeholder={stored ? "Stored \u00b7 leave blank to keep it" : "Paste your key"}
              aria-invalid={keyProblem !== ""}
              aria-describedby={keyProblem ? "pf-key-error" : undefined}
              onChange={(e) => setKey(e.target.value)}
              className={cx(INPUT, ((askAgain && key.trim() === "") || keyProblem) && "border-danger")}
            />
            {keyProblem && (
              <span ref={keyErrorRef} id="pf-key-error" data-testid="pf-key-error" className="text-[12px] text-danger">
                {keyProblem}
              </span>
            )}
          </Field>
        )}
        {error && (
          <p ref={errorRef} data-testid="pf-error" data-report-text="" role="alert" className="rounded-lg border border-danger/40 bg-danger/10 p-2 text-[13px] break-words text-danger select-text">
            {error}
          </p>
        )}
      </div>
      <div className="flex shrink-0 justify-end gap-2 border-t border-line p-3">
        <button type="button" data-testid="pf-cancel" onClick={onCancel} className="h-9 rounded-lg border border-line bg-surface px-4 hover:bg-frame">
          Cancel
        </button>
        <button type="button" data-testid="pf-save" disabled={saving || !canSave} onClick={() => void save()} className="h-9 rounded-lg bg-ink px-4 font-semibold text-surface disabled:opacity-50">
          {saving ? "Saving\u2026" : "Save"}
        </button>
      </div>
    </div>
  );
}
