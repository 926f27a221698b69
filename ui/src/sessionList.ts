// Search, sort and the texts of a session card.
import { live_duration, type Session } from "./sessions";

export type SortKey = "status" | "newest" | "oldest" | "az" | "za";

export const SORT_LABELS: [SortKey, string][] = [
  ["status", "Status"],
  ["newest", "Newest"],
  ["oldest", "Oldest"],
  ["az", "Title A \u2013 Z"],
  ["za", "Title Z \u2013 A"],
];

export const SESSION_STATUS_ORDER: Record<string, number> = { live: 0, ready: 1, ended: 2 };

export function sort_sessions(list: readonly Session[], search: string, key: SortKey): Session[] {
  const q = search.trim().toLowerCase();
  const kept = q
    ? list.filter((s) => (s.title ?? "").toLowerCase().includes(q) || (s.description ?? "").toLowerCase().includes(q))
    : list.slice();
  const order = (s: Session) => SESSION_STATUS_ORDER[s.status] ?? 1;
  const cmp: Record<SortKey, (a: Session, b: Session) => number> = {
    status: (a, b) => order(a) - order(b) || b.createdAt - a.createdAt,
    newest: (a, b) => b.createdAt - a.createdAt,
    oldest: (a, b) => a.createdAt - b.createdAt,
    az: (a, b) => (a.title ?? "").localeCompare(b.title ?? ""),
    za: (a, b) => (b.title ?? "").localeCompare(a.title ?? ""),
  };
  return kept.sort(cmp[key] ?? cmp.status); // Array.prototype.sort is stable
}

export function format_duration(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  const pad = (n: number) => String(n).padStart(2, "0");
  if (hours > 0) return `${hours}h ${pad(minutes)}m ${pad(rest)}s`;
  if (minutes > 0) return `${minutes}m ${rest}s`;
  return `${rest}s`;
}

export function format_card_date(ms: number): string {
  return new Date(ms)
    .toLocaleDateString("en-US", { month: "short", day: "2-digit", year: "numeric" })
    .toUpperCase();
}

export const RESUME_WINDOW_MS = 300_000;

export function status_label(s: Session): string {
  return s.status === "live" ? "Live" : s.status === "ended" ? "Ended" : "Ready";
}

/** How long the session ran, over all its live spans, when that is known. */
export function session_duration(s: Session): number | undefined {
  return live_duration(s);
}

export function card_detail(s: Session): string {
  let detail = "";
  const ran = session_duration(s);
  if (s.status === "ready") detail = "Not started";
  else if (ran !== undefined) detail = format_duration(ran);
  else if (s.status === "live") detail = "In progress";
  return detail ? `${detail} \u00b7 Local session` : "Local session";
}

export function resume_offered(s: Session, now: number): boolean {
  return s.status === "ended" && s.endedAt !== undefined && now - s.endedAt < RESUME_WINDOW_MS;
}

export function view_transcript_offered(s: Session): boolean {
  return s.saveTranscript === true && s.status !== "ready";
}
