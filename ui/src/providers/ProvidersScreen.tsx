// The Providers screen: every profile as a card in its role, with health, key state, the active
// choice and a test; the first-run invitation, the auto-start switch and the local servers' state.
// The wizard and the form cover the list while they are open; the screen's polls keep running.
import { useCallback, useEffect, useState } from "react";
import { ArrowLeft, Check, KeyRound, Pencil, Plus, Sparkles, Trash2, Zap } from "lucide-react";
import { providerCommands, serverCommands, wizardCommands } from "../bridge";
import { cx } from "../components/ui";
import { useViewFocus } from "../components/viewFocus";
import {
  card_test_text,
  error_text,
  role_of,
  server_line_text,
  server_not_set_up,
  shown_server_state,
  type HealthEntry,
  type ProviderProfile,
  type ProvidersView,
  type ServerStatus,
  type ServersReport,
  type TestResult,
} from "./model";
import { SUCCESS_TEXT } from "./panels";
import { ProviderForm } from "./ProviderForm";
import { ProviderWizard } from "./ProviderWizard";

export const HEALTH_POLL_MS = 6000;
export const PROVIDERS_SERVERS_POLL_MS = 1500;

const POSITIVE = "bg-primary/15 text-primary-text";
const NEUTRAL = "bg-frame text-ink";
const WARNING = "bg-danger/10 text-danger";

export const HEALTH_BADGE_STYLES: Record<string, string> = {
  tested: POSITIVE,
  running: NEUTRAL,
  installed: NEUTRAL,
  no_model: NEUTRAL,
  key_saved: NEUTRAL,
  failed: WARNING,
  key_missing: WARNING,
  unavailable: WARNING,
};

type Mode = null | "wizard" | "new" | ProviderProfile;

// Health states of a provider that does not work as it stands.
const NOT_WORKING = new Set(["failed", "key_missing", "unavailable", "installed", "no_model"]);

export function ProviderCard(props: {
  p: ProviderProfile;
  health: HealthEntry | undefined;
  active: boolean;
  onUse: () => void;
  onEdit: () => void;
  onRemove: () => void;
  onTested: () => void;
}) {
  const { p, health, active } = props;
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [testing, setTesting] = useState(false);
  const test = () => {
    setTesting(true);
    setResult(null);
    providerCommands
      .test(p.id)
      .then(
        (answer) => {
          const r = answer as TestResult;
          setResult({ ok: Boolean(r.ok), text: card_test_text(r) });
        },
        (e) => setResult({ ok: false, text: error_text(e) }),
      )
      .finally(() => {
        setTesting(false);
        props.onTested();
      });
  };
  const keyState = p.key_state ?? "none";
  return (
    <div data-testid={`provider-${p.id}`} className={cx("flex flex-col gap-1.5 rounded-xl border bg-surface p-3", active ? "border-primary" : "border-line")}>
      <div className="flex items-start justify-between gap-2">
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="flex min-w-0 items-center gap-2">
            <span className="truncate font-medium">{p.name}</span>
            {health && (
              <span
                data-testid={`health-${p.id}`}
                data-report-text=""
                data-state={health.state}
                title={health.detail && health.detail !== health.label ? `${health.label}: ${health.detail}` : health.label}
                aria-description={health.detail}
                className={cx("max-w-[55%] shrink-0 truncate rounded-md px-1.5 py-0.5 text-[11px] font-medium", HEALTH_BADGE_STYLES[health.state])}
              >
                {health.label}
              </span>
            )}
          </div>
          <span className="truncate text-[12px] text-muted" title={`${p.base_url}${p.model ? ` \u00b7 ${p.model}` : ""}`}>
            {p.base_url}
            {p.model ? ` \u00b7 ${p.model}` : ""}
          </span>
          {keyState !== "none" && (
            <span data-testid={`keystate-${p.id}`} className={cx("mt-0.5 flex items-center gap-1 text-[12px]", keyState === "stored" ? "text-primary-text" : "text-danger")}>
              <KeyRound size={12} /> {keyState === "stored" ? "API key stored" : "API key missing"}
            </span>
          )}
        </div>
        {active ? (
          <span className="flex shrink-0 items-center gap-1 rounded-md bg-primary/15 px-2 py-0.5 text-[12px] font-medium text-primary-text">
            <Check size={12} /> Active
          </span>
        ) : (
          <button type="button" data-testid={`use-${p.id}`} onClick={props.onUse} className="h-7 shrink-0 rounded-md border border-line bg-surface px-2 text-[12px] font-medium hover:bg-frame">
            Use
          </button>
        )}
      </div>
      <div className="flex gap-1.5">
        <button type="button" data-testid={`test-${p.id}`} disabled={testing} onClick={test} className="flex h-7 items-center gap-1 rounded-md border border-line bg-surface px-2 text-[12px] hover:bg-frame disabled:opacity-50">
          <Zap size={12} /> {testing ? "Testing\u2026" : "Test"}
        </button>
        <button type="button" data-testid={`edit-${p.id}`} onClick={props.onEdit} className="flex h-7 items-center gap-1 rounded-md border border-line bg-surface px-2 text-[12px] hover:bg-frame">
          <Pencil size={12} /> Edit
        </button>
        <button type="button" data-testid={`remove-${p.id}`} onClick={props.onRemove} className="flex h-7 items-center gap-1 rounded-md border border-line bg-surface px-2 text-[12px] text-danger hover:bg-frame">
          <Trash2 size={12} /> Remove
        </button>
      </div>
      {result && (
        <p data-testid={`result-${p.id}`} data-report-text="" className={cx("text-[12px] [overflow-wrap:anywhere] select-text", result.ok ? SUCCESS_TEXT : "text-danger")}>
          {result.text}
        </p>
      )}
    </div>
  );
}

