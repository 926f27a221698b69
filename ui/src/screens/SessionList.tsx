// The home screen: every session as a card, with search, sort, and the way to create one.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  ArrowUpDown,
  ArrowUpRight,
  AudioLines,
  Bot,
  Briefcase,
  Check,
  EllipsisVertical,
  MessagesSquare,
  PhoneCall,
  Plus,
  Search,
  Trash2,
  Undo2,
} from "lucide-react";
import { IconButton, MenuFrame, cx } from "../components/ui";
import type { Session, SessionType } from "../sessions";
import {
  SORT_LABELS,
  card_detail,
  format_card_date,
  resume_offered,
  sort_sessions,
  status_label,
  view_transcript_offered,
  type SortKey,
} from "../sessionList";

export const SESSION_TYPE_LABELS: Record<SessionType, [string, ReactNode]> = {
  interview: ["Interview", <Briefcase size={14} />],
  regular: ["Regular", <PhoneCall size={14} />],
  mock: ["Mock", <Bot size={14} />],
};

export interface SessionListProps {
  sessions: Session[];
  search: string;
  setSearch: (s: string) => void;
  sort: SortKey;
  setSort: (k: SortKey) => void;
  sortOpen: boolean;
  toggleSort: () => void;
  banner: ReactNode;
  onCreate: () => void;
  onOpen: (id: string) => void;
  onViewTranscript: (id: string) => void;
  onResume: (id: string) => void;
  onDelete: (id: string) => void;
  onOpenSettings: () => void;
}

export function SessionListScreen(p: SessionListProps) {
  const shown = useMemo(() => sort_sessions(p.sessions, p.search, p.sort), [p.sessions, p.search, p.sort]);
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2 rounded-[10px] bg-surface p-3">
      {p.banner}
      <div className="flex items-center gap-2">
        <label className="flex h-9 flex-1 items-center gap-2 rounded-lg border border-line bg-surface px-2">
          <Search size={14} className="text-faint" />
          <input
            data-testid="search"
            data-autofocus=""
            aria-label="Search sessions"
            value={p.search}
            onChange={(e) => p.setSearch(e.target.value)}
            placeholder="Search by title or description"
            className="h-full flex-1 bg-transparent text-[13px] outline-none placeholder:text-muted"
          />
        </label>
        <div data-menu-keep="" className="relative">
          <IconButton data-testid="sort" aria-label="Sort" aria-expanded={p.sortOpen} active={p.sortOpen} onClick={p.toggleSort}>
            <ArrowUpDown size={14} />
          </IconButton>
          {p.sortOpen && (
            <MenuFrame testid="sort-menu" className="top-full left-0 mt-1 w-[127px]">
              {SORT_LABELS.map(([key, label]) => (
                <button
                  key={key}
                  type="button"
                  data-testid={`sort-${key}`}
                  onClick={() => p.setSort(key)}
                  className="flex h-8 w-full items-center justify-between rounded-md px-2 text-left text-[13px] hover:bg-frame"
                >
                  {label}
                  {p.sort === key && <Check size={14} />}
                </button>
              ))}
            </MenuFrame>
          )}
        </div>
      </div>
      {shown.length === 0 ? (
        <div data-testid="sessions-empty" className="flex flex-1 flex-col items-center justify-center gap-2 text-center">
          <div className="relative flex h-[110px] w-[77px] items-center justify-center">
            <div className="dot-grid absolute inset-0" />
            <AudioLines size={28} className="relative text-icon" />
          </div>
          <div className="font-semibold">No sessions yet</div>
          <div className="text-muted">Create one to get ready for an interview or call.</div>
        </div>
      ) : (
        <ul data-testid="session-list" className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto pr-1">
          {shown.map((s) => (
            <SessionCard
              key={s.id}
              session={s}
              onOpen={p.onOpen}
              onViewTranscript={p.onViewTranscript}
              onResume={p.onResume}
              onDelete={p.onDelete}
            />
          ))}
        </ul>
      )}
      <div className="flex gap-2">
        <button
          type="button"
          data-testid="open-settings"
          onClick={p.onOpenSettings}
          className="flex h-10 w-[220px] items-center justify-center gap-1 rounded-lg border border-line bg-surface hover:bg-frame"
        >
          Open settings <ArrowUpRight size={14} />
        </button>
        <button
          type="button"
          data-testid="create-session"
          onClick={p.onCreate}
          className="flex h-10 flex-1 items-center justify-center gap-1 rounded-lg bg-primary font-semibold text-primary-fg hover:bg-primary-hover"
        >
          <Plus size={14} /> Create session
        </button>
      </div>
    </div>
  );
}

