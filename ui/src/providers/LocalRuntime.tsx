// The wizard's local runtime section: whether the runtime runs at the chosen address, how to
// install or start it, which model it runs, and the models that fit this computer.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, FolderOpen, ExternalLink } from "lucide-react";
import { serverCommands, wizardCommands } from "../bridge";
import { cx } from "../components/ui";
import {
  english_only_problem,
  error_text,
  format_download_size,
  hardware_line,
  type HardwareAdvice,
  type LocalFiles,
  type ModelOption,
  type ProviderPreset,
  type RuntimeStatus,
  url_authority,
} from "./model";
import { ExistingWhisperServer, LicenceLine, ModelDownloadButton, RuntimeInstallPanel, StatusNote } from "./panels";

export const RUNTIME_POLL_MS = 2500;
export const OLLAMA_RECHECK_MS = 2500;

export const TIER_LABELS: Record<string, string> = { fastest: "Fastest", balanced: "Balanced", best: "Best quality" };

export interface LocalRuntimeState {
  runtimeStatus: RuntimeStatus | null;
  /** Whether the server answering at the address is one Velquin started; null until known. */
  ownServer: boolean | null;
  /** What Velquin's own server there says beyond being started: the model it loaded instead of the one asked for. */
  ownNote: string;
  setRuntimeStatus: (r: RuntimeStatus | null) => void;
  advice: HardwareAdvice | null;
  localFiles: LocalFiles | null;
  starting: boolean;
  startError: string;
  askRuntime: () => void;
  refreshAll: () => void;
  startOllama: () => void;
  startManaged: (model: string, language: string) => void;
}

interface ServerReportEntry {
  state?: string;
  detail?: string;
  url?: string;
}

/** How Velquin's own server's detail begins when it loaded another model than the one asked for. */
export const LOADED_INSTEAD = "started by Velquin with ";

/** Whether advice should be for English-only speech models: the language code begins with "en". */
export function english_only(language: string): boolean {
  return language.trim().toLowerCase().startsWith("en");
}

/** The note of Velquin's own server at the address, when its status says more than that it started. */
export function own_server_note(runtime: string, url: string, report: { whisper?: ServerReportEntry; llama?: ServerReportEntry } | null): string {
  if (!own_server(runtime, url, report)) return "";
  const s = runtime === "whisper-cpp" ? report?.whisper : report?.llama;
  const detail = s?.detail ?? "";
  return detail.startsWith(LOADED_INSTEAD) ? detail.charAt(0).toUpperCase() + detail.slice(1) + "." : "";
}

/**
 * Whether Velquin's own server of this runtime answers at the address: its status is "ready"
 * (started by Velquin) for an address with the same host and port.
 */
export function own_server(runtime: string, url: string, report: { whisper?: ServerReportEntry; llama?: ServerReportEntry } | null): boolean {
  const s = runtime === "whisper-cpp" ? report?.whisper : runtime === "llamacpp" ? report?.llama : undefined;
  return Boolean(s && s.state === "ready" && s.url && url_authority(s.url) === url_authority(url));
}

/**
 * The name and status line of the runtime. A server of the user's own has no product name: the
 * native status calls it by its runtime id ("custom is not installed."), which reads as nonsense
 * beside the preset's name, so it is named by the preset and said in words that fit a server.
 */
export function runtime_line(runtime: string, presetName: string, rs: RuntimeStatus | null): { name: string; detail: string } {
  if (!rs) return { name: presetName, detail: "Checking\u2026" };
  // The native detail is a sentence that begins with the name ("whisper.cpp is not installed."):
  // the box shows the name once, in bold, and the rest of the sentence after it.
  if (runtime !== "custom") return { name: rs.name, detail: rs.detail.startsWith(`${rs.name} `) ? rs.detail.slice(rs.name.length + 1) : rs.detail };
  if (!rs.running) return { name: presetName, detail: "Nothing is answering at this address yet." };
  const own = `${rs.name} `;
  return { name: presetName, detail: rs.detail.startsWith(own) ? rs.detail.slice(own.length) : rs.detail };
}

/** The address the runtime checks use: the typed one, else the preset's. */
export function runtime_url(preset: ProviderPreset, baseUrl: string): string {
  return baseUrl.trim() || preset.base_url;
}

