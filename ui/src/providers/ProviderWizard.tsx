// "Add a provider": the guided way to one tested, saved profile. Task, where it runs, which
// provider, its set-up (key, model, region, language or the local runtime), a real test, and the
// save. The draft stays in the page until it is saved; the key is never shown or reported.
import { key_store_name } from "../keyStore";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, ChevronDown, ChevronRight, Cloud, Cpu, ExternalLink, KeyRound, LoaderCircle, Mic, Sparkles, X } from "lucide-react";
import { is_chat_protocol, wizardCommands } from "../bridge";
import { cx } from "../components/ui";
import {
  activate_note,
  address_problem,
  build_draft,
  can_go_on,
  error_text,
  reuse_candidate,
  wizard_profile_id,
  type Draft,
  type PresetsAnswer,
  type ProviderPreset,
  type ProviderProfile,
  type ProvidersView,
  type TestResult,
} from "./model";
import { LocalRuntimeSection, shows_model_text, useLocalRuntime } from "./LocalRuntime";
import { StatusNote } from "./panels";

export const WIZARD_STEPS = ["task", "hosting", "provider", "configure", "test", "finish"] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];
export const WIZARD_STEP_LABELS: Record<WizardStep, string> = {
  task: "Task",
  hosting: "Where",
  provider: "Provider",
  configure: "Set up",
  test: "Test",
  finish: "Finish",
};

/** Presets for the chosen task and hosting, recommended ones first, else in catalogue order. */
export function presets_for(presets: ProviderPreset[], task: string | null, hosting: string | null): ProviderPreset[] {
  const shown = presets.filter((p) => p.task === task && p.hosting === hosting);
  return [...shown.filter((p) => p.recommended), ...shown.filter((p) => !p.recommended)];
}

export function WizardField({ label, hint, children }: { label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[13px] font-medium">{label}</span>
      {children}
      {hint && <span className="text-[12px] text-muted">{hint}</span>}
    </label>
  );
}

export function OptionCard({ testid, icon, title, tag, text, onClick }: { testid: string; icon?: ReactNode; title: string; tag?: string; text: string; onClick: () => void }) {
  return (
    <button type="button" data-testid={testid} onClick={onClick} className="flex w-full items-center gap-3 rounded-xl border border-line bg-surface p-3 text-left hover:bg-frame">
      {icon && <span className="shrink-0 text-icon">{icon}</span>}
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="flex items-center gap-2 font-medium">
          {title}
          {tag && <span className="rounded-md bg-primary/20 px-1.5 py-0.5 text-[11px] font-medium text-primary-text">{tag}</span>}
        </span>
        <span className="text-[12px] text-muted">{text}</span>
      </span>
      <ChevronRight size={16} className="shrink-0 text-icon" />
    </button>
  );
}

const INPUT = "h-9 rounded-lg border border-line bg-surface px-2 text-[13px] outline-none focus:border-ink";