export function SessionCard({
  session: s,
  onOpen,
  onViewTranscript,
  onResume,
  onDelete,
}: {
  session: Session;
  onOpen: (id: string) => void;
  onViewTranscript: (id: string) => void;
  onResume: (id: string) => void;
  onDelete: (id: string) => void;
}) {
  const [menu, setMenu] = useState(false);
  const menuArea = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    const onDown = (e: PointerEvent) => {
      if (!menuArea.current?.contains(e.target as Node)) setMenu(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenu(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [menu]);
  const opens = s.status !== "ended";
  const [typeLabel, typeIcon] = SESSION_TYPE_LABELS[s.type] ?? SESSION_TYPE_LABELS.regular;
  const live = s.status === "live";
  const resume = resume_offered(s, Date.now());
  const view = view_transcript_offered(s);
  return (
    <li
      data-testid={`session-${s.id}`}
      data-state={s.status}
      onClick={() => opens && onOpen(s.id)}
      className={cx("relative shrink-0 rounded-xl border border-line bg-surface p-3", opens && "hover:bg-card")}
    >
      <div data-testid={`row-date-${s.id}`} className="text-[11px] tracking-wide text-muted uppercase">
        {format_card_date(s.createdAt)}
      </div>
      <div ref={menuArea} data-menu-keep="" className="absolute top-2 right-2" onClick={(e) => e.stopPropagation()}>
        <button
          type="button"
          data-testid={`row-menu-${s.id}`}
          aria-label="Session options"
          aria-expanded={menu}
          onClick={() => setMenu((m) => !m)}
          className="flex size-7 items-center justify-center rounded-md text-icon hover:bg-frame"
        >
          <EllipsisVertical size={14} />
        </button>
        {menu && (
          <MenuFrame className="top-full right-0 mt-1 w-[168px]">
            <button
              type="button"
              data-testid={`row-delete-${s.id}`}
              disabled={live}
              aria-description={live ? "End the session first" : undefined}
              onClick={() => {
                setMenu(false);
                onDelete(s.id);
              }}
              className="flex h-8 w-full items-center gap-2 rounded-md px-2 text-left text-[13px] hover:bg-frame disabled:opacity-50"
            >
              <Trash2 size={14} className="text-danger" /> Delete session
            </button>
          </MenuFrame>
        )}
      </div>
      {/* A title or description is the user's own text: isolated, so that a direction override in it
          cannot turn the text around it, and held inside the card however long its words. */}
      <div data-testid={`row-title-${s.id}`} className="mt-1 line-clamp-2 pr-8 font-semibold [overflow-wrap:anywhere]">
        <bdi>{s.title}</bdi>
      </div>
      {s.description && (
        <div className="line-clamp-2 text-[13px] text-muted [overflow-wrap:anywhere]">
          <bdi>{s.description}</bdi>
        </div>
      )}
      <div className="mt-2 flex gap-1">
        <span data-testid={`chip-type-${s.id}`} className="flex items-center gap-1 rounded-md bg-keycap px-2 py-0.5 text-xs">
          {typeIcon} {typeLabel}
        </span>
        {s.saveTranscript && (
          <span data-testid={`chip-transcript-${s.id}`} className="flex items-center gap-1 rounded-md bg-keycap px-2 py-0.5 text-xs">
            <MessagesSquare size={14} /> Transcript
          </span>
        )}
      </div>
      <div className="mt-2 flex items-end justify-between">
        <div>
          <div data-testid={`row-status-${s.id}`} className="flex items-center gap-1.5 text-[13px]">
            <span className={cx("size-2 rounded-full", live ? "animate-pulse bg-primary-text" : s.status === "ended" ? "bg-muted" : "bg-icon")} />
            {status_label(s)}
          </div>
          <div data-testid={`row-detail-${s.id}`} className="text-xs text-muted">
            {card_detail(s)}
          </div>
        </div>
        <div className="flex items-center gap-1" onClick={(e) => e.stopPropagation()}>
          {resume && (
            <IconButton data-testid={`resume-${s.id}`} aria-label="Resume session" aria-description="Available for 5 minutes after the session ends" onClick={() => onResume(s.id)}>
              <Undo2 size={14} />
            </IconButton>
          )}
          {view && (
            <button type="button" data-testid={`view-transcript-${s.id}`} onClick={() => onViewTranscript(s.id)} className="h-8 rounded-lg border border-line bg-surface px-3 text-[13px] hover:bg-frame">
              View transcript
            </button>
          )}
        </div>
      </div>
    </li>
  );
}