export function model_options(preset: ProviderPreset | null, rs: RuntimeStatus | null, files: LocalFiles | null): ModelOption[] {
  if (!preset) return [];
  if (preset.runtime === "llamacpp" && (!rs || !rs.running || rs.models.length === 0)) return files?.gguf ?? [];
  if (preset.runtime === "whisper-cpp") return files?.whisper ?? [];
  return rs?.models ?? [];
}

/** Whether the section asks for the model by name ("Model ID"): a server of the user's own, or a running one that lists no model. */
export function shows_model_text(runtime: string, rs: RuntimeStatus | null, files: LocalFiles | null, preset: ProviderPreset): boolean {
  return runtime === "custom" || Boolean(rs?.running && model_options(preset, rs, files).length === 0);
}

export function model_option_text(o: ModelOption): string {
  let text = o.label;
  if (o.size_bytes) text += ` \u00b7 ${format_download_size(o.size_bytes)}`;
  if (o.loaded) text += " \u00b7 loaded";
  return text;
}

/** The section's state and requests; kept by the wizard so it survives moving between steps. */
export function useLocalRuntime(preset: ProviderPreset | null, baseUrl: string, language: string, active: boolean): LocalRuntimeState {
  const [runtimeStatus, setRuntimeStatus] = useState<RuntimeStatus | null>(null);
  const [ownServer, setOwnServer] = useState<boolean | null>(null);
  const [ownNote, setOwnNote] = useState("");
  const [advice, setAdvice] = useState<HardwareAdvice | null>(null);
  const [localFiles, setLocalFiles] = useState<LocalFiles | null>(null);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState("");
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => void (mounted.current = false);
  }, []);

  const runtime = preset?.runtime ?? "";
  const url = preset ? runtime_url(preset, baseUrl) : "";
  const askRuntime = useCallback(() => {
    if (!runtime) return;
    wizardCommands.runtime(runtime, url).then(
      (r) => mounted.current && setRuntimeStatus(r as RuntimeStatus),
      () => {},
    );
    // Whether a server that answers there is Velquin's own decides what the section says of it.
    if (runtime === "whisper-cpp" || runtime === "llamacpp") {
      serverCommands.status().then((r) => {
        if (!mounted.current) return;
        const report = r as { whisper?: ServerReportEntry; llama?: ServerReportEntry };
        setOwnServer(own_server(runtime, url, report));
        setOwnNote(own_server_note(runtime, url, report));
      }, () => {});
    }
  }, [runtime, url]);
  const askHardware = useCallback((englishOnly: boolean) => {
    wizardCommands.hardware(englishOnly).then((a) => mounted.current && setAdvice(a as HardwareAdvice), () => {});
    wizardCommands.localFiles().then((f) => mounted.current && setLocalFiles(f as LocalFiles), () => {});
  }, []);

  useEffect(() => {
    if (!active) return;
    askRuntime();
    const t = setInterval(askRuntime, RUNTIME_POLL_MS);
    return () => clearInterval(t);
  }, [active, askRuntime]);

  useEffect(() => {
    if (!active) return;
    askHardware(english_only(language));
  }, [active, language, askHardware]);

  // After an install or a download the advice is asked again for the same language.
  const refreshAll = useCallback(() => {
    askRuntime();
    askHardware(english_only(language));
  }, [askRuntime, askHardware, language]);

  const startOllama = useCallback(() => {
    setStartError("");
    wizardCommands.startOllama().then(
      () => setTimeout(askRuntime, OLLAMA_RECHECK_MS),
      (e) => setStartError(error_text(e)),
    );
  }, [askRuntime]);

  const startManaged = useCallback(
    (model: string, lang: string) => {
      if (!preset) return;
      setStarting(true);
      setStartError("");
      wizardCommands
        .startManaged(runtime, url, model === "" ? null : model, preset.needs_language ? lang : null)
        .catch((e) => setStartError(error_text(e)))
        .finally(() => {
          if (!mounted.current) return;
          setStarting(false);
          askRuntime();
        });
    },
    [preset, runtime, url, askRuntime],
  );

  return { runtimeStatus, setRuntimeStatus, ownServer, ownNote, advice, localFiles, starting, startError, askRuntime, refreshAll, startOllama, startManaged };
}

