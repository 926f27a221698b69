// Long-running native work started from the wizard: the runtime install panel (plan review, then
// the install job), the model download button, and the progress line that follows either job.
// Also the small note box and licence line the wizard shares.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ExternalLink, LoaderCircle } from "lucide-react";
import { appCommands, wizardCommands } from "../bridge";
import { cx } from "../components/ui";
import { error_text, format_download_size, job_percent, type JobStatus, type LicenseInfo, type Plan } from "./model";

export const JOB_POLL_MS = 600;

/** A success in the success colours (green), darker on the light theme and lighter on the dark one. */
export const SUCCESS_TEXT = "text-green-700 [[data-theme=dark]_&]:text-green-400";
const SUCCESS_NOTE = "border-green-700/40 bg-green-700/10 [[data-theme=dark]_&]:border-green-400/40 [[data-theme=dark]_&]:bg-green-400/10";

export function StatusNote({ tone, testid, state, children }: { tone: string; testid?: string; state?: string; children: ReactNode }) {
  return (
    <div
      data-testid={testid}
      data-report-text=""
      data-state={state}
      className={cx(
        // Names, addresses and answers may hold words longer than the card: they wrap anywhere.
        "rounded-lg border p-2 text-[13px] [overflow-wrap:anywhere] select-text",
        tone === "ok"
          ? cx(SUCCESS_NOTE, SUCCESS_TEXT)
          : tone === "bad"
            ? "border-danger/40 bg-danger/10 text-danger"
            : "border-line bg-frame text-ink",
      )}
    >
      {children}
    </div>
  );
}

export function LicenceLine({ l, testid }: { l: LicenseInfo; testid: string }) {
  return (
    <p data-testid={testid} className="text-[12px] text-muted">
      {`Licence: ${l.component}, ${l.licence}.`}
      {l.note ? ` ${l.note}` : ""}{" "}
      <button type="button" data-testid={`${testid}-terms`} onClick={() => void appCommands.openExternal(l.url)} className="inline-flex items-center gap-0.5 underline">
        Read the terms <ExternalLink size={11} />
      </button>
    </p>
  );
}

/** Follows one job: a status request 600 ms after each answer until the job ends. */
export function JobProgress({ id, onEnd, testid }: { id: string; onEnd: (s: JobStatus) => void; testid: string }) {
  const [status, setStatus] = useState<JobStatus | null>(null);
  const ended = useRef(false);
  const onEndRef = useRef(onEnd);
  onEndRef.current = onEnd;
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      wizardCommands.jobStatus(id).then(
        (answer) => {
          if (!live) return;
          const s = answer as JobStatus;
          setStatus(s);
          if (s.state !== "running") {
            if (!ended.current) {
              ended.current = true;
              onEndRef.current(s);
            }
            return;
          }
          timer = setTimeout(ask, JOB_POLL_MS);
        },
        () => {},
      );
    };
    ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id]);

  if (!status) return null;
  const running = status.state === "running";
  const pct = job_percent(status);
  return (
    <div data-testid={testid} data-report-text="" data-state={status.state} className="flex flex-col gap-1.5 rounded-lg border border-line p-2 text-[13px]">
      <div className="flex items-center gap-2">
        {running && <LoaderCircle size={14} className="shrink-0 animate-spin text-icon" />}
        {/* A failure's words wrap: the whole reason is read, not its first line. */}
        <span className={cx("min-w-0 flex-1", running ? "truncate" : "[overflow-wrap:anywhere]")} title={running ? status.phase : undefined}>
          {running ? status.phase : status.message}
        </span>
        {running && (
          <button
            type="button"
            data-testid={`${testid}-cancel`}
            onClick={() => void wizardCommands.jobCancel(id).catch(() => {})}
            className="h-7 shrink-0 rounded-md border border-line bg-surface px-2 text-[12px] hover:bg-frame"
          >
            Cancel
          </button>
        )}
      </div>
      {running && (
        <>
          <div className="h-1.5 overflow-hidden rounded-full bg-line">
            <div data-testid={`${testid}-bar`} className="h-full rounded-full bg-primary transition-[width]" style={{ width: `${pct ?? 4}%` }} />
          </div>
          <span className="text-[12px] text-muted">
            {pct !== null ? `${format_download_size(status.done_bytes)} of ${format_download_size(status.total_bytes)} (${pct}%)` : "Working\u2026"}
          </span>
        </>
      )}
    </div>
  );
}

