// The start, connect and live screens: the live bar with its source toggles, device pickers, chat
// row and transcript strip, the answer panel and the leave-or-end dialog.
import { memo, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import {
  ArrowBigUp,
  ArrowLeft,
  ArrowRight,
  Check,
  CornerDownLeft,
  ChevronDown,
  Copy,
  Delete,
  EllipsisVertical,
  Info,
  LogOut,
  Maximize2,
  Mic,
  Minimize2,
  Monitor,
  Move,
  PhoneOff,
  Rocket,
  ScanLine,
  Share2,
  Space,
  TriangleAlert,
  X,
} from "lucide-react";
import { appCommands, serverCommands } from "../bridge";
import { AnswerPreferencesDialog } from "../components/prefsDialogs";
import { set_answer_prefs } from "../sessions";
import { BRAND, DesktopContext, IconButton, ModalFrame, MoreMenu, type Theme, PresentationContext, ShortcutsContext, Switch, Tooltip, cx } from "../components/ui";
import type { ShellApi } from "../screens/slots";
import { register_screen } from "../screens/slots";
import { answer_blocks, answer_reading, answer_time, bold_spans, kind_label, needs_providers, reading_view, shown_index, type AnswerBlock, type AnswerReading, type Span } from "../answer/answerText";
import type { AskFlowState, ShotInfo } from "../answer/askFlow";
import { finishing_text, type AskEntry, type LiveDevice, type LiveSource, type LiveState } from "./liveController";
import { NO_TEXT_ERROR } from "./answerMarks";
import { askFlow, end_live_session, liveController, set_ask_session_source } from "./runtime";
import { useDismiss } from "../components/dismiss";

export const LIVE_BAR_WIDTH = 785;
export const CLOCK_TICK_MS = 500;

export function format_timer(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

/** Height in px of meter bar k for a level. */
export function meter_height(level: number, k: number): number {
  const weight = [0.6, 1, 0.8][k];
  const l = Number.isFinite(level) && level > 0 ? level : 0;
  return 4 + 12 * Math.min(1, Math.sqrt(l) * 3 * weight);
}

function useWindowHeight(): number {
  const [h, setH] = useState(() => window.innerHeight);
  useEffect(() => {
    const on = () => setH(window.innerHeight);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return h;
}

const zoomOf = (z: unknown) => (typeof z === "number" && z > 0 ? z : 1);

function useLive(): LiveState {
  return useSyncExternalStore(liveController.subscribe, liveController.getSnapshot);
}
function useAsk(): AskFlowState {
  return useSyncExternalStore(askFlow.subscribe, askFlow.getSnapshot);
}

/** Keeps the singletons pointed at the shell's current values. */
function useShellBinding(shell: ShellApi): void {
  const ref = useRef(shell);
  ref.current = shell;
  set_ask_session_source(() => ref.current.currentSession);
  liveController.setEnv({
    updateSessions: (change) => ref.current.sync.setSessions(change),
    saveNow: () => void ref.current.sync.flush().catch(() => {}),
    onNativeEnded: (text) =>
      ref.current.pushNote({
        id: "live-ended",
        kind: "error",
        title: "Live session ended",
        body: text,
        duration: 15000,
        primary: { label: "OK", onClick: () => ref.current.removeNote("live-ended") },
        onClose: () => ref.current.removeNote("live-ended"),
      }),
  });
  const [useMicStored] = shell.settings.useMic ?? [true];
  const devicesPair = shell.settings.devices;
  const live = useLive();
  useEffect(() => {
    liveController.setUseMic(useMicStored !== false);
  }, [useMicStored]);
  const selected = live.selected;
  useEffect(() => {
    if (!devicesPair) return;
    const stored = devicesPair[0] as { system: string | null; mic: string | null } | null;
    if (stored?.system !== selected.system || stored?.mic !== selected.mic) (devicesPair[1] as (v: unknown) => void)(selected);
  }, [selected, devicesPair]);
}

const PRIMARY = "flex h-11 w-full items-center justify-center gap-2 rounded-xl bg-ink text-[14px] font-semibold text-surface disabled:opacity-60";
const SECONDARY = "flex h-11 w-full items-center justify-center gap-2 rounded-xl border border-line bg-surface text-[14px] font-medium shadow-[0_1px_1px_rgba(0,0,0,0.05)] hover:bg-frame";

export function StartSessionScreen({ onBack, onStart }: { onBack: () => void; onStart: () => void }) {
  return (
    <div data-testid="screen-start" className="flex flex-1 flex-col gap-3 rounded-[20px] border border-line bg-surface p-4 pt-3">
      <h2 className="text-center text-[16px] font-medium">Start your session</h2>
      <div className="flex flex-col items-center rounded-2xl border border-line p-5 text-center">
        <Rocket size={16} />
        <p className="text-[16px] font-medium">Local session</p>
        <p className="text-[16px]">No time limit</p>
        <p className="text-[14px] text-muted">Runs on this computer with your own providers.</p>
        <button type="button" data-testid="start-session" onClick={onStart} className={cx(PRIMARY, "mt-4")}>
          Start session
        </button>
      </div>
      <button type="button" data-testid="start-back" onClick={onBack} className={SECONDARY}>
        <ArrowLeft size={14} /> Back
      </button>
    </div>
  );
}

interface ServerStatus {
  wanted?: boolean;
  state?: string;
  detail?: string;
}
const SERVER_LABELS: Record<string, string> = { whisper: "Speech model", llama: "AI model" };

export function server_status_text(s: ServerStatus): string {
  if (s.state === "starting") return "loading... the first start can take a minute or two";
  // Velquin's own server says more than that when it loaded another model than the one asked for.
  if (s.state === "ready") return s.detail?.startsWith("started by Velquin with ") ? `ready, ${s.detail}` : "ready";
  if (s.state === "external") return "ready (already running)";
  if (s.state === "failed") return `could not start: ${s.detail ?? ""}`;
  // A state the page does not know (the blank one before the first check) is not a failure.
  return "checking";
}

export function ServerStatusLine({ which, s, onRetry }: { which: "whisper" | "llama"; s: ServerStatus | undefined; onRetry: () => void }) {
  if (!s || !s.wanted || s.state === "off") return null;
  const good = s.state === "ready" || s.state === "external";
  const failed = s.state === "failed";
  return (
    <p data-testid={`server-${which}`} data-state={s.state} className={cx("flex items-center gap-2 text-[14px]", failed ? "text-danger" : "text-muted")}>
      <span className={cx("inline-block size-2 shrink-0 rounded-full", good ? "bg-primary-text" : failed ? "bg-danger" : "animate-pulse bg-muted")} />
      <span>
        <span className="font-medium text-ink">{SERVER_LABELS[which]}</span>: {server_status_text(s)}
      </span>
      {failed && (
        <button type="button" data-testid={`retry-${which}`} onClick={onRetry} className="ml-auto underline">
          Retry
        </button>
      )}
    </p>
  );
}

type Servers = { whisper?: ServerStatus; llama?: ServerStatus } | null;

export function models_loading(servers: Servers): boolean {
  return Boolean(servers) && [servers?.whisper, servers?.llama].some((s) => s?.wanted === true && s.state === "starting");
}

export function ConnectScreen(props: {
  onBack: () => void;
  onConnect: () => void;
  busy: boolean;
  error: string;
  servers: Servers;
  onRetryServers: () => void;
  useMic: boolean;
  onUseMic: (on: boolean) => void;
}) {
  const { servers } = props;
  const protectable = useContext(DesktopContext).captureProtection;
  const loading = models_loading(servers);
  const showServers = Boolean(servers) && [servers?.whisper, servers?.llama].some((s) => s?.wanted === true && s.state !== "off");
  return (
    <div data-testid="screen-connect" className="flex flex-col rounded-[20px] border border-line bg-surface p-4 pt-5">
      <h2 className="text-center text-[20px] leading-7 font-medium">Connect Call Session</h2>
      <p className="mt-2 text-center text-[16px] text-muted">Your session is ready. Connect to start transcribing.</p>
      <div className="mt-4 flex gap-2 rounded-[10px] border border-line bg-keycap p-3 pr-4">
        <Info size={24} className="shrink-0" />
        <p className="text-[14px]">
          {"Ensure you're using the latest versions of your OS and video calling software. Always test "}
          {BRAND.name}
          {"'s privacy in a safe environment before your actual call."}
        </p>
      </div>
      <div
        data-testid="capture-note"
        data-state={protectable ? "available" : "unavailable"}
        className="mt-3 flex gap-2 rounded-[10px] border border-[#f59e0b]/30 bg-[#f59e0b]/10 p-3"
      >
        <TriangleAlert size={24} className="shrink-0 text-[#f59e0b]" />
        {protectable ? (
          <p className="text-[14px]">
            {"When using "}
            <b>Zoom</b>
            {", you need to update it to the latest version and enable "}
            <b className="underline decoration-ink">"Advanced capture with window filtering"</b>
            {" in your Zoom settings to ensure "}
            {BRAND.name}
            {" remains hidden during screen sharing."}
          </p>
        ) : (
          <p className="text-[14px]">
            {"This desktop cannot hide "}
            {BRAND.name}
            {" from screen sharing: whoever sees your shared screen, a recording or a screenshot of it sees "}
            {BRAND.name}
            {" too."}
          </p>
        )}
      </div>
      <div data-testid="mic-choice" className="mt-3 flex items-start justify-between gap-3 rounded-[10px] border border-line p-3">
        <div>
          <p className="text-[14px] font-medium">Use my microphone</p>
          <p className="text-[13px] leading-5 text-muted">
            {props.useMic
              ? "On: your microphone is opened too, so your own voice is transcribed as well as the call audio."
              : "Off: only system audio (what this computer plays) is captured. No microphone is opened and your own voice is not transcribed."}
          </p>
        </div>
        <span data-testid="use-mic">
          <Switch checked={props.useMic} onChange={props.onUseMic} label="Use my microphone" />
        </span>
      </div>
      {showServers && (
        <div data-testid="servers-box" className="mt-3 flex flex-col gap-1.5 rounded-[10px] border border-line p-3">
          <ServerStatusLine which="whisper" s={servers?.whisper} onRetry={props.onRetryServers} />
          <ServerStatusLine which="llama" s={servers?.llama} onRetry={props.onRetryServers} />
        </div>
      )}
      {props.error && (
        <div data-testid="connect-error" className="mt-3 rounded-[10px] border border-danger/40 bg-danger/10 p-3 text-[14px] text-danger select-text">
          {props.error}
        </div>
      )}
      <div className="mt-4 flex gap-2.5">
        <button type="button" data-testid="connect-back" onClick={props.onBack} className={SECONDARY}>
          Back
        </button>
        <button type="button" data-testid="connect" disabled={props.busy || loading} onClick={props.onConnect} className={PRIMARY}>
          <Share2 size={16} /> {props.busy ? "Connecting…" : loading ? "Loading models…" : "Connect"}
        </button>
      </div>
    </div>
  );
}

function KeyCap({ children }: { children: ReactNode }) {
  const on = useContext(ShortcutsContext);
  if (!on) return null;
  return <span className="inline-flex h-6 items-center gap-0.5 rounded-md bg-keycap px-1.5 text-[14px] font-medium">{children}</span>;
}

function Spans({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((s, i) => (s.bold ? <b key={i}>{s.text}</b> : <span key={i}>{s.text}</span>))}
    </>
  );
}

function copy(text: string): void {
  navigator.clipboard?.writeText(text).catch(() => {});
}

// Each block, list item and run of code lines is drawn once: a growing answer adds to what is on
// screen and leaves the rest alone (a closed block keeps its identity from one reading to the next).
const ListItemView = memo(function ListItemView({ item }: { item: { depth: number; spans: Span[] } }) {
  return (
    <li style={{ marginLeft: 18 * item.depth }}>
      <Spans spans={item.spans} />
    </li>
  );
});

const CODE_RUN = 64;
const CodeRun = memo(
  function CodeRun({ lines, last }: { lines: string[]; last: boolean }) {
    return <>{lines.join("\n") + (last ? "" : "\n")}</>;
  },
  (a, b) => a.last === b.last && a.lines.length === b.lines.length && a.lines.every((l, i) => l === b.lines[i]),
);

const BlockView = memo(function BlockView({ block: b }: { block: AnswerBlock }) {
  if (b.type === "paragraph")
    return (
      <p>
        <Spans spans={b.spans} />
      </p>
    );
  if (b.type === "section")
    return (
      <p>
        {b.emoji} <b>{b.label}</b>:
      </p>
    );
  if (b.type === "list")
    return (
      <ul className="flex list-disc flex-col gap-1.5 pl-6">
        {b.items.map((it, j) => (
          <ListItemView key={j} item={it} />
        ))}
      </ul>
    );
  const runs: ReactNode[] = [];
  for (let i = 0; i < b.lines.length || i === 0; i += CODE_RUN) runs.push(<CodeRun key={i} lines={b.lines.slice(i, i + CODE_RUN)} last={i + CODE_RUN >= b.lines.length} />);
  return (
    <div data-testid="answer-code" className="relative rounded-lg bg-[#10151f] p-3 font-mono text-[13px] leading-5 text-[#e6e6e6]">
      {b.language && <div className="text-[#7b8494]">{b.language}</div>}
      <button type="button" aria-label="Copy code" onClick={() => copy(b.lines.join("\n"))} className="absolute top-2 right-2 text-[#9aa3b2] hover:text-white">
        <Copy size={14} />
      </button>
      <pre className="overflow-x-auto whitespace-pre">{runs}</pre>
    </div>
  );
});

// Blocks go in runs: the page lays out and paints only the runs in view (a run that is not changing
// is not drawn again), which keeps a megabyte of answer as cheap as its visible part.
const BLOCK_RUN = 32;
const BlockRun = memo(
  function BlockRun({ blocks }: { blocks: AnswerBlock[] }) {
    return (
      <div className="answer-run flex flex-col gap-2">
        {blocks.map((b, i) => (
          <BlockView key={i} block={b} />
        ))}
      </div>
    );
  },
  (a, b) => a.blocks.length === b.blocks.length && a.blocks.every((x, i) => x === b.blocks[i]),
);

export function Blocks({ blocks }: { blocks: AnswerBlock[] }) {
  const runs: ReactNode[] = [];
  for (let i = 0; i < blocks.length; i += BLOCK_RUN) runs.push(<BlockRun key={i} blocks={blocks.slice(i, i + BLOCK_RUN)} />);
  return (
    <div data-testid="ai-answer" className="flex flex-col gap-2">
      {runs}
    </div>
  );
}

/** A finished answer's whole text as blocks, its first line included (shown after an error). */
const WholeText = memo(function WholeText({ text }: { text: string }) {
  return <Blocks blocks={answer_blocks(text)} />;
});

/** The way out of an ask error that Providers fixes: the session keeps running meanwhile. */
function ProvidersWayOut({ error, onProviders, centred }: { error: string; onProviders?: () => void; centred?: boolean }) {
  if (!onProviders || !needs_providers(error)) return null;
  return (
    <span data-testid="ai-way-out" className={cx("mt-1 flex flex-wrap items-center gap-2 text-[13px] text-muted", centred && "justify-center")}>
      <button type="button" data-testid="ai-open-providers" onClick={onProviders} className="h-7 rounded-lg border border-line bg-surface px-2.5 font-medium text-ink hover:bg-frame">
        Open Providers
      </button>
      The session keeps running meanwhile.
    </span>
  );
}

export const AnswerPanel = memo(AnswerPanelView, (a, b) =>
  // The handlers are made anew at every drawing of the live bar but do the same: only the data counts.
  a.messages === b.messages && a.error === b.error && a.picked === b.picked && a.maxHeight === b.maxHeight && Boolean(a.onProviders) === Boolean(b.onProviders),
);

function AnswerPanelView({ messages, error, picked, onPick, onClear, onCollapse, onProviders, maxHeight, readingOf }: {
  messages: AskEntry[];
  error: string;
  picked: number | null;
  /** How an answer was read as it grew (the live controller's); without it the text is read whole. */
  readingOf?: (id: number) => AnswerReading | undefined;
  /** Leaves the live screen for Providers, the session still running; offered with errors Providers fixes. */
  onProviders?: () => void;
  /** The height left in the window for the panel; it is never taller than 500 px. */
  maxHeight?: number;
  onPick: (i: number) => void;
  onClear: () => void;
  onCollapse: () => void;
}) {
  const shortcuts = useContext(ShortcutsContext);
  const last = messages.length - 1;
  const index = shown_index(messages.length, picked);
  const entry = index >= 0 ? messages[index] : undefined;
  const clamp = (i: number) => Math.max(0, Math.min(last, i));
  // A streaming answer is never read whole here: its reading goes on with each new piece.
  const view = entry && !entry.error ? reading_view(readingOf?.(entry.id) ?? answer_reading(entry.answer)) : null;
  return (
    <div data-testid="ai-panel" data-interactive="" className="flex max-h-[500px] w-[785px] flex-col rounded-2xl border border-line bg-surface p-4 pt-3" style={maxHeight ? { maxHeight: Math.min(500, maxHeight) } : undefined}>
      <div className="flex items-center gap-1.5">
        <button type="button" data-testid="ai-prev" disabled={!entry || index <= 0} onClick={() => onPick(clamp(index - 1))} className="flex h-8 items-center gap-1 rounded-[10px] px-2 disabled:opacity-40">
          {shortcuts && "Ctrl "}
          <ArrowLeft size={14} />
        </button>
        <button type="button" data-testid="ai-next" disabled={!entry || index >= last} onClick={() => onPick(clamp(index + 1))} className="flex h-8 items-center gap-1 rounded-[10px] px-2 disabled:opacity-40">
          {shortcuts && "Ctrl "}
          <ArrowRight size={14} />
        </button>
        <span className="flex-1" />
        <button type="button" data-testid="ai-clear" onClick={onClear} className="flex h-8 items-center gap-1.5 rounded-[10px] border border-line px-2 text-[14px] font-medium">
          Clear
          <span className="inline-flex h-6 items-center gap-0.5 rounded-md bg-keycap px-1.5">
            Ctrl <Delete size={14} />
          </span>
        </button>
        <IconButton data-testid="ai-collapse" aria-label="Collapse answers" onClick={onCollapse}>
          <Minimize2 size={16} />
        </IconButton>
        <IconButton data-testid="ai-copy" aria-label="Copy answer" onClick={() => entry && copy(entry.answer)}>
          <Copy size={16} />
        </IconButton>
      </div>
      {entry ? (
        // A word longer than the panel (a link, a hash, a run without spaces) wraps inside it.
        <div data-testid="ai-message" data-region-inert="" className="mt-2 min-h-0 flex-1 overflow-y-auto text-[16px] leading-6 [overflow-wrap:anywhere] select-text">
          <p>
            {"\u{1F4AC} "}
            <b>Question</b>: <bdi>{entry.question}</bdi>
          </p>
          <hr className="my-2 border-line" />
          <p>
            {"\u2B50 "}
            <b>Answer</b>:{" "}
            {entry.error ? (
              <>
                <span data-testid="ai-error" className="text-danger">
                  {entry.error}
                </span>
                <ProvidersWayOut error={entry.error} onProviders={onProviders} />
              </>
            ) : entry.answer ? (
              <bdi>
                <Spans spans={bold_spans(view?.lead ?? "")} />
              </bdi>
            ) : entry.interrupted ? (
              <span className="text-muted">No answer (stopped)</span>
            ) : entry.done ? (
              // Finished with neither text nor error: never "Thinking…" for an answer that is over.
              <span data-testid="ai-error" className="text-danger">
                {NO_TEXT_ERROR}
              </span>
            ) : (
              <span className="text-muted">Thinking…</span>
            )}
          </p>
          {/* After an error the text that did arrive follows it whole, its first line included. */}
          {entry.error ? /\S/.test(entry.answer) && <WholeText text={entry.answer} /> : view?.hasRest && <Blocks blocks={view.blocks} />}
          {entry.interrupted && (
            <p data-testid="ai-interrupted" data-report="" className="text-[13px] text-danger">
              Stopped before it finished: a newer question replaced this answer.
            </p>
          )}
          {entry.context_note && (
            <p data-testid="ai-context-note" data-report="" className="text-[13px] text-muted">
              {entry.context_note}
            </p>
          )}
          <p className="mt-2 text-[13px] text-muted">
            {kind_label(entry.kind, entry.has_image)} · {answer_time(entry.at_ms)}
            {!entry.done && <span className="ml-1 animate-pulse">●</span>}
          </p>
        </div>
      ) : (
        <div className="py-3 text-center">
          <p data-testid="ai-notice" className={error ? "text-danger" : "text-muted"}>
            {error || "Press Answer when the other side asks a question."}
          </p>
          <ProvidersWayOut error={error} onProviders={onProviders} centred />
        </div>
      )}
    </div>
  );
}

function DevicePicker({ id, items, selected, onPick, up }: { id: LiveSource; items: LiveDevice[]; selected: string | null; onPick: (id: string | null) => void; up: boolean }) {
  const row = (testid: string, label: string, value: string | null) => (
    <button key={testid} type="button" data-testid={testid} onClick={() => onPick(value)} className="flex h-9 w-full items-center justify-between gap-3 rounded-lg px-3 text-left text-[14px] whitespace-nowrap hover:bg-frame">
      <span>{label}</span>
      {selected === value && <Check size={16} />}
    </button>
  );
  return (
    <div
      data-interactive=""
      data-testid={`picker-${id}`}
      className={cx("absolute left-0 z-20 max-w-[460px] min-w-[260px] rounded-2xl border border-line bg-surface p-1.5 shadow-[0_8px_30px_rgba(0,0,0,0.25)]", up ? "bottom-full mb-1.5" : "top-full mt-1.5")}
    >
      {row(`device-${id}-default`, "System default", null)}
      {items.map((d, n) => row(`device-${id}-${n}`, d.name + (d.is_default ? " (default)" : ""), d.id))}
    </div>
  );
}

function SourceToggle(props: { icon: ReactNode; label: string; testid: string; on: boolean; onToggle: () => void; open: boolean; onOpenMenu: () => void; menu: ReactNode }) {
  return (
    <div data-picker="" className="relative flex items-center">
      <button type="button" data-testid={props.testid} aria-label={props.label} aria-pressed={props.on} onClick={props.onToggle} className="relative flex size-8 items-center justify-center rounded-[10px] text-icon">
        {props.icon}
        <span className={cx("absolute top-1 right-1 size-2 rounded-full", props.on ? "bg-[#fb2c36]" : "bg-muted")} />
      </button>
      <button type="button" data-testid={`${props.testid}-menu`} aria-label={`${props.label} device`} aria-expanded={props.open} onClick={props.onOpenMenu} className={cx("flex h-8 w-5 items-center justify-center rounded-[10px]", props.open && "bg-frame")}>
        <ChevronDown size={16} />
      </button>
      {props.open && props.menu}
    </div>
  );
}

function Meter({ label, level, testid, amber }: { label: string; level: number; testid: string; amber?: boolean }) {
  return (
    <div role="img" aria-label={label} className="flex size-8 shrink-0 items-center justify-center rounded-[10px] border border-line bg-surface">
      <div className="flex h-4 items-end gap-[3px]">
        {[0, 1, 2].map((k) => (
          <span key={k} data-testid={`${testid}${k}`} className={cx("w-[3px] rounded-full transition-[height] duration-100", amber ? "bg-[#f59e0b]" : "bg-primary")} style={{ height: meter_height(level, k) }} />
        ))}
      </div>
    </div>
  );
}

function ActionButton({ label, dashed, testid, onClick, children }: { label: string; dashed?: boolean; testid: string; onClick: () => void; children?: ReactNode }) {
  return (
    <button type="button" data-testid={testid} onClick={onClick} className={cx("flex h-8 items-center gap-1.5 rounded-[10px] border bg-surface px-2 text-[14px] font-medium", dashed ? "border-dashed border-icon/60" : "border-line")}>
      {label}
      {children}
    </button>
  );
}

export function LeaveOrEndDialog({ onLeave, onEnd, onClose }: { onLeave: () => void; onEnd: () => void; onClose: () => void }) {
  return (
    <ModalFrame label="Leave or end session?" onClose={onClose} blur className="w-[672px]">
      <h2 className="flex h-[72px] items-center justify-center border-b border-line text-[16px] font-medium">Leave or end session?</h2>
      <div className="grid grid-cols-2 divide-x divide-line">
        <div className="flex flex-col items-center p-6 text-center">
          <LogOut size={20} />
          <p className="text-[15px] font-medium">Leave for now</p>
          <p className="min-h-10 text-[15px] text-muted">Return to your sessions while this one keeps running. You can rejoin any time.</p>
          <button type="button" data-testid="leave-now" onClick={onLeave} className="mt-3 h-11 w-full rounded-xl bg-[#2e2e2e] text-[15px] font-medium text-white">
            Leave for now
          </button>
        </div>
        <div className="flex flex-col items-center p-6 text-center">
          <PhoneOff size={20} />
          <p className="text-[15px] font-medium">End session</p>
          <p className="min-h-10 text-[15px] text-muted">End the session and stop listening. Answers and the transcript are cleared.</p>
          <button type="button" data-testid="end-session" onClick={onEnd} className="mt-3 h-11 w-full rounded-xl bg-danger text-[15px] font-medium text-white hover:bg-danger/90">
            End session
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}

// Key symbols drawn from the icon set: the typeface has no glyphs for them, and a desktop
// without a symbol font would show empty boxes.
const RET = <CornerDownLeft size={14} aria-label="Enter" className="inline" />;
const SHIFT = <ArrowBigUp size={14} aria-label="Shift" className="inline" />;
const SPACE = <Space size={14} aria-label="Space" className="inline" />;

function LiveScreen({ shell }: { shell: ShellApi }) {
  useShellBinding(shell);
  const live = useLive();
  const ask = useAsk();
  const presentation = useContext(PresentationContext);
  const shortcutsOn = (shell.settings.shortcuts?.[0] as boolean | undefined) !== false;
  const fontScale = (shell.settings.fontScale?.[0] as number | undefined) ?? 1;
  const reverse = shell.menusUp;
  const [now, setNow] = useState(() => Date.now());
  const [expanded, setExpanded] = useState(false);
  const [chatText, setChatText] = useState("");
  const [picker, setPicker] = useState<"none" | LiveSource>("none");
  const [leaveOpen, setLeaveOpen] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [hiddenAt, setHiddenAt] = useState<string | null>(null);
  // End was chosen: the bar stays until the last lines of audio already captured are in.
  const [ending, setEnding] = useState(false);
  const winH = useWindowHeight();
  const setting = <T,>(key: string, fallback: T): T => (shell.settings[key]?.[0] as T | undefined) ?? fallback;
  const setter = <T,>(key: string) => (v: T) => (shell.settings[key]?.[1] as ((x: T) => void) | undefined)?.(v);
  const chatInput = useRef<HTMLInputElement | null>(null);
  const readingOf = (id: number) => liveController.reading(id);
  const barRef = useRef<HTMLDivElement | null>(null);
  // The height of the bar's rows above (or below) the answer panel as drawn: a notice that wraps
  // onto a second line makes them taller, and the panel then has that much less room.
  const [rowsHeight, setRowsHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    const bar = barRef.current;
    if (!bar || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      let h = 0;
      for (const c of Array.from(bar.children)) {
        if (c instanceof HTMLElement && c.dataset.testid !== "ai-panel") h += c.offsetHeight + 2;
      }
      setRowsHeight(h > 0 ? h : null);
    };
    measure();
    const seen = new ResizeObserver(measure);
    seen.observe(bar);
    return () => seen.disconnect();
  }, []);
  // Clearing takes the panel and its buttons away: a keyboard that was in it stays in the live bar
  // (on the chat field when it is open, else on Answer) rather than falling to the page's body.
  const clearAnswers = () => {
    const from = document.activeElement;
    const inPanel = from instanceof HTMLElement && from.closest('[data-testid="ai-panel"]') !== null;
    askFlow.clearAnswers();
    if (!inPanel) return;
    const to = chatInput.current ?? barRef.current?.querySelector<HTMLElement>('[data-testid="act-answer"]');
    to?.focus();
  };

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(t);
  }, []);

  useDismiss(picker !== "none", "[data-picker]", () => setPicker("none"));
  useDismiss(moreOpen, "[data-menu-keep]", () => setMoreOpen(false));

  useEffect(() => {
    if (!ask.chatOpen) return;
    chatInput.current?.focus();
    const t = setTimeout(() => chatInput.current?.focus(), 150);
    return () => clearTimeout(t);
  }, [ask.chatOpen]);

  const leave = (to: "list" | "providers" = "list") => {
    setLeaveOpen(false);
    setMoreOpen(false);
    askFlow.closeChat();
    liveController.leave(shell.currentSession);
    shell.setScreen(to);
  };
  const end = () => {
    setLeaveOpen(false);
    setMoreOpen(false);
    setPicker("none");
    if (ending) return;
    setEnding(true);
    void end_live_session().finally(() => shell.setScreen("list"));
  };

  useEffect(() => {
    shell.setActions({
      answer: () => void askFlow.answer(),
      screenshot: () => void askFlow.screenshot(),
      "attach-screenshot": () => void askFlow.attach(),
      chat: () => askFlow.toggleChat(true),
      "clear-transcript": () => void liveController.clearTranscript(),
      "clear-answers": clearAnswers,
      "prev-answer": () => askFlow.prev(),
      "next-answer": () => askFlow.next(),
    });
  });

  const openPicker = (source: LiveSource) => {
    if (picker === source) return setPicker("none");
    void liveController.openDevices();
    setPicker(source);
  };
  const sourceMenu = (source: LiveSource) => (
    <DevicePicker
      id={source}
      items={(source === "system" ? live.deviceList?.outputs : live.deviceList?.inputs) ?? []}
      selected={live.selected[source]}
      up={reverse}
      onPick={(id) => {
        setPicker("none");
        void liveController.pickDevice(source, id);
      }}
    />
  );
  const send = () => {
    const text = chatText.trim();
    if (!text && !ask.attachment) return;
    setChatText("");
    void askFlow.chatSend(text);
  };
  // A device error (or a failed action's) first, then the end under way, then the live notice,
  // then the shortcuts another application holds.
  const endingText = ending ? (live.finishing ? finishing_text(live.pendingMs) : "Ending the session…") : "";
  const notice = live.deviceError || endingText || live.liveNotice || shell.shortcutWarning;
  const noticeActions = !live.deviceError && !endingText && live.liveNotice ? live.noticeActions : [];
  const counters = live.counters;
  const systemOn = !live.muted.system;
  const micOn = !live.muted.mic;
  const attachment = ask.attachment as ShotInfo | null;
  const chips: ReactNode[] = [];
  const chipButton = "shrink-0 rounded-full border border-line bg-surface px-2.5 py-0.5 text-[12px] font-medium text-ink hover:bg-frame disabled:opacity-60";
  if (ending && live.finishing && !live.deviceError)
    chips.push(
      <button key="skip-end" type="button" data-testid="end-skip" onClick={() => liveController.skipLastLines()} className={chipButton}>
        Skip
      </button>,
    );
  for (const action of noticeActions) {
    if (action === "restart")
      chips.push(
        <button key="restart" type="button" data-testid="notice-restart" disabled={live.restarting} onClick={() => void liveController.restartSpeechServer()} className={chipButton}>
          {live.restarting ? "Restarting…" : "Restart speech server"}
        </button>,
      );
    else
      chips.push(
        <button key="providers" type="button" data-testid="notice-providers" onClick={() => leave("providers")} className={chipButton}>
          Open Providers
        </button>,
      );
  }
  if (live.micNotice)
    chips.push(
      <span key="mic" data-testid="mic-silent" aria-label={live.micNotice.long} className="mic-silent-chip rounded-full bg-[#f59e0b]/15 px-2 py-0.5 text-[12px] font-medium">
        {live.micNotice.short}
      </span>,
    );
  if (counters.waiting > 0)
    chips.push(
      <span key="wait" data-testid="auto-waiting" className="rounded-full bg-frame px-2 py-0.5 text-[12px] font-medium text-muted">
        {counters.waiting} waiting
      </span>,
    );
  if (counters.skipped.length > 0)
    chips.push(
      <button
        key="skip"
        type="button"
        data-testid="auto-skipped"
        aria-label={`Not answered automatically: ${counters.skipped.length} skipped. Activate to answer the oldest.`}
        onClick={() => {
          const hook = liveController.autoAnswerHook;
          if (hook?.answerSkipped) hook.answerSkipped(live.autoAnswer);
          else if (counters.skipped[0] !== undefined) void askFlow.answerQuestion(counters.skipped[0]);
        }}
        className="rounded-full bg-danger/10 px-2 py-0.5 text-[12px] font-medium text-danger"
      >
        {counters.skipped.length} skipped · answer
      </button>,
    );

  const row = "flex items-center gap-1.5 rounded-2xl border border-line bg-frame p-1";
  const showPanel = live.answers.length > 0 || ask.askError !== "";
  // "Collapse answers" folds the panel into one row until the user opens it again or a new
  // answer (or error) arrives.
  const lastAnswer = live.answers[live.answers.length - 1];
  const answersKey = `${live.answers.length}:${lastAnswer?.id ?? ""}:${ask.askError}`;
  const answersHidden = hiddenAt === answersKey;
  // What the window leaves for the panel below (or above) the bar's rows.
  const z = zoomOf(setting<number>("zoom", 1));
  const panelRoom = Math.floor((winH - 24) / z) - Math.max(rowsHeight ?? 0, ask.chatOpen ? 134 : 90);
  return (
    <ShortcutsContext.Provider value={shortcutsOn}>
      <div
        ref={barRef}
        data-testid="live-bar"
        data-view-heading=""
        role="group"
        aria-label="Live session"
        className={cx("flex gap-0.5 outline-none", reverse ? "flex-col-reverse" : "flex-col")}
        style={{ width: LIVE_BAR_WIDTH }}
      >
        <div data-testid="toolbar-row1" className={cx(row, "touch-none select-none")} onPointerDown={(e) => e.target === e.currentTarget && shell.dragSurface(e)}>
          <SourceToggle
            icon={<Monitor size={16} />}
            label="System audio"
            testid="source-system"
            on={systemOn}
            onToggle={() => liveController.mute("system", systemOn)}
            open={picker === "system"}
            onOpenMenu={() => openPicker("system")}
            menu={sourceMenu("system")}
          />
          {live.micUsed && (
            <SourceToggle
              icon={<Mic size={16} />}
              label="Microphone"
              testid="source-mic"
              on={micOn}
              onToggle={() => liveController.mute("mic", micOn)}
              open={picker === "mic"}
              onOpenMenu={() => openPicker("mic")}
              menu={sourceMenu("mic")}
            />
          )}
          <ActionButton label="Answer" testid="act-answer" onClick={() => void askFlow.answer()}>
            <KeyCap>Ctrl {RET}</KeyCap>
          </ActionButton>
          <ActionButton label="Screenshot" testid="act-screenshot" onClick={() => void askFlow.screenshot()}>
            <KeyCap>
              Ctrl {SHIFT} {RET}
            </KeyCap>
          </ActionButton>
          <ActionButton label="Chat" dashed testid="act-chat" onClick={() => askFlow.toggleChat()}>
            <KeyCap>Ctrl {SHIFT} {SPACE}</KeyCap>
          </ActionButton>
          <span className="flex-1" onPointerDown={shell.dragSurface} />
          <Tooltip label="Hold and drag to move" below={shell.tooltipsBelow} testid="tip-live-move">
            <IconButton data-testid="live-move" aria-label="Move" className="touch-none" onPointerDown={shell.startMove}>
              <Move size={16} />
            </IconButton>
          </Tooltip>
          <Tooltip label="Hide" below={shell.tooltipsBelow} testid="tip-live-collapse">
            <IconButton data-testid="live-collapse" aria-label="Collapse" onClick={() => shell.setCollapsed(true)}>
              <Minimize2 size={16} />
            </IconButton>
          </Tooltip>
          <span data-testid="timer" className="flex h-8 items-center px-2 text-[14px] font-medium tabular-nums">
            {format_timer((now - live.clockStart) / 1000)}
          </span>
          <span data-menu-keep="" className="relative">
            <Tooltip label="More" below={shell.tooltipsBelow} testid="tip-live-more" off={moreOpen}>
              <IconButton data-testid="live-more" aria-label="More" aria-expanded={moreOpen} active={moreOpen} onClick={() => setMoreOpen((o) => !o)}>
                <EllipsisVertical size={16} />
              </IconButton>
            </Tooltip>
            {moreOpen && (
              <MoreMenu
                theme={setting<Theme>("theme", "light")}
                setTheme={setter("theme")}
                zoom={setting<number>("zoom", 1)}
                setZoom={setter("zoom")}
                privateMode={setting<boolean>("privateMode", true)}
                setPrivate={setter("privateMode")}
                nextScreen={() => void appCommands.nextMonitor()}
                up={reverse}
                meeting={shell.meetingSwitch}
                live={{
                  opacity: setting<number>("opacity", 1),
                  setOpacity: setter("opacity"),
                  fontScale,
                  setFontScale: setter("fontScale"),
                  language: shell.currentSession?.language || "English",
                  autoAnswer: live.autoAnswer,
                  setAutoAnswer: (on) => liveController.setAutoAnswer(on),
                  editPrefs: () => {
                    setMoreOpen(false);
                    setPrefsOpen(true);
                  },
                  providers: () => leave("providers"),
                }}
              />
            )}
          </span>
          <button type="button" data-testid="end" disabled={ending} onClick={() => {
              setMoreOpen(false);
              setPicker("none");
              setLeaveOpen(true);
            }} className="h-8 rounded-[10px] bg-danger px-3 text-[14px] font-semibold text-white hover:bg-red-700 disabled:opacity-60">
            End
          </button>
        </div>
        {ask.chatOpen && (
          <div className={row}>
            <input
              ref={chatInput}
              data-testid="chat-input"
              placeholder="Enter a message…"
              value={chatText}
              onChange={(e) => setChatText(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && send()}
              className="chat-field h-8 flex-1 rounded-[10px] bg-black/30 px-3 text-[14px] outline-none"
            />
            {attachment && (
              <span data-testid="attachment" aria-label="Screenshot attached" className="relative flex h-8 items-center rounded-[10px] border border-line bg-surface p-0.5">
                {presentation ? (
                  <span data-testid="attachment-chip" className="px-2 text-[12px] text-muted">
                    Screenshot
                  </span>
                ) : (
                  <img src={attachment.thumbnail} alt="Attached screenshot" className="h-6 rounded-md" />
                )}
                <button type="button" data-testid="detach" aria-label="Remove screenshot" onClick={() => askFlow.detach()} className="absolute -top-1.5 -right-1.5 flex size-4 items-center justify-center rounded-full bg-ink text-surface">
                  <X size={12} />
                </button>
              </span>
            )}
            <button type="button" data-testid="attach" onClick={() => void askFlow.attach()} className="flex h-8 items-center gap-1 px-2 text-[14px]">
              <ScanLine size={16} className="text-icon" />
              <KeyCap>Ctrl Alt {RET}</KeyCap>
            </button>
            <button type="button" data-testid="chat-send" disabled={!chatText.trim() && !attachment} onClick={send} className="flex h-8 items-center px-2.5 text-[14px] font-medium disabled:text-muted">
              Send {RET}
            </button>
            <IconButton data-testid="chat-close" aria-label="Close chat" onClick={() => askFlow.toggleChat()}>
              <X size={16} />
            </IconButton>
          </div>
        )}
        <div className={row}>
          <Meter label="System audio level" level={live.levels.system} testid="meter-" />
          {live.micUsed && <Meter label="Microphone level" level={live.levels.mic} testid="mic-meter-" amber={Boolean(live.micNotice)} />}
          {/* A notice is read whole: it wraps onto more lines, where a caption is cut to one. */}
          <div
            data-testid="transcript"
            className={cx("flex min-w-0 flex-1 items-center gap-1 rounded-[10px] border border-line px-3", notice ? "min-h-8 py-0.5" : "h-8 overflow-hidden whitespace-nowrap")}
            style={{ fontSize: 14 * fontScale }}
          >
            <span
              data-testid="transcript-text"
              role={notice ? "status" : undefined}
              className={cx("rounded-lg px-2 py-1", notice ? "min-w-0 [overflow-wrap:anywhere]" : "truncate", notice && (endingText && !live.deviceError ? "text-ink" : "text-danger"))}
            >
              {notice || live.caption || "Listening…"}
            </span>
            {chips.length > 0 && <span className="ml-auto flex shrink-0 items-center gap-1">{chips}</span>}
          </div>
          <span className="h-6 w-px bg-line" />
          <button type="button" data-testid="clear" onClick={() => void liveController.clearTranscript()} className="flex h-8 items-center gap-1.5 px-2.5 text-[14px] font-medium">
            Clear
            <KeyCap>
              Ctrl {SHIFT} <Delete size={14} />
            </KeyCap>
          </button>
          <IconButton data-testid="expand" aria-label="Expand" aria-pressed={expanded} onClick={() => setExpanded((x) => !x)}>
            <Maximize2 size={16} />
          </IconButton>
        </div>
        {showPanel && answersHidden && (
          <button type="button" data-testid="ai-show" onClick={() => setHiddenAt(null)} className={cx(row, "h-9 justify-center px-3 text-[13px] font-medium text-muted hover:text-ink")}>
            <Maximize2 size={14} /> Show answers
          </button>
        )}
        {showPanel && !answersHidden && (
          <AnswerPanel
            messages={live.answers}
            error={ask.askError}
            picked={ask.picked}
            onPick={(i) => askFlow.pick(i)}
            onClear={clearAnswers}
            readingOf={readingOf}
            onCollapse={() => setHiddenAt(answersKey)}
            onProviders={() => leave("providers")}
            maxHeight={panelRoom}
          />
        )}
      </div>
      {prefsOpen && shell.currentSession && (
        <AnswerPreferencesDialog
          value={shell.currentSession.answerPrefs}
          onSave={(p) => {
            const id = shell.currentSession?.id ?? "";
            shell.sync.setSessions((list) => set_answer_prefs(list, id, p));
            setPrefsOpen(false);
          }}
          onClose={() => setPrefsOpen(false)}
        />
      )}
      {leaveOpen && <LeaveOrEndDialog onLeave={() => leave()} onEnd={end} onClose={() => setLeaveOpen(false)} />}
    </ShortcutsContext.Provider>
  );
}

function StartSlot({ shell }: { shell: ShellApi }) {
  useShellBinding(shell);
  return <StartSessionScreen onBack={() => shell.setScreen("list")} onStart={() => shell.setScreen("connect")} />;
}

function ConnectSlot({ shell }: { shell: ShellApi }) {
  useShellBinding(shell);
  const live = useLive();
  const [useMic, setUseMic] = shell.settings.useMic ?? [true, () => {}];
  return (
    <ConnectScreen
      onBack={() => shell.setScreen("start")}
      onConnect={() => {
        void liveController.connect(shell.currentSession).then((ok) => {
          if (ok) {
            askFlow.sessionEnded();
            shell.setScreen("live");
          }
        });
      }}
      busy={live.connecting}
      error={live.connectError}
      servers={shell.serversStatus as Servers}
      onRetryServers={() => void serverCommands.ensure()}
      useMic={useMic !== false}
      onUseMic={(on) => {
        (setUseMic as (v: boolean) => void)(on);
        liveController.setUseMic(on);
      }}
    />
  );
}

/** Plugs the start, connect and live screens into the shell. */
export function register_live_screens(): void {
  register_screen("start", (shell) => <StartSlot shell={shell} />);
  register_screen("connect", (shell) => <ConnectSlot shell={shell} />);
  register_screen("live", (shell) => <LiveScreen shell={shell} />);
}
