// A saved session after the fact: its timeline of lines and answers in time order, its call
// details, and the download of the timeline as a text file.
import { useEffect, useMemo, useState } from "react";
import { Download, EllipsisVertical, Eraser, Flag, Info, MessagesSquare, Trash2, X } from "lucide-react";
import { IconButton, LogoMark, MenuFrame, cx } from "../components/ui";
import { answer_blocks, bold_spans, fence_left_open, split_answer_lead } from "../answer/answerText";
import { split_mark } from "../live/answerMarks";
import { Blocks } from "../live/LiveScreens";
import { format_card_date, format_duration, session_duration, status_label } from "../sessionList";
import type { Session, TimelineEntry } from "../sessions";
import { useDismiss } from "../components/dismiss";
import { useKeyboardView } from "../components/dialogFocus";
import { error_text } from "../bridge";

export const DETAIL_TABS = [
  { id: "transcript", label: "Transcript", icon: MessagesSquare },
  { id: "details", label: "Call details", icon: Info },
] as const;
export type DetailTab = (typeof DETAIL_TABS)[number]["id"];

// Flagging only marks the answer in the saved session: nothing is sent anywhere, so the button
// does not claim that a report went out.
export const FLAG_LABEL = "Flag this answer";
export const FLAGGED_LABEL = "Flagged on this computer";
export const FLAG_NOTE = "Marks this answer in the saved session. Nothing is sent anywhere.";

export const ANSWER_SOURCE_LABELS: Record<string, string> = { answer: "Answer", chat: "Chat", screenshot: "Screenshot" };

export function other_speaker_label(s: Pick<Session, "type">): string {
  return s.type === "interview" ? "Interviewer" : "Other speaker";
}

/** 09:41 AM, in local time. */
export function format_clock_time(ms: number): string {
  return new Date(ms).toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", hour12: true });
}

/** The timeline sorted by time; entries with the same time keep their order. */
export function sorted_entries(timeline: readonly TimelineEntry[] | undefined): TimelineEntry[] {
  return (timeline ?? []).slice().sort((a, b) => a.at - b.at);
}

export function call_details_rows(s: Session): [string, string][] {
  const type = s.type ? s.type.charAt(0).toUpperCase() + s.type.slice(1) : "";
  const status = status_label(s);
  const ran = session_duration(s);
  const duration = ran !== undefined ? format_duration(ran) : "-";
  return [
    ["Type", type],
    ["Created", format_card_date(s.createdAt)],
    ["Status", status],
    ["Duration", duration],
    ["Language", s.language],
    ["Model", s.model],
    ["Transcript saved", s.saveTranscript ? "Yes, on this computer" : "No"],
  ];
}

export function timeline_text(s: Session, exportTime: number): string {
  const when = new Date(exportTime).toLocaleString("en-US");
  const out = ["Velquin Timeline Export", `Exported: ${when}`, ""];
  const other = other_speaker_label(s);
  for (const e of sorted_entries(s.timeline)) {
    const speaker = e.kind === "callee" ? other : e.kind === "you" ? "You" : "AI";
    out.push(`[${format_clock_time(e.at)}] ${speaker}`);
    if (e.kind === "ai" && "question" in e) {
      out.push(`\u{1F4AC} **Question**: ${e.question ?? ""}`, "", "---", "", `\u2B50\uFE0F **Answer**: ${text_with_mark(e.answer ?? "")}`);
    } else {
      out.push(e.text ?? e.answer ?? "");
    }
    out.push("");
  }
  return out.join("\n");
}

/** A saved answer for the text file: a code block it left open is closed before its mark, so the mark reads as text. */
function text_with_mark(saved: string): string {
  const { text, mark } = split_mark(saved);
  if (mark === null || !fence_left_open(text)) return saved;
  return `${text}\n\`\`\`\n\n${mark}`;
}