function Hint({ children }: { children: React.ReactNode }) {
  return <p className="text-[12px] text-muted">{children}</p>;
}

export function LocalRuntimeSection(props: {
  preset: ProviderPreset;
  local: LocalRuntimeState;
  model: string;
  setModel: (m: string) => void;
  language: string;
}) {
  const { preset, local, model, setModel } = props;
  const rs = local.runtimeStatus;
  const runtime = preset.runtime ?? "custom";
  const options = model_options(preset, rs, local.localFiles);
  const managed = runtime === "llamacpp" || runtime === "whisper-cpp";
  const line = runtime_line(runtime, preset.name, rs);
  const name = line.name;

  // An empty model takes the loaded option, else the first one.
  useEffect(() => {
    if (model !== "" || options.length === 0) return;
    setModel((options.find((o) => o.loaded) ?? options[0]).id);
  }, [model, options, setModel]);

  // Before the first answer nothing is known yet: a neutral dot, not a failure's.
  const dot = !rs ? "animate-pulse bg-muted" : rs.running ? "bg-primary-text" : rs.installed ? "bg-muted" : "bg-danger";
  const installedOrRunning = Boolean(rs && (rs.installed || rs.running));
  const hasOption = options.some((o) => o.id === model);
  // Refused where it is chosen, in the words the save, the server and a session would use.
  const modelProblem = preset.needs_language ? english_only_problem(preset.protocol, model, props.language) : "";

  return (
    <div data-testid="wz-local" className="flex flex-col gap-2.5">
      <div data-testid="wz-runtime-status" data-report-text="" data-state={rs?.status ?? "checking"} className="flex items-start gap-2 rounded-lg border border-line bg-frame p-2.5 text-[13px]">
        <span className={cx("mt-1.5 inline-block size-2 shrink-0 rounded-full", dot)} />
        <span>
          <span className="font-medium">{name}</span> <span className="text-muted">{line.detail}</span>
        </span>
      </div>

      {rs && !rs.installed && !rs.running && (runtime === "lmstudio" || runtime === "custom") && (
        <div className="flex flex-col gap-1.5">
          <Hint>
            {runtime === "lmstudio"
              ? "LM Studio is installed from its own website. Install it, load a model and start its local server (Developer tab), then come back."
              : "Start your server, then come back."}
          </Hint>
          {rs.download_page && (
            <button
              type="button"
              data-testid="wz-open-download"
              onClick={() => void wizardCommands.openLink(rs.download_page!).catch(() => {})}
              className="flex h-8 w-fit items-center gap-1 rounded-lg border border-line bg-surface px-3 text-[13px] hover:bg-frame"
            >
              <ExternalLink size={13} /> Open the download page
            </button>
          )}
        </div>
      )}
      {rs && !rs.installed && !rs.running && runtime !== "lmstudio" && runtime !== "custom" && !rs.install_note && (
        <RuntimeInstallPanel runtime={runtime} label={name} onInstalled={local.refreshAll} />
      )}
      {rs && rs.install_note && !rs.running && (
        // Nothing to install here (whisper.cpp publishes no Linux program): no install button,
        // only the way to use a program the user has.
        <ExistingWhisperServer
          note={rs.installed ? "" : rs.install_note}
          collapsed={rs.installed}
          model={model}
          language={props.language}
          onUsed={local.refreshAll}
        />
      )}

      {rs && runtime === "ollama" && rs.installed && !rs.running && (
        <div className="flex flex-col gap-1">
          <button type="button" data-testid="wz-start-ollama" onClick={local.startOllama} className="h-8 w-fit rounded-lg bg-ink px-3 font-semibold text-surface">
            Start Ollama
          </button>
          <Hint>Ollama runs as its own service and keeps running when Velquin closes.</Hint>
        </div>
      )}
      {rs && runtime === "lmstudio" && rs.installed && !rs.running && (
        <Hint>Open LM Studio, load a model and start its local server (Developer tab), then this page will detect it.</Hint>
      )}
      {rs && managed && rs.installed && !rs.running && (
        <div className="flex flex-col gap-1">
          {options.length === 0 && (
            <Hint>{runtime === "llamacpp" ? "Add a GGUF model file to Velquin's models folder, or choose one below." : "Download a speech model below."}</Hint>
          )}
          <button
            type="button"
            data-testid="wz-start-managed"
            disabled={local.starting || model === ""}
            onClick={() => local.startManaged(model, props.language)}
            className="h-8 w-fit rounded-lg bg-ink px-3 font-semibold text-surface disabled:opacity-50"
          >
            {local.starting ? "Starting\u2026" : `Start ${name}`}
          </button>
          <Hint>Velquin starts it hidden and stops it when Velquin closes. A server you started yourself is never stopped.</Hint>
        </div>
      )}
      {rs && managed && rs.running && local.ownServer === true && (
        <Hint>{`Velquin started this ${rs.id === "llamacpp" ? "llama.cpp" : "whisper.cpp"} server and stops it when Velquin closes.`}</Hint>
      )}
      {rs && managed && rs.running && local.ownServer === true && local.ownNote && (
        <StatusNote tone="info" testid="wz-own-server-note">
          {local.ownNote}
        </StatusNote>
      )}
      {rs && managed && rs.running && local.ownServer === false && (
        <Hint>{`${rs.id === "llamacpp" ? "A llama.cpp server" : "A whisper.cpp server"} is already answering on this address; Velquin will use it and will not stop it.`}</Hint>
      )}
      {local.startError && <StatusNote tone="bad">{local.startError}</StatusNote>}
      {modelProblem && (
        <StatusNote tone="bad" testid="wz-model-problem">
          {modelProblem}
        </StatusNote>
      )}

      {options.length > 0 && (
        <label className="flex flex-col gap-1">
          <span className="text-[13px] font-medium">{runtime === "whisper-cpp" ? "Speech model" : "Model"}</span>
          <select data-testid="wz-model-select" value={model} onChange={(e) => setModel(e.target.value)} className="h-9 rounded-lg border border-line bg-surface px-2 text-[13px]">
            {!hasOption && <option value={model}>{model || "Choose\u2026"}</option>}
            {options.map((o) => (
              <option key={o.id} value={o.id}>
                {model_option_text(o)}
              </option>
            ))}
          </select>
          {!rs?.running && <Hint>Choose the model file to run.</Hint>}
        </label>
      )}
      {runtime === "llamacpp" && rs?.installed && (
        <button
          type="button"
          data-testid="wz-open-models"
          onClick={() => void wizardCommands.openModelsFolder("llamacpp").catch(() => {})}
          className="flex h-8 w-fit items-center gap-1 rounded-lg border border-line bg-surface px-3 text-[13px] hover:bg-frame"
        >
          <FolderOpen size={13} /> Open the models folder
        </button>
      )}
      {shows_model_text(runtime, rs, local.localFiles, preset) && (
        <label className="flex flex-col gap-1">
          <span className="text-[13px] font-medium">Model ID</span>
          <input
            data-testid="wz-model-text"
            value={model}
            spellCheck={false}
            onChange={(e) => setModel(e.target.value)}
            className="h-9 rounded-lg border border-line bg-surface px-2 text-[13px] outline-none focus:border-ink"
          />
          <Hint>The model name the server expects.</Hint>
        </label>
      )}

      {local.advice && (
        <Recommendations runtime={runtime} rs={rs} installed={installedOrRunning} local={local} model={model} setModel={setModel} englishOnly={english_only(props.language)} />
      )}
    </div>
  );
}