function ServerLine({ name, s }: { name: string; s: ServerStatus }) {
  const state = shown_server_state(s.state);
  const dot = state === "ready" || state === "external" ? "bg-primary-text" : state === "failed" && !server_not_set_up(s) ? "bg-danger" : "bg-muted";
  const kind = name === "Speech model" ? "whisper" : "llama";
  return (
    <p data-testid={`servers-status-${kind}`} data-state={state} className="flex items-start gap-2 text-[13px] leading-5">
      <span className={cx("mt-1.5 inline-block size-2 shrink-0 rounded-full", dot)} />
      <span className="shrink-0 font-medium whitespace-nowrap">{name}</span>
      <span className="min-w-0 text-muted">{server_line_text(s, kind)}</span>
    </p>
  );
}

export function ProvidersScreen({ onBack }: { onBack: () => void }) {
  const [view, setView] = useState<ProvidersView | null>(null);
  const [error, setError] = useState("");
  const [mode, setMode] = useState<Mode>(null);
  const [health, setHealth] = useState<HealthEntry[]>([]);
  const [setup, setSetup] = useState<{ dismissed: boolean; any_tested: boolean } | null>(null);
  const [servers, setServers] = useState<ServersReport | null>(null);
  const [switched, setSwitched] = useState("");

  const runViewCommand = useCallback((call: () => Promise<unknown>) => {
    setError("");
    call().then(
      (v) => {
        setView(v as ProvidersView);
        void serverCommands.ensure();
      },
      (e) => setError(error_text(e)),
    );
  }, []);

  const refreshHealth = useCallback(() => {
    providerCommands.health().then(
      (h) => setHealth(Array.isArray(h) ? (h as HealthEntry[]) : []),
      () => {},
    );
  }, []);

  // A provider added with the form is used at once when the one active in its role does not
  // work as it stands (the default local server that is not set up, a missing key): adding one
  // and still answering with the broken one would leave the user to find "Use".
  const useIfNoneWorks = useCallback(
    (v: ProvidersView, id: string) => {
      const added = v.profiles.find((x) => x.id === id);
      if (!added) return;
      const role = role_of(added.protocol);
      const activeId = role === "chat" ? v.active_chat : v.active_transcription;
      if (!activeId || activeId === id) return;
      providerCommands.health().then(
        (h) => {
          const entries = Array.isArray(h) ? (h as HealthEntry[]) : [];
          setHealth(entries);
          const active = entries.find((e) => e.id === activeId);
          if (!active || !NOT_WORKING.has(active.state)) return;
          const before = v.profiles.find((x) => x.id === activeId)?.name ?? activeId;
          runViewCommand(() => providerCommands.setActive(id));
          setSwitched(
            `${added.name} is now used for ${role === "chat" ? "AI answers" : "transcription"}, because ${before} does not work as it stands (${active.label}). Choose Use on another card to change that.`,
          );
        },
        () => {},
      );
    },
    [runViewCommand],
  );

  useEffect(() => {
    let live = true;
    wizardCommands.setupState().then(
      (s) => live && setSetup(s as { dismissed: boolean; any_tested: boolean }),
      () => {},
    );
    refreshHealth();
    const h = setInterval(refreshHealth, HEALTH_POLL_MS);
    const askServers = () => serverCommands.status().then((s) => live && setServers(s as ServersReport), () => {});
    void askServers();
    const s = setInterval(askServers, PROVIDERS_SERVERS_POLL_MS);
    runViewCommand(() => providerCommands.list());
    return () => {
      live = false;
      clearInterval(h);
      clearInterval(s);
    };
  }, [refreshHealth, runViewCommand]);

  // The wizard and the form take the list's place: focus goes to them, and back to the button
  // that opened them when they close.
  useViewFocus(mode === "wizard" ? "providers-wizard" : mode !== null ? "providers-form" : "providers-list", () =>
    document.querySelector<HTMLElement>('[data-testid="panel"]'),
  );

  if (mode === "wizard") {
    return (
      <ProviderWizard
        existing={view?.profiles ?? []}
        active={{ chat: view?.active_chat ?? null, transcription: view?.active_transcription ?? null }}
        onCancel={() => setMode(null)}
        onCustom={() => setMode("new")}
        onDone={(v) => {
          setView(v);
          setMode(null);
          setSetup({ dismissed: true, any_tested: true });
          refreshHealth();
          void serverCommands.ensure();
        }}
      />
    );
  }
  if (mode !== null) {
    return (
      <ProviderForm
        initial={mode === "new" ? null : mode}
        existing={view?.profiles ?? []}
        onCancel={() => setMode(null)}
        onSaved={(v, saved) => {
          setView(v);
          setMode(null);
          setSwitched("");
          if (saved.created) useIfNoneWorks(v, saved.id);
          else refreshHealth();
        }}
      />
    );
  }

  const profiles = view?.profiles ?? [];
  const wantedServers = servers ? ([["Speech model", servers.whisper], ["AI model", servers.llama]] as const).filter(([, s]) => s?.wanted === true) : [];
  const section = (title: string, role: "chat" | "transcription", testid: string) => {
    const list = profiles.filter((p) => role_of(p.protocol) === role);
    const activeId = role === "chat" ? view?.active_chat : view?.active_transcription;
    return (
      <section data-testid={testid} className="flex flex-col gap-2">
        <h3 className="text-[13px] font-semibold tracking-wide text-muted">{title}</h3>
        {list.length === 0 ? (
          <div className="rounded-xl border border-dashed border-line p-3 text-center text-[13px] text-muted">None yet.</div>
        ) : (
          list.map((p) => (
            <ProviderCard
              key={p.id}
              p={p}
              health={health.find((h) => h.id === p.id)}
              active={activeId === p.id}
              onUse={() => runViewCommand(() => providerCommands.setActive(p.id))}
              onEdit={() => setMode(p)}
              onRemove={() => runViewCommand(() => providerCommands.remove(p.id))}
              onTested={refreshHealth}
            />
          ))
        )}
      </section>
    );
  };

  return (
    <div data-testid="screen-providers" data-view="providers-list" className="flex min-h-0 flex-1 flex-col rounded-[10px] bg-surface">
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        <div>
          <h2 className="text-[18px] font-semibold">Providers</h2>
          <p className="text-[13px] text-muted">Choose where speech is transcribed and which AI writes answers. Use your own accounts.</p>
        </div>
        {error && (
          <div data-testid="providers-error" data-report-text="" className="rounded-lg border border-danger/40 bg-danger/10 p-2 text-[13px] text-danger select-text">
            {error}
          </div>
        )}
        {switched && (
          <div data-testid="providers-switched" data-report-text="" className="rounded-lg border border-line bg-frame p-2 text-[13px] select-text">
            {switched}
          </div>
        )}
        {view?.notice && (
          <div data-testid="providers-notice" data-report-text="" className="rounded-lg border border-line bg-frame p-2 text-[13px] select-text">
            {view.notice}
          </div>
        )}
        {setup && !setup.dismissed && !setup.any_tested && (
          <div data-testid="first-run" className="flex flex-col gap-2 rounded-xl border border-primary/40 bg-primary/5 p-3">
            <div className="flex items-center gap-2 font-semibold">
              <Sparkles size={16} className="text-primary-text" /> Set up your providers
            </div>
            <p className="text-[13px]">
              Pick what suits you: run everything on this computer (free and private), use cloud APIs with your own keys, or mix them. No account is needed, and nothing is
              downloaded until you approve it. Until an AI provider is set up and tested, answers are unavailable; until a transcription provider is set up, meetings are not
              transcribed.
            </p>
            <div className="flex gap-2">
              <button type="button" data-testid="first-run-start" onClick={() => setMode("wizard")} className="h-8 rounded-lg bg-primary px-3 font-semibold text-primary-fg hover:bg-primary-hover">
                Start guided setup
              </button>
              <button
                type="button"
                data-testid="first-run-dismiss"
                onClick={() => {
                  void wizardCommands.dismissSetup().catch(() => {});
                  setSetup({ dismissed: true, any_tested: false });
                }}
                className="h-8 rounded-lg border border-line bg-surface px-3 hover:bg-frame"
              >
                Not now
              </button>
            </div>
          </div>
        )}
        <label className="flex items-start gap-2 rounded-xl border border-line p-3">
          <input
            type="checkbox"
            data-testid="auto-start"
            checked={view ? view.auto_start_local : true}
            onChange={(e) => {
              const on = e.target.checked;
              runViewCommand(() => providerCommands.setAutoStart(on));
            }}
            className="mt-1 accent-[var(--color-ink)]"
          />
          <span>
            <span className="font-medium">Start local models automatically</span>
            <span className="block text-[12px] text-muted">
              Starts whisper.cpp and llama.cpp when an active provider points at them, adopts a server you already started, and stops only the ones Velquin started when it
              closes.
            </span>
          </span>
        </label>
        {wantedServers.length > 0 && (
          <div data-testid="servers-status" className="flex flex-col gap-1 rounded-xl border border-line p-3">
            {wantedServers.map(([name, s]) => (
              <ServerLine key={name} name={name} s={s} />
            ))}
          </div>
        )}
        {section("AI answers", "chat", "providers-chat")}
        {section("Transcription", "transcription", "providers-transcription")}
      </div>
      <div className="flex shrink-0 gap-2 border-t border-line p-3">
        <button type="button" data-testid="providers-back" onClick={onBack} className="flex h-9 flex-1 items-center justify-center gap-1 rounded-lg border border-line bg-surface hover:bg-frame">
          <ArrowLeft size={14} /> Back
        </button>
        <button type="button" data-testid="providers-add" onClick={() => setMode("wizard")} className="flex h-9 flex-1 items-center justify-center gap-1 rounded-lg bg-ink font-semibold text-surface">
          <Plus size={14} /> Add provider
        </button>
      </div>
    </div>
  );
}