function ModelChooser(props: {
  testid: string;
  model: string;
  setModel: (m: string) => void;
  models: { id: string; label: string }[] | null;
  discovering: boolean;
  error: string;
  manual: boolean;
  setManual: () => void;
  canFind: boolean;
  find: () => void;
}) {
  const { testid, models } = props;
  const listed = models !== null && models.length > 0 && !props.manual;
  const typing = props.manual || props.error !== "" || (models !== null && models.length === 0);
  return (
    <div data-testid={testid} className="flex flex-col gap-1">
      <span className="text-[13px] font-medium">Model</span>
      <div className="flex gap-2">
        <button
          type="button"
          data-testid={`${testid}-find`}
          disabled={props.discovering || !props.canFind}
          onClick={props.find}
          className="h-9 shrink-0 rounded-lg border border-line bg-surface px-3 text-[13px] hover:bg-frame disabled:opacity-50"
        >
          {props.discovering ? "Looking\u2026" : models !== null ? "Refresh list" : "Find models"}
        </button>
        {listed && (
          <select data-testid={`${testid}-select`} value={props.model} onChange={(e) => props.setModel(e.target.value)} className={cx(INPUT, "min-w-0 flex-1")}>
            <option value="">Choose a model…</option>
            {models!.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        )}
      </div>
      {listed && <span className="text-[12px] text-muted">{`${models!.length} model${models!.length === 1 ? "" : "s"} available to your account.`}</span>}
      {models !== null && models.length === 0 && <span className="text-[12px] text-muted">The provider returned no models. Type one below.</span>}
      {props.error && (
        <span className="text-[12px]">
          <span data-testid={`${testid}-discover-error`} data-report-text="" className="text-danger">
            {props.error}
          </span>{" "}
          You can type a model name instead.
        </span>
      )}
      {typing ? (
        <input
          data-testid={`${testid}-text`}
          value={props.model}
          placeholder="Model name, exactly as the provider spells it"
          spellCheck={false}
          onChange={(e) => props.setModel(e.target.value)}
          className={INPUT}
        />
      ) : (
        <button type="button" data-testid={`${testid}-manual`} onClick={props.setManual} className="w-fit text-[12px] text-muted underline">
          Enter a model name manually
        </button>
      )}
    </div>
  );
}

export function ProviderWizard({
  existing,
  active,
  onCancel,
  onCustom,
  onDone,
}: {
  existing: ProviderProfile[];
  /** The active profiles of each role, as the settings name them. */
  active?: { chat: string | null; transcription: string | null };
  onCancel: () => void;
  onCustom: () => void;
  onDone: (v: ProvidersView) => void;
}) {
  const [step, setStep] = useState<WizardStep>("task");
  const [task, setTask] = useState<"chat" | "transcription" | null>(null);
  const [hosting, setHosting] = useState<"local" | "cloud" | null>(null);
  const [preset, setPreset] = useState<ProviderPreset | null>(null);
  const [presets, setPresets] = useState<PresetsAnswer | null>(null);
  const [name, setName] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [model, setModel] = useState("");
  const [language, setLanguage] = useState("en");
  const [key, setKey] = useState("");
  const [reuseFrom, setReuseFrom] = useState<string | null>(null);
  const [timeout, setTimeoutText] = useState("");
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [models, setModels] = useState<{ id: string; label: string }[] | null>(null);
  const [discovering, setDiscovering] = useState(false);
  const [discoverError, setDiscoverError] = useState("");
  const [manual, setManual] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestResult | null>(null);
  const [testError, setTestError] = useState("");
  const [activate, setActivate] = useState(true);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState("");

  const local = preset?.hosting === "local";
  const roleText = task === "chat" ? "AI answers" : "speech transcription";
  const fields = { preset, name, base_url: baseUrl, model, language, key, reuse_from: reuseFrom, timeout };
  const profileId = wizard_profile_id(preset, existing);
  const existingProfile = existing.find((p) => p.id === profileId);
  const candidate = reuse_candidate(preset, baseUrl, profileId, existing);
  const draft: Draft | null = build_draft(fields, existing);
  // An address that cannot work is refused where it is typed, not blamed on the server later.
  const addressProblem = preset && baseUrl.trim() !== "" ? address_problem(baseUrl, preset.protocol, preset.needs_key) : "";
  const goOn = can_go_on(fields, existing) && addressProblem === "";
  const addressErrorRef = useRef<HTMLSpanElement | null>(null);
  useEffect(() => {
    if (addressProblem) addressErrorRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [addressProblem]);
  const keyStored = existingProfile?.key_state === "stored";

  const localState = useLocalRuntime(preset, baseUrl, language, step === "configure" && local);
  const setModelStable = useCallback((m: string) => setModel(m), []);

  useEffect(() => {
    let live = true;
    wizardCommands.presets().then((p) => live && setPresets(p as PresetsAnswer), () => {});
    return () => {
      live = false;
    };
  }, []);

  const index = WIZARD_STEPS.indexOf(step);
  const back = () => {
    if (index === 0) return onCancel();
    if (step === "configure" && !local) setReuseFrom(null);
    setStep(WIZARD_STEPS[index - 1]);
  };

  const choosePreset = (p: ProviderPreset) => {
    const prior = existing.find((e) => e.id === p.profile_id);
    setPreset(p);
    setName(prior?.name ?? p.name);
    setBaseUrl(prior?.base_url ?? p.base_url);
    setModel(prior?.model ?? "");
    setLanguage(prior?.language ?? "en");
    setTimeoutText(prior?.timeout_secs != null ? String(prior.timeout_secs) : "");
    setKey("");
    setReuseFrom(null);
    setModels(null);
    setDiscoverError("");
    setManual(false);
    setTestResult(null);
    setTestError("");
    localState.setRuntimeStatus(null);
    setStep("configure");
  };

  const find = () => {
    if (!draft) return;
    setDiscovering(true);
    setDiscoverError("");
    wizardCommands
      .discover(draft)
      .then(
        (list) => {
          const l = (Array.isArray(list) ? list : []) as { id: string; label: string }[];
          setModels(l);
          setManual(false);
          if (l.length > 0 && !l.some((m) => m.id === model)) setModel("");
        },
        (e) => {
          setModels(null);
          setDiscoverError(error_text(e));
          setManual(true);
        },
      )
      .finally(() => setDiscovering(false));
  };

  const runTest = () => {
    if (!draft) return;
    setTesting(true);
    setTestResult(null);
    setTestError("");
    wizardCommands
      .test(draft)
      .then(
        (r) => setTestResult(r as TestResult),
        (e) => setTestError(error_text(e)),
      )
      .finally(() => setTesting(false));
  };

  const finish = () => {
    if (!draft) return;
    setSaving(true);
    setSaveError("");
    wizardCommands
      .save(draft, activate)
      .then(
        (v) => {
          setKey("");
          onDone(v as ProvidersView);
        },
        (e) => setSaveError(error_text(e)),
      )
      .finally(() => setSaving(false));
  };

  const canFind = Boolean(preset) && addressProblem === "" && (!preset!.needs_key || key !== "" || Boolean(reuseFrom) || keyStored);
  // The address lives under the advanced settings: they stay open while it needs correcting.
  const advancedShown = advancedOpen || addressProblem !== "";
  const summary = preset ? `${name.trim() || preset.name} \u00b7 ${baseUrl}${model ? ` \u00b7 ${model}` : ""}` : "";
  const passed = testResult?.ok === true;

  let body: ReactNode = null;
  if (step === "task") {
    body = (
      <div className="flex flex-col gap-2">
        <p className="font-medium">What do you want to set up?</p>
        <OptionCard testid="wz-task-chat" icon={<Sparkles size={18} />} title="AI answers" text="The model that writes suggested answers during a meeting." onClick={() => (setTask("chat"), setStep("hosting"))} />
        <OptionCard
          testid="wz-task-transcription"
          icon={<Mic size={18} />}
          title="Speech transcription"
          text="Turns the meeting audio into text, so questions can be recognised."
          onClick={() => (setTask("transcription"), setStep("hosting"))}
        />
        <p className="text-[12px] text-muted">
          Everything is optional and uses your own accounts or your own computer. Velquin has no account, subscription or server of its own, and never downloads anything large
          without asking.
        </p>
      </div>
    );
  } else if (step === "hosting") {
    body = (
      <div className="flex flex-col gap-2">
        <p className="font-medium">{`Where should ${roleText} run?`}</p>
        <OptionCard
          testid="wz-host-local"
          icon={<Cpu size={18} />}
          title="On my computer"
          text="Private: nothing is sent out, and it costs nothing per use. Needs a reasonably capable computer."
          onClick={() => (setHosting("local"), setStep("provider"))}
        />
        <p data-testid="wz-data-flow" className="px-1 text-[12px] text-muted">
          With an API, what you send (spoken audio, transcript text, and any screenshot or session notes) goes straight from this computer to the provider you pick, under that
          provider's privacy policy. Velquin never sees it. "On my computer" sends nothing out.
        </p>
        <OptionCard
          testid="wz-host-cloud"
          icon={<Cloud size={18} />}
          title="Through an API"
          text="Runs on a provider's servers with your own API key. Fast to set up; provider charges may apply."
          onClick={() => (setHosting("cloud"), setStep("provider"))}
        />
      </div>
    );
  } else if (step === "provider") {
    const shown = presets ? presets_for(presets.presets, task, hosting) : [];
    body = (
      <div className="flex flex-col gap-2">
        <p className="font-medium">{`Choose a provider for ${roleText}. Only providers that can do this are shown.`}</p>
        {shown.map((p) => (
          <OptionCard key={p.id} testid={`wz-preset-${p.id}`} title={p.name} text={p.description} tag={p.recommended ? "Recommended" : undefined} onClick={() => choosePreset(p)} />
        ))}
        {!presets && <p className="text-[13px] text-muted">Loading…</p>}
        <button type="button" data-testid="wz-custom" onClick={onCustom} className="w-fit text-[12px] text-muted underline">
          Set up a custom provider with every option instead
        </button>
      </div>
    );
  } else if (step === "configure" && preset) {
    const speechmatics = preset.protocol === "speechmatics";
    body = (
      <div className="flex flex-col gap-3">
        <p className="text-[13px] text-muted">{preset.description}</p>
        {!local && preset.needs_key && (
          <div className="flex flex-col gap-2">
            <WizardField
              label="API key"
              hint={keyStored ? "A key is already stored. Leave this blank to keep it, or paste a new one to replace it." : `Kept in ${key_store_name()}. It never appears on screen, in logs or in any file.`}
            >
              <input
                data-testid="wz-key"
                type="password"
                autoComplete="off"
                spellCheck={false}
                value={key}
                placeholder={keyStored ? "Stored \u00b7 leave blank to keep it" : "Paste your key"}
                onChange={(e) => {
                  setKey(e.target.value);
                  setReuseFrom(null);
                  setModels(null);
                }}
                className={INPUT}
              />
            </WizardField>
            {candidate && key === "" && !keyStored && (
              <label className="flex items-start gap-2 text-[13px]">
                <input
                  type="checkbox"
                  data-testid="wz-reuse-key"
                  checked={reuseFrom === candidate.id}
                  onChange={(e) => setReuseFrom(e.target.checked ? candidate.id : null)}
                  className="mt-1 accent-[var(--color-ink)]"
                />
                <span>
                  {`Use the key already saved for ${candidate.name}`}
                  <span className="block text-[12px] text-muted">It is copied, so each provider keeps its own credential.</span>
                </span>
              </label>
            )}
            <div className="flex gap-4 text-[12px]">
              {preset.key_url && (
                <button type="button" data-testid="wz-key-link" onClick={() => void wizardCommands.openLink(preset.key_url!).catch(() => {})} className="flex items-center gap-1 underline">
                  <ExternalLink size={12} /> Get an API key
                </button>
              )}
              <button type="button" data-testid="wz-docs-link" onClick={() => void wizardCommands.openLink(preset.docs_url).catch(() => {})} className="flex items-center gap-1 underline">
                <ExternalLink size={12} /> Documentation
              </button>
            </div>
          </div>
        )}
        {speechmatics && presets && (
          <>
            <WizardField label="Region" hint="Where your audio is processed.">
              <select data-testid="wz-region" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} className={INPUT}>
                {presets.speechmatics_regions.map(([label, url]) => (
                  <option key={url} value={url}>
                    {label}
                  </option>
                ))}
              </select>
            </WizardField>
            <WizardField label="Accuracy">
              <select data-testid="wz-model-select" value={model} onChange={(e) => setModel(e.target.value)} className={INPUT}>
                <option value="">Choose…</option>
                {presets.speechmatics_models.map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </select>
            </WizardField>
          </>
        )}
        {!local && !speechmatics && (
          <ModelChooser
            testid="wz-model"
            model={model}
            setModel={setModel}
            models={models}
            discovering={discovering}
            error={discoverError}
            manual={manual}
            setManual={() => setManual(true)}
            canFind={canFind}
            find={find}
          />
        )}
        {local && <LocalRuntimeSection preset={preset} local={localState} model={model} setModel={setModelStable} language={language} />}
        {preset.needs_language && (
          <WizardField label="Language" hint="A language code such as en, es, fr or de.">
            <input data-testid="wz-language" value={language} spellCheck={false} onChange={(e) => setLanguage(e.target.value)} className={INPUT} />
          </WizardField>
        )}
        <button type="button" data-testid="wz-advanced" aria-expanded={advancedShown} onClick={() => setAdvancedOpen(!advancedShown)} className="flex w-fit items-center gap-1 text-[13px] font-medium">
          {advancedShown ? <ChevronDown size={14} /> : <ChevronRight size={14} />} Advanced configuration
        </button>
        {advancedShown && (
          <div className="flex flex-col gap-2 rounded-xl border border-line p-3">
            <WizardField label="Name">
              <input data-testid="wz-name" value={name} onChange={(e) => setName(e.target.value)} className={INPUT} />
            </WizardField>
            <WizardField label={speechmatics ? "Endpoint (wss://)" : "Endpoint / base URL"} hint={local ? "Change the port here if your server listens elsewhere." : undefined}>
              <input
                data-testid="wz-url"
                value={baseUrl}
                spellCheck={false}
                aria-invalid={addressProblem !== ""}
                aria-describedby={addressProblem ? "wz-url-error" : undefined}
                onChange={(e) => {
                  setBaseUrl(e.target.value);
                  setModels(null);
                }}
                className={cx(INPUT, addressProblem && "border-danger")}
              />
              {addressProblem && (
                <span ref={addressErrorRef} id="wz-url-error" data-testid="wz-url-error" data-report-text="" className="text-[12px] text-danger">
                  {addressProblem}
                </span>
              )}
            </WizardField>
            {/* The local section's own model field is the one: never a second "Model ID". */}
            {preset.protocol !== "whisper-cpp" && !(local && shows_model_text(preset.runtime ?? "custom", localState.runtimeStatus, localState.localFiles, preset)) && (
              <WizardField label="Model ID">
                <input data-testid="wz-model-id" value={model} spellCheck={false} onChange={(e) => setModel(e.target.value)} className={INPUT} />
              </WizardField>
            )}
            <WizardField label="Request timeout (seconds)" hint="Leave blank for the default.">
              <input data-testid="wz-timeout" inputMode="numeric" value={timeout} onChange={(e) => setTimeoutText(e.target.value.replace(/[^0-9]/g, ""))} className={INPUT} />
            </WizardField>
          </div>
        )}
      </div>
    );
  } else if (step === "test" && preset) {
    body = (
      <div className="flex flex-col gap-3">
        <p className="text-[13px]">
          {`This sends a real ${is_chat_protocol(preset.protocol) ? "question to the model and waits for its answer" : "short speech clip and checks that words come back"}. A saved key or an open port is not enough to count as working.`}
        </p>
        <StatusNote tone="neutral">{summary}</StatusNote>
        <button
          type="button"
          data-testid="wz-run-test"
          disabled={testing}
          onClick={runTest}
          className="flex h-9 w-fit items-center gap-1.5 rounded-lg bg-ink px-4 font-semibold text-surface disabled:opacity-60"
        >
          {testing ? (
            <>
              <LoaderCircle size={14} className="animate-spin" /> Testing…
            </>
          ) : testResult ? (
            "Test again"
          ) : (
            "Run test"
          )}
        </button>
        {testing && local && <p className="text-[12px] text-muted">The first request can take a while while the model loads.</p>}
        {testResult && (
          <StatusNote tone={testResult.ok ? "ok" : "bad"} testid="wz-test-result" state={testResult.ok ? "ok" : "failed"}>
            <div className="font-semibold">{testResult.ok ? "It works." : "The test did not pass."}</div>
            <div>{testResult.message}</div>
            {testResult.sample && (
              <div>
                {`It said: \u201c${testResult.sample}\u201d`}
                {typeof testResult.latency_ms === "number" ? ` (${(testResult.latency_ms / 1000).toFixed(1)} s)` : ""}
              </div>
            )}
            {testResult.hint && <div>{testResult.hint}</div>}
          </StatusNote>
        )}
        {testError && (
          <StatusNote tone="bad" testid="wz-test-error">
            {testError}
          </StatusNote>
        )}
      </div>
    );
  } else if (step === "finish" && preset) {
    body = (
      <div className="flex flex-col gap-3">
        <StatusNote tone={passed ? "ok" : "neutral"} testid="wz-summary">
          <div className="font-medium">{summary}</div>
          <div>{passed ? "Tested successfully." : "Not tested yet or the test did not pass. You can still save it and test later."}</div>
        </StatusNote>
        <label className="flex items-start gap-2 text-[13px]">
          <input type="checkbox" data-testid="wz-activate" checked={activate} onChange={(e) => setActivate(e.target.checked)} className="mt-1 accent-[var(--color-ink)]" />
          <span>
            {`Use this for ${roleText}`}
            <span data-testid="wz-activate-note" className="block text-[12px] text-muted">
              {activate_note(task === "chat" ? active?.chat : active?.transcription, profileId, existing)}
            </span>
          </span>
        </label>
        {preset.needs_key && (
          <p className="flex items-center gap-1 text-[12px] text-muted">
            <KeyRound size={12} /> The key is stored in {key_store_name()}, not in any file.
          </p>
        )}
        {saveError && (
          <StatusNote tone="bad" testid="wz-save-error">
            {saveError}
          </StatusNote>
        )}
      </div>
    );
  }

  const draftReport = JSON.stringify({ preset: preset?.id ?? null, url: baseUrl, model, hasKey: key !== "", reuse: reuseFrom, language });
  const footerButton = "flex h-9 flex-1 items-center justify-center gap-1 rounded-lg px-3";

  return (
    <div data-testid="wizard" data-view="providers-wizard" data-step={step} className="flex min-h-0 flex-1 flex-col rounded-[10px] bg-surface">
      <div className="flex shrink-0 items-start justify-between gap-2 p-3 pb-2">
        <div>
          <h2 className="text-[18px] font-semibold">Add a provider</h2>
          <p data-testid="wz-step" data-report-text="" className="text-[12px] text-muted">{`Step ${index + 1} of 6 \u00b7 ${WIZARD_STEP_LABELS[step]}`}</p>
        </div>
        <button type="button" data-testid="wz-close" aria-label="Cancel setup" onClick={onCancel} className="flex size-8 items-center justify-center rounded-lg text-icon hover:bg-frame">
          <X size={16} />
        </button>
      </div>
      <div className="flex shrink-0 gap-1 px-3 pb-2">
        {WIZARD_STEPS.map((s, i) => (
          <span key={s} className={cx("h-1 flex-1 rounded-full", i <= index ? "bg-ink" : "bg-line")} />
        ))}
      </div>
      {/* For the report-text collector only: hidden from sight and from screen readers alike. */}
      <span data-testid="wz-draft" data-report-text="" hidden aria-hidden="true">
        {draftReport}
      </span>
      <div data-testid="wz-body" data-report-text="" className="min-h-0 flex-1 overflow-y-auto px-3 pb-3">
        {body}
      </div>
      <div className="flex shrink-0 gap-2 border-t border-line p-3">
        <button type="button" data-testid="wz-back" onClick={back} className={cx(footerButton, "border border-line bg-surface hover:bg-frame")}>
          <ArrowLeft size={14} /> Back
        </button>
        <button type="button" data-testid="wz-cancel" onClick={onCancel} className={cx(footerButton, "border border-line bg-surface hover:bg-frame")}>
          Cancel
        </button>
        {step === "configure" && (
          <button
            type="button"
            data-testid="wz-next"
            disabled={!goOn}
            onClick={() => {
              setTestResult(null);
              setStep("test");
            }}
            className={cx(footerButton, "bg-ink font-semibold text-surface disabled:opacity-50")}
          >
            Next
          </button>
        )}
        {step === "test" &&
          (passed ? (
            <button type="button" data-testid="wz-next" onClick={() => setStep("finish")} className={cx(footerButton, "bg-ink font-semibold text-surface")}>
              Next
            </button>
          ) : (
            <button type="button" data-testid="wz-skip" onClick={() => setStep("finish")} className={cx(footerButton, "border border-line bg-surface hover:bg-frame")}>
              {testResult || testError ? "Save anyway" : "Skip test"}
            </button>
          ))}
        {step === "finish" && (
          <button type="button" data-testid="wz-finish" disabled={saving || addressProblem !== ""} onClick={finish} className={cx(footerButton, "bg-primary font-semibold text-primary-fg hover:bg-primary-hover disabled:opacity-50")}>
            {saving ? "Saving\u2026" : "Finish"}
          </button>
        )}
      </div>
    </div>
  );
}