function UseButton({ id, model, setModel }: { id: string; model: string; setModel: (m: string) => void }) {
  const selected = model === id;
  return (
    <button
      type="button"
      data-testid={`wz-use-${id}`}
      onClick={() => setModel(id)}
      className={cx("flex h-7 w-fit items-center gap-1 rounded-md border px-2 text-[12px] font-medium", selected ? "border-ink bg-ink text-surface" : "border-line bg-surface hover:bg-frame")}
    >
      {selected ? (
        <>
          <Check size={12} /> Selected
        </>
      ) : (
        "Use this model"
      )}
    </button>
  );
}

function TierChip({ tier }: { tier: string }) {
  return <span className="rounded-md bg-keycap px-1.5 py-0.5 text-[11px] font-medium text-muted">{TIER_LABELS[tier] ?? tier}</span>;
}

/** The speech tiers always advised when the catalogue has a model for the language. */
const SPEECH_TIERS = ["fastest", "balanced"];

function Recommendations(props: {
  runtime: string;
  rs: RuntimeStatus | null;
  installed: boolean;
  local: LocalRuntimeState;
  model: string;
  setModel: (m: string) => void;
  englishOnly: boolean;
}) {
  const { runtime, rs, local, model, setModel } = props;
  const advice = local.advice!;
  if (!props.installed) return null;
  const line = (
    <p data-testid="wz-hardware" data-report-text="" className="text-[12px] text-muted">
      {hardware_line(advice.hardware)}
    </p>
  );
  if (runtime === "llamacpp") return line;
  if (runtime === "ollama") {
    return (
      <div className="flex flex-col gap-2">
        {line}
        <div>
          <div className="text-[13px] font-semibold">Recommended models</div>
          <Hint>Chosen for live meetings: quick to start answering, and leaving room for speech recognition running at the same time.</Hint>
        </div>
        {advice.chat.length === 0 && <Hint>This computer is short on memory for local models. A cloud provider may be a better fit.</Hint>}
        {advice.chat.map((a) => {
          const c = a.candidate;
          const present = a.installed || Boolean(rs?.models.some((m) => m.id === c.id));
          return (
            <div key={c.id} data-testid={`wz-rec-${c.id}`} className="flex flex-col gap-1 rounded-lg border border-line p-2.5">
              <div className="flex items-center gap-2 text-[13px] font-medium">
                {c.name} <TierChip tier={c.tier} />
              </div>
              <p className="text-[12px]">
                {c.note} {a.reason}
                {c.thinking ? " Reasons before answering, so the first words arrive later." : ""}
              </p>
              {a.license && <LicenceLine l={a.license} testid={`wz-license-${c.id}`} />}
              {present ? (
                <UseButton id={c.id} model={model} setModel={setModel} />
              ) : rs?.running ? (
                <ModelDownloadButton
                  kind="ollama"
                  id={c.id}
                  label={c.id}
                  size={c.size_bytes}
                  onDone={() => {
                    local.refreshAll();
                    setModel(c.id);
                  }}
                />
              ) : (
                <Hint>{`Start Ollama to download it (${format_download_size(c.size_bytes)}).`}</Hint>
              )}
            </div>
          );
        })}
      </div>
    );
  }
  if (runtime === "whisper-cpp") {
    return (
      <div className="flex flex-col gap-2">
        {line}
        <div className="text-[13px] font-semibold">Recommended speech models</div>
        {SPEECH_TIERS.filter((tier) => !advice.whisper.some((a) => a.tier === tier)).map((tier) => (
          <p key={tier} data-testid={`wz-rec-none-${tier}`} data-report-text="" className="text-[12px] text-muted">
            {props.englishOnly
              ? `${TIER_LABELS[tier]}: no speech model of this tier fits this computer.`
              : `${TIER_LABELS[tier]}: no speech model of this tier understands languages other than English.`}
          </p>
        ))}
        {advice.whisper.map((a) => (
          <div key={a.model.file} data-testid={`wz-rec-${a.model.file}`} className="flex flex-col gap-1 rounded-lg border border-line p-2.5">
            <div className="flex items-center gap-2 text-[13px] font-medium">
              {a.model.name} <TierChip tier={a.tier} />
            </div>
            <p className="text-[12px]">{a.model.note}</p>
            {a.license && <LicenceLine l={a.license} testid={`wz-license-${a.model.file}`} />}
            {a.on_disk ? (
              <UseButton id={a.model.file} model={model} setModel={setModel} />
            ) : (
              <ModelDownloadButton
                kind="whisper"
                id={a.model.file}
                label={a.model.name}
                size={a.model.size_bytes}
                onDone={() => {
                  local.refreshAll();
                  setModel(a.model.file);
                }}
              />
            )}
          </div>
        ))}
      </div>
    );
  }
  return null;
}