// Characters no file name may hold, the control characters, and the invisible marks that change
// how a name reads (direction overrides and isolates, zero-width characters): a title cannot
// make a file manager show "txt.exe" for "exe.txt".
const UNSAFE_NAME = /[<>:"/\\|?*\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;

export function timeline_file_name(s: Pick<Session, "title">, exportTime: number): string {
  const title = (s.title ?? "").replace(UNSAFE_NAME, "").trim() || "session";
  const d = new Date(exportTime);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `velquin_${title}_${pad(d.getDate())}-${pad(d.getMonth() + 1)}-${d.getFullYear()}.txt`;
}

function Bubble({ entry, position, otherLabel }: { entry: TimelineEntry; position: number; otherLabel: string }) {
  const mine = entry.kind === "you";
  return (
    <div data-testid={`tl-${position}`} data-kind={entry.kind} className={cx("flex flex-col gap-1", mine ? "items-end" : "items-start")}>
      <div className={cx("max-w-[80%] rounded-2xl px-3 py-2 break-words whitespace-pre-wrap select-text", mine ? "bg-ink text-surface" : "bg-card")}>{entry.text ?? ""}</div>
      <div className="text-[12px] text-muted">
        {mine ? "You" : otherLabel} {"\u00b7"} {format_clock_time(entry.at)}
      </div>
    </div>
  );
}

function AnswerCard({ entry, position, onReport }: { entry: TimelineEntry; position: number; onReport: (id: string) => void }) {
  // How the answer ended is said after it, outside its blocks (a code block it left open included).
  const { text: body, mark } = split_mark(entry.answer ?? entry.text ?? "");
  let content;
  if (!("question" in entry)) {
    content = <Blocks blocks={answer_blocks(body)} />;
  } else {
    const { lead, rest } = split_answer_lead(body);
    content = (
      <>
        <p>
          {"\u{1F4AC}"} <b>Question</b>: <bdi>{entry.question}</bdi>
        </p>
        <hr className="my-2 border-line" />
        <p>
          {"\u2B50"} <b>Answer</b>:{" "}
          {bold_spans(lead).map((sp, i) => (sp.bold ? <b key={i}>{sp.text}</b> : <span key={i}>{sp.text}</span>))}
        </p>
        {rest.trim() !== "" && (
          <div className="mt-2">
            <Blocks blocks={answer_blocks(rest)} />
          </div>
        )}
      </>
    );
  }
  if (mark !== null)
    content = (
      <>
        {content}
        <p data-testid={`tl-mark-${position}`} className={cx("text-[13px] text-muted", body.trim() !== "" && "mt-2")}>
          {mark}
        </p>
      </>
    );
  const source = entry.source === undefined ? "Answer" : ANSWER_SOURCE_LABELS[entry.source] ?? "";
  return (
    <div data-testid={`tl-${position}`} data-kind="ai" className="flex flex-col gap-2 rounded-2xl border border-primary/60 bg-primary/10 p-3">
      <div data-testid={`tl-answer-${position}`} className="rounded-xl bg-surface p-3 break-words text-ink select-text">{content}</div>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex items-center gap-1 text-[12px] text-muted">
          <LogoMark size={18} /> {"\u00b7"} {source} {"\u00b7"} {format_clock_time(entry.at)}
        </div>
        <button
          type="button"
          data-testid={`tl-report-${position}`}
          disabled={entry.reported === true}
          onClick={() => onReport(entry.id)}
          title={FLAG_NOTE}
          className="flex h-7 items-center gap-1 rounded-lg px-2 text-[12px] text-muted hover:bg-frame disabled:opacity-70"
        >
          <Flag size={12} /> {entry.reported ? FLAGGED_LABEL : FLAG_LABEL}
        </button>
      </div>
    </div>
  );
}

export function TimelineEntryView({ entry, position, otherLabel, onReport }: { entry: TimelineEntry; position: number; otherLabel: string; onReport: (id: string) => void }) {
  if (entry.kind === "ai") return <AnswerCard entry={entry} position={position} onReport={onReport} />;
  return <Bubble entry={entry} position={position} otherLabel={otherLabel} />;
}

export interface SessionDetailProps {
  session: Session;
  onClose: () => void;
  onClear: () => void;
  onDelete: () => void;
  onReport: (entryId: string) => void;
  /** Saves the text file; resolves with its full path. */
  onDownload: () => Promise<string>;
  onDragStart: (e: React.PointerEvent) => void;
}

export function SessionDetailScreen({ session, onClose, onClear, onDelete, onReport, onDownload, onDragStart }: SessionDetailProps) {
  const [tab, setTab] = useState<DetailTab>("transcript");
  const [menuOpen, setMenuOpen] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const entries = useMemo(() => sorted_entries(session.timeline), [session.timeline]);
  const otherLabel = other_speaker_label(session);
  const label = DETAIL_TABS.find((t) => t.id === tab)!.label;
  const empty = entries.length === 0;

  // A press outside the menu or Escape closes it.
  useDismiss(menuOpen, "[data-menu-keep]", () => setMenuOpen(false));
  // Escape leaves the detail as its close button does, once nothing above it takes the key.
  useKeyboardView(onClose);

  const download = () => {
    onDownload().then(
      (path) => setResult({ ok: true, text: `Saved to ${path}` }),
      (e) => setResult({ ok: false, text: error_text(e) }),
    );
  };

  return (
    <div data-testid="session-detail" data-keyboard-view="" className="flex min-h-0 flex-1 overflow-hidden rounded-[10px] bg-surface">
      <aside className="flex w-[240px] max-w-[35%] shrink-0 flex-col gap-1 border-r border-line p-3">
        <h2 data-testid="detail-title" className="truncate text-[16px] font-semibold" title={session.title}>
          <bdi>{session.title}</bdi>
        </h2>
        <p className="mb-3 truncate text-[13px] text-muted">{session.description ? <bdi>{session.description}</bdi> : "\u00a0"}</p>
        {DETAIL_TABS.map((t) => {
          const Icon = t.icon;
          const on = t.id === tab;
          return (
            <button
              key={t.id}
              type="button"
              data-testid={`nav-${t.id}`}
              aria-current={on ? "page" : undefined}
              onClick={() => setTab(t.id)}
              className={cx("flex h-9 items-center gap-2 rounded-lg px-2 text-left text-[14px]", on ? "bg-frame font-medium" : "hover:bg-frame")}
            >
              <Icon size={16} className="shrink-0" /> <span className="truncate">{t.label}</span>
            </button>
          );
        })}
      </aside>
      <div className="flex min-w-0 flex-1 flex-col">
        <div data-testid="detail-bar" onPointerDown={onDragStart} className="@container relative flex min-h-14 shrink-0 touch-none items-center gap-2 border-b border-line px-3 py-2 select-none">
          <h3 className="min-w-0 flex-1 truncate text-[15px] font-semibold">{label}</h3>
          {tab === "transcript" && (
            <>
              <button type="button" data-testid="clear-transcript" aria-label="Clear transcript" disabled={empty} onClick={onClear} className="flex h-8 shrink-0 items-center gap-1.5 rounded-lg border border-line px-2.5 text-[13px] hover:bg-frame disabled:opacity-50">
                <Eraser size={14} className="shrink-0" /> <span className="@max-[28rem]:hidden">Clear transcript</span>
              </button>
              <button type="button" data-testid="download" aria-label="Download" disabled={empty} onClick={download} className="flex h-8 shrink-0 items-center gap-1.5 rounded-lg border border-line px-2.5 text-[13px] hover:bg-frame disabled:opacity-50">
                <Download size={14} className="shrink-0" /> <span className="@max-[28rem]:hidden">Download</span>
              </button>
            </>
          )}
          <div data-menu-keep="" className="relative">
            <IconButton data-testid="detail-menu" aria-label="More" aria-expanded={menuOpen} active={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
              <EllipsisVertical size={14} />
            </IconButton>
            {menuOpen && (
              <MenuFrame className="top-full right-0 mt-1 w-[190px]">
                <button
                  type="button"
                  data-testid="detail-delete"
                  disabled={session.status === "live"}
                  onClick={() => {
                    setMenuOpen(false);
                    onDelete();
                  }}
                  className="flex h-9 w-full items-center gap-2 rounded-lg px-2 text-[13px] hover:bg-frame disabled:opacity-50"
                >
                  <Trash2 size={14} className="text-danger" /> Delete session
                </button>
              </MenuFrame>
            )}
          </div>
          <IconButton data-testid="detail-close" aria-label="Close" onClick={onClose}>
            <X size={14} />
          </IconButton>
        </div>
        {result && (
          <p data-testid="download-result" title={result.text} className={cx("shrink-0 truncate px-3 pt-2 text-[13px] select-text", result.ok ? "text-ink" : "text-danger")}>
            {result.text}
          </p>
        )}
        <div className="min-h-0 flex-1 overflow-y-auto p-3">
          {tab === "transcript" ? (
            empty ? (
              <p data-testid="transcript-empty" className="p-6 text-center text-muted">
                {session.saveTranscript ? "Nothing has been transcribed in this session yet." : "This session was set not to save its transcript."}
              </p>
            ) : (
              <div className="flex flex-col gap-3">
                {entries.map((e, i) => (
                  <TimelineEntryView key={e.id} entry={e} position={i} otherLabel={otherLabel} onReport={onReport} />
                ))}
              </div>
            )
          ) : (
            <dl data-testid="call-details" className="grid grid-cols-[160px_1fr] gap-x-4 gap-y-3 text-[14px]">
              {call_details_rows(session).map(([k, v]) => (
                <div key={k} className="contents">
                  <dt className="text-muted">{k}</dt>
                  <dd className="min-w-0 font-medium break-words">{v}</dd>
                </div>
              ))}
            </dl>
          )}
        </div>
      </div>
    </div>
  );
}