export function plan_check_sentence(plan: Plan): string {
  let text = `Download size ${format_download_size(plan.total_bytes)} from ${plan.source}. Each file is checked against its published checksum`;
  // Only Ollama's Windows installer carries a signature that is checked; an archive has none.
  if (plan.runtime === "ollama" && plan.assets.some((a) => a.name.toLowerCase().endsWith(".exe"))) text += " and its digital signature";
  text += " before it is used.";
  if (typeof plan.free_disk_bytes === "number") text += ` Free disk space: ${format_download_size(plan.free_disk_bytes)}.`;
  return text;
}

export function RuntimeInstallPanel({ runtime, label, onInstalled }: { runtime: string; label: string; onInstalled: () => void }) {
  const [plan, setPlan] = useState<Plan | null>(null);
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const [job, setJob] = useState<string | null>(null);
  const [lastEnd, setLastEnd] = useState<JobStatus | null>(null);

  if (job) {
    return (
      <JobProgress
        id={job}
        testid="wz-install-job"
        onEnd={(s) => {
          setLastEnd(s);
          setJob(null);
          if (s.state === "done") onInstalled();
        }}
      />
    );
  }

  const review = () => {
    setChecking(true);
    setError("");
    wizardCommands
      .plan(runtime)
      .then(
        (p) => setPlan(p as Plan),
        (e) => setError(error_text(e)),
      )
      .finally(() => setChecking(false));
  };
  const approve = (p: Plan) => {
    setError("");
    wizardCommands.install(p).then(
      (id) => setJob(String(id)),
      (e) => setError(error_text(e)),
    );
  };

  return (
    <div className="flex flex-col gap-2">
      {lastEnd && lastEnd.state !== "done" && (
        <StatusNote tone="bad" testid="wz-install-result">
          {lastEnd.message}
        </StatusNote>
      )}
      {plan ? (
        <div data-testid="wz-install-plan" data-report-text="" className="flex flex-col gap-1.5 rounded-lg border border-line bg-frame p-3 text-[13px]">
          <div className="font-medium">
            {plan.title} {plan.version}
          </div>
          <p className="text-[12px] text-muted">{plan.explanation}</p>
          <ul className="flex flex-col gap-0.5 text-[12px]">
            {plan.assets.map((a) => (
              <li key={a.name} className="truncate">
                {a.name} · {format_download_size(a.size)}
              </li>
            ))}
          </ul>
          <p className="text-[12px]">{plan_check_sentence(plan)}</p>
          {plan.licenses.map((l, i) => (
            <LicenceLine key={i} l={l} testid={`wz-plan-license-${i}`} />
          ))}
          <div className="mt-1 flex gap-2">
            <button type="button" data-testid="wz-install-approve" onClick={() => approve(plan)} className="h-8 rounded-lg bg-primary px-3 font-semibold text-primary-fg hover:bg-primary-hover">
              Download and install
            </button>
            <button type="button" data-testid="wz-install-decline" onClick={() => setPlan(null)} className="h-8 rounded-lg border border-line bg-surface px-3 hover:bg-frame">
              Not now
            </button>
          </div>
        </div>
      ) : (
        <button
          type="button"
          data-testid="wz-install-review"
          disabled={checking}
          onClick={review}
          className="h-8 w-fit rounded-lg bg-ink px-3 font-semibold text-surface disabled:opacity-50"
        >
          {checking ? "Checking\u2026" : `Install ${label}`}
        </button>
      )}
      {error && <StatusNote tone="bad">{error}</StatusNote>}
    </div>
  );
}

/**
 * Where nothing can be installed (whisper.cpp publishes no Linux program), the note says so and
 * the user names a whisper-server program they built: the native side checks it, links it in and
 * tries it as a server with the draft's speech model and language. Once one is in place the
 * field is folded away behind a link, to choose another program.
 */
export function ExistingWhisperServer(props: { note: string; collapsed: boolean; model: string; language: string; onUsed: () => void }) {
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const use = () => {
    setBusy(true);
    setResult(null);
    wizardCommands
      .useWhisperServer(path.trim(), props.model.trim() || null, props.language.trim() || null)
      .then(
        (text) => {
          setResult({ ok: true, text: String(text ?? "") });
          props.onUsed();
        },
        (e) => setResult({ ok: false, text: error_text(e) }),
      )
      .finally(() => setBusy(false));
  };
  const shown = !props.collapsed || open;
  return (
    <div data-testid="wz-whisper-program" className="flex flex-col gap-1.5">
      {props.note && (
        <StatusNote tone="info" testid="wz-install-note">
          {props.note}
        </StatusNote>
      )}
      {shown ? (
        <>
          <span className="text-[13px] font-medium">Your whisper-server program</span>
          <div className="flex gap-2">
            <input
              data-testid="wz-whisper-path"
              value={path}
              spellCheck={false}
              placeholder="/home/you/whisper.cpp/build/bin/whisper-server"
              onChange={(e) => setPath(e.target.value)}
              className="h-8 min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 text-[13px] outline-none focus:border-ink"
            />
            <button
              type="button"
              data-testid="wz-whisper-use"
              disabled={busy || path.trim() === ""}
              onClick={use}
              className="h-8 shrink-0 rounded-lg bg-ink px-3 font-semibold text-surface disabled:opacity-50"
            >
              {busy ? "Trying it\u2026" : "Use this program"}
            </button>
            {busy && (
              // A trial ends by itself within a minute; the user need not wait for it.
              <button
                type="button"
                data-testid="wz-whisper-cancel"
                onClick={() => void wizardCommands.cancelWhisperServerTrial()}
                className="h-8 shrink-0 rounded-lg border border-line px-3 font-semibold"
              >
                Cancel
              </button>
            )}
          </div>
        </>
      ) : (
        <button type="button" data-testid="wz-whisper-other" onClick={() => setOpen(true)} className="w-fit text-[13px] underline">
          Use another whisper-server program
        </button>
      )}
      {result && (
        // Ready only once it started and transcribed words; a program not tried yet is said plainly, and one
        // whose model heard nothing is a problem to fix.
        <StatusNote tone={!result.ok || result.text.includes("heard nothing") ? "bad" : result.text.includes(" is ready") ? "ok" : "info"} testid="wz-whisper-result">
          {result.text}
        </StatusNote>
      )}
    </div>
  );
}

export function ModelDownloadButton({ kind, id, label, size, onDone }: { kind: "ollama" | "whisper"; id: string; label: string; size: number; onDone: () => void }) {
  const [job, setJob] = useState<string | null>(null);
  const [lastEnd, setLastEnd] = useState<JobStatus | null>(null);
  const [error, setError] = useState("");
  const testid = `wz-dl-${id}`;
  if (job) {
    return (
      <JobProgress
        id={job}
        testid={testid}
        onEnd={(s) => {
          setLastEnd(s);
          setJob(null);
          if (s.state === "done") onDone();
        }}
      />
    );
  }
  return (
    <div className="flex flex-col gap-1">
      <button
        type="button"
        data-testid={testid}
        onClick={() =>
          wizardCommands.downloadModel(kind, id).then(
            (jobId) => setJob(String(jobId)),
            (e) => setError(error_text(e)),
          )
        }
        className="h-7 w-fit rounded-md border border-line bg-surface px-2 text-[12px] font-medium hover:bg-frame"
      >
        Download {label} ({format_download_size(size)})
      </button>
      {lastEnd && lastEnd.state !== "done" && (
        <p data-testid={`${testid}-result`} data-report-text="" className="text-[12px] text-danger">
          {lastEnd.message}
        </p>
      )}
      {error && <p className="text-[12px] text-danger">{error}</p>}
    </div>
  );
}
