// "Your data": what Velquin keeps on this computer, export and import of sessions, and the four
// separate deletions, each confirmed by typing DELETE.
import { useFocusBackAfterBusy } from "../components/viewFocus";
import { key_store_name } from "../keyStore";
import { useEffect, useRef, useState } from "react";
import { error_text, storeCommands } from "../bridge";
import { ModalFrame, cx } from "../components/ui";
import { LEGACY_KEY } from "../storeSync";
import { parse_session_list } from "../sessions";

export interface Inventory {
  sessions: number;
  entries: number;
  backups: number;
  sessionsBytes: number;
  sessionsDir: string | null;
  profiles: number;
  settingsPath: string | null;
  settingsPresent: boolean;
  diagnosticsPresent: boolean;
  diagnosticsBytes: number;
  /** The keys Velquin saved: each by its profile's id, and its name where the profile still exists. */
  keys: { profileId: string; name?: string }[];
  modelsPresent: boolean;
  modelsDir: string | null;
  modelsBytes: number;
  modelsFolders: string[];
  /** Every other file in the runtimes folder, which a delete leaves in place (the first 100 named). */
  modelsOtherFiles?: number;
  modelsOtherBytes?: number;
  modelsOther?: { path: string; bytes: number; link?: boolean }[];
}

export const DATA_KINDS = ["sessions", "settings", "keys", "models"] as const;
export type DataKind = (typeof DATA_KINDS)[number];

export const DATA_ACTION_LABELS: Record<string, string> = {
  sessions: "Sessions and transcripts",
  settings: "Provider settings",
  credentials: "Saved API keys",
  runtimes: "Downloaded models and runtimes",
};
const lower_first = (s: string) => s.charAt(0).toLowerCase() + s.slice(1);
const ROW_ACTION: Record<DataKind, string> = { sessions: "sessions", settings: "settings", keys: "credentials", models: "runtimes" };

export interface ImportReport {
  imported: number;
  entries: number;
  identicalSkipped: number;
  importedAsCopies: number;
  skipped: { reason: string }[];
  /** Every skipped element; "skipped" lists only the first of a long run. */
  skippedTotal?: number;
}

export interface DeleteReport {
  action: string;
  deleted: unknown[];
  /** What stayed, each with its reason. */
  kept?: unknown[];
  errors: string[];
}

const plural = (n: number) => (n === 1 ? "" : "s");

export function format_bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1_073_741_824) return `${(n / 1_048_576).toFixed(1)} MB`;
  return `${(n / 1_073_741_824).toFixed(2)} GB`;
}

export function kind_present(kind: DataKind, inv: Inventory | null, legacyCopy: boolean): boolean {
  if (!inv) return false;
  switch (kind) {
    case "sessions":
      return inv.sessions > 0 || inv.backups > 0 || legacyCopy;
    case "settings":
      return inv.settingsPresent || inv.diagnosticsPresent;
    case "keys":
      return Array.isArray(inv.keys) && inv.keys.length > 0;
    case "models":
      return inv.modelsPresent;
  }
}

export function data_kind_summary(kind: DataKind, inv: Inventory | null): string {
  if (!inv) return "";
  switch (kind) {
    case "sessions":
      // The size is the session file's: it follows the sessions, never the backups' count ("0 automatic backups (4.0 KB)").
      return `${inv.sessions} saved session${plural(inv.sessions)} with ${inv.entries} transcript and answer lines (${format_bytes(inv.sessionsBytes)}), and ${inv.backups} automatic backup${plural(inv.backups)}, in ${inv.sessionsDir || "the data folder"}. Also removes the old browser-storage copy, if any.`;
    case "settings": {
      const diagnostics = inv.diagnosticsPresent
        ? ` (${format_bytes(inv.diagnosticsBytes)}; technical events about the audio pipeline, with no audio and no transcript text; kept until you delete it)`
        : " (none yet)";
      return `Your provider settings: ${inv.profiles} profile${plural(inv.profiles)} in ${inv.settingsPath || "the settings file"}, the local diagnostics log beside it${diagnostics}, and the results of provider tests. Saved API keys are a separate choice and are not removed by this.`;
    }
    case "keys":
      return inv.keys.length > 0
        ? `API keys saved by Velquin in ${key_store_name()}, for: ${inv.keys.map((k) => k.name || k.profileId).join(", ")}. Keys saved by other programs are never touched.`
        : "No API keys are saved by Velquin.";
    case "models": {
      const others = other_model_files(inv);
      if (inv.modelsPresent) {
        const left = others ? ` Left in place: ${others}.` : "";
        return `Runtimes and models Velquin downloaded (${inv.modelsFolders.join(", ")}; ${format_bytes(inv.modelsBytes)}) in ${inv.modelsDir}.${left} Ollama, LM Studio and any llama.cpp or whisper.cpp you installed yourself are never touched.`;
      }
      // Files on disk are never called absent: they are named, with why they stay.
      if (others) return `Velquin has no downloaded models or runtimes to delete in ${inv.modelsDir}. It holds ${others}, which stay. (Ollama, LM Studio and software you installed yourself are never touched.)`;
      return "Velquin has not downloaded any models or runtimes. (Ollama, LM Studio and software you installed yourself are never touched.)";
    }
  }
}

/** How many files shown by name in the summary of the other files in the runtimes folder. */
const OTHERS_NAMED = 10;

/** The other files in the runtimes folder, counted and named: "" when there are none. */
function other_model_files(inv: Inventory): string {
  const n = typeof inv.modelsOtherFiles === "number" ? inv.modelsOtherFiles : 0;
  if (n <= 0) return "";
  const listed = Array.isArray(inv.modelsOther) ? inv.modelsOther.slice(0, OTHERS_NAMED) : [];
  const names = listed.map((o) => (o.link ? `${o.path} (a link)` : `${o.path} (${format_bytes(o.bytes)})`));
  if (n > listed.length) names.push(`${n - listed.length} more`);
  return `${n} other file${plural(n)} (${format_bytes(inv.modelsOtherBytes ?? 0)}) that Velquin did not download or that changed since: ${names.join(", ")}`;
}

/**
 * An import's failure in the user's words: a file that is not JSON at all is no Velquin export,
 * and the place where it broke is said without the JSON reader's own jargon.
 */
export function import_error_text(text: string): string {
  const at = /parse error at line (\d+), column (\d+)/.exec(text);
  if (at) return `This file is not a Velquin export: it is not readable as JSON (it breaks at line ${at[1]}, column ${at[2]}). Choose a file that Velquin exported.`;
  return text;
}

export function import_report_lines(r: ImportReport): string[] {
  const lines = [`Imported ${r.imported} session${plural(r.imported)} (${r.entries} lines).`];
  if (r.identicalSkipped) lines.push(`${r.identicalSkipped} were already here and identical, so they were skipped.`);
  if (r.importedAsCopies)
    lines.push(`${r.importedAsCopies} had the same id as an existing session but different content; they were added as copies marked "(imported)". Nothing was overwritten.`);
  const skipped = Array.isArray(r.skipped) ? r.skipped : [];
  if (skipped.length > 0) {
    const k = typeof r.skippedTotal === "number" ? r.skippedTotal : skipped.length;
    const reasons = skipped
      .slice(0, 3)
      .map((s) => s.reason)
      .join("; ");
    lines.push(`${k} item${plural(k)} in the file could not be read and ${k === 1 ? "was" : "were"} skipped: ${reasons}`);
  }
  return lines;
}

/**
 * A deletion's result: per report a line with its counts, then every item deleted, every item that
 * stayed and every problem, each with the reason the native side gives.
 */
export function delete_report_lines(reports: DeleteReport[]): string[] {
  const items = (v: unknown) => (Array.isArray(v) ? v.map((x) => String(x)) : []);
  return reports.flatMap((r) => {
    const label = DATA_ACTION_LABELS[r.action] ?? r.action;
    const deleted = items(r.deleted);
    const kept = items(r.kept);
    const errors = items(r.errors);
    let head = `${label}: ${deleted.length} item${plural(deleted.length)} deleted`;
    if (kept.length > 0) head += `, ${kept.length} kept`;
    if (errors.length > 0) head += `, ${errors.length} problem${plural(errors.length)}`;
    return [head, ...deleted.map((d) => `Deleted: ${d}`), ...kept.map((k) => `Kept: ${k}`), ...errors.map((e) => `Not deleted: ${e}`)];
  });
}

/** The old web-storage copy of the sessions, as text (null when absent or unreadable storage). */
export function read_legacy_copy(storage: Storage | undefined = globalThis.localStorage): string | null {
  try {
    return storage?.getItem(LEGACY_KEY) ?? null;
  } catch {
    return null;
  }
}

export function remove_legacy_copy(storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.removeItem(LEGACY_KEY);
  } catch {
    // Storage that cannot be written keeps the copy; the next look shows it again.
  }
}

export function legacy_ids(text: string | null): string[] | null {
  if (text === null || !text.trim()) return null;
  return parse_session_list(text).map((s) => s.id);
}

/** Whether the old copy exists and may be removed (only once the database holds all of it). */
export function legacy_copy_status(legacyIds: string[] | null, databaseIds: readonly string[], storeReady: boolean): { present: boolean; canRemove: boolean; reason: string } {
  if (legacyIds === null) return { present: false, canRemove: false, reason: "" };
  if (!storeReady) return { present: true, canRemove: false, reason: "The session database is not in use, so the old copy is the only copy and is kept." };
  const have = new Set(databaseIds);
  const k = legacyIds.filter((id) => !have.has(id)).length;
  if (k > 0) return { present: true, canRemove: false, reason: `${k} session${plural(k)} in the old copy ${k === 1 ? "is" : "are"} not in the database, so it is kept.` };
  return { present: true, canRemove: true, reason: "" };
}

export interface DataCommands {
  inventory(): Promise<unknown>;
  exportSessions(ids: string[] | null): Promise<unknown>;
  importPick(): Promise<unknown>;
  importFile(path: string): Promise<unknown>;
  deleteData(kinds: string[], confirm: string): Promise<unknown>;
}

/**
 * The data commands with the page's unsaved changes saved first: a session ended a moment ago is
 * still waiting for its save, and the counts, "Delete everything" and the export must include it.
 */
export function after_pending_saves(commands: DataCommands, flush: () => Promise<void>): DataCommands {
  return {
    ...commands,
    inventory: async () => {
      await flush();
      return commands.inventory();
    },
    exportSessions: async (ids) => {
      await flush();
      return commands.exportSessions(ids);
    },
  };
}

const BUTTON = "h-9 shrink-0 rounded-lg border border-line bg-surface px-3 text-[14px] font-medium hover:bg-frame disabled:opacity-50";

export function YourDataDialog({ onClose, onSessionsDeleted, onImported, commands = storeCommands, returnFocus }: {
  onClose: () => void;
  onSessionsDeleted: () => void;
  onImported: () => Promise<void>;
  commands?: DataCommands;
  /** Where focus goes on closing when the control that opened the dialog is gone (a menu item). */
  returnFocus?: () => HTMLElement | null;
}) {
  const [inventory, setInventory] = useState<Inventory | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useFocusBackAfterBusy(busy);
  const [info, setInfo] = useState<string[]>([]);
  const [waiting, setWaiting] = useState<DataKind[] | null>(null);
  const [typed, setTyped] = useState("");
  const [legacyCopy, setLegacyCopy] = useState(() => Boolean(read_legacy_copy()?.trim()));
  // The "Delete…" button that opened the confirmation, which gets the focus back when it closes.
  const [confirmOpener, setConfirmOpener] = useState<string | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const loadInventory = async () => {
    try {
      const inv = (await commands.inventory()) as Inventory;
      if (mounted.current) setInventory(inv);
    } catch (e) {
      if (mounted.current) setError(error_text(e));
    }
  };
  useEffect(() => {
    void loadInventory();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Each result replaces the last: a failure clears the lines of an earlier success.
  const run = async (body: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await body();
    } catch (e) {
      if (mounted.current) {
        setInfo([]);
        setError(error_text(e));
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const exportAll = () =>
    run(async () => {
      // The count comes from the store as it is now, not from when the dialog opened.
      let count = inventory?.sessions ?? 0;
      try {
        const fresh = (await commands.inventory()) as Inventory;
        count = fresh.sessions;
        if (mounted.current) setInventory(fresh);
      } catch {
        // The last inventory's count stands.
      }
      const path = (await commands.exportSessions(null)) as string;
      if (mounted.current) setInfo([`Exported ${count} sessions to ${path}`]);
    });

  const importFile = () =>
    run(async () => {
      const path = await commands.importPick();
      if (typeof path !== "string" || !path) return;
      let report: ImportReport;
      try {
        report = (await commands.importFile(path)) as ImportReport;
      } catch (e) {
        throw import_error_text(error_text(e));
      }
      if (mounted.current) setInfo(import_report_lines(report));
      // The list follows the import even when the dialog was closed meanwhile.
      await onImported();
      if (mounted.current) await loadInventory();
    });

  const confirmDelete = () => {
    const kinds = waiting ?? [];
    void run(async () => {
      const reports = (await commands.deleteData(kinds, typed)) as DeleteReport[];
      if (kinds.includes("sessions")) {
        remove_legacy_copy();
        onSessionsDeleted();
        if (mounted.current) setLegacyCopy(false);
      }
      if (!mounted.current) return;
      setInfo(delete_report_lines(Array.isArray(reports) ? reports : []));
      setWaiting(null);
      setTyped("");
      await loadInventory();
    });
  };

  const present = (k: DataKind) => kind_present(k, inventory, legacyCopy);
  const anyPresent = DATA_KINDS.some(present);

  const askConfirm = (kinds: DataKind[], opener: string) => {
    setWaiting(kinds);
    setTyped("");
    setConfirmOpener(opener);
  };
  const cancelConfirm = () => {
    setWaiting(null);
    setTyped("");
  };
  // Once the confirmation has made way for the sections again, focus returns to its button.
  useEffect(() => {
    if (waiting || !confirmOpener) return;
    const button = box.current?.querySelector<HTMLElement>(`[data-testid="${confirmOpener}"]`);
    setConfirmOpener(null);
    (button && !button.matches(":disabled") ? button : box.current?.closest<HTMLElement>('[role="dialog"]'))?.focus({ preventScroll: true });
  }, [waiting, confirmOpener]);

  return (
    // Escape in the confirmation steps back to the dialog; elsewhere it closes the dialog.
    <ModalFrame label="Your data" onClose={onClose} onEscape={waiting ? cancelConfirm : undefined} returnFocus={returnFocus} className="w-[640px] max-w-[96vw]">
      {/* The heading stays while the rest scrolls, so the close button never sits over the content. */}
      <div ref={box} className="flex max-h-[80vh] flex-col text-[14px]">
        <h2 className="shrink-0 px-6 pt-6 pr-14 pb-2 text-[18px] font-semibold">Your data</h2>
        <div data-testid="data-dialog" className="flex min-h-0 flex-col gap-4 overflow-y-auto px-6 pb-6">
          <div>
            <p className="text-muted">
              Everything below is stored only on this computer. Velquin has no account and no server of its own. It connects to the internet only for things you choose: a cloud provider
              for a task, downloading a local model or runtime, or checking for updates when you press the button in Settings. Deleting is permanent and each kind of data is separate.
            </p>
          </div>
          {error && (
            <div data-testid="data-error" role="alert" className="rounded-lg border border-danger/40 bg-danger/10 p-3 break-words text-danger select-text">
              {error}
            </div>
          )}
          {info.length > 0 && (
            <div data-testid="data-info" role="status" className="flex flex-col gap-1 rounded-lg border border-line bg-frame p-3 break-words select-text">
              {info.map((line, i) => (
                <p key={i}>{line}</p>
              ))}
            </div>
          )}
          {waiting ? (
            <section data-testid="data-confirm" className="flex flex-col gap-3 rounded-xl border border-danger p-4">
              <h3 className="font-semibold">This permanently deletes:</h3>
              <ul className="flex list-disc flex-col gap-1 pl-5 break-words">
                {waiting.map((k) => (
                  <li key={k}>{data_kind_summary(k, inventory)}</li>
                ))}
              </ul>
              <p>
                It cannot be undone. Everything not listed above is kept. Type <b>DELETE</b> to confirm.
              </p>
              <input
                data-testid="data-confirm-input"
                autoFocus
                placeholder="DELETE"
                value={typed}
                onChange={(e) => setTyped(e.target.value)}
                className="h-9 rounded-lg border border-line bg-surface px-3"
              />
              <div className="flex flex-wrap justify-end gap-2">
                <button type="button" data-testid="data-confirm-cancel" onClick={cancelConfirm} className={BUTTON}>
                  Cancel
                </button>
                <button
                  type="button"
                  data-testid="data-confirm-delete"
                  disabled={busy || typed !== "DELETE"}
                  onClick={confirmDelete}
                  className="h-9 rounded-lg bg-danger px-3 font-semibold text-white disabled:opacity-50"
                >
                  Delete permanently
                </button>
              </div>
            </section>
          ) : (
            <>
              <section className="flex flex-col gap-2 rounded-xl border border-line p-4">
                <h3 className="font-semibold">Back up or move your sessions</h3>
                <p className="text-muted">
                  Export writes a JSON file to your Downloads folder with every session, transcript line and answer. Import reads such a file; nothing already here is overwritten.
                </p>
                <div className="flex flex-wrap gap-2">
                  <button type="button" data-testid="data-export" disabled={busy || !inventory} onClick={() => void exportAll()} className={BUTTON}>
                    Export all sessions
                  </button>
                  <button type="button" data-testid="data-import" disabled={busy} onClick={() => void importFile()} className={BUTTON}>
                    Import sessions{"\u2026"}
                  </button>
                </div>
              </section>
              <section className="flex flex-col gap-3 rounded-xl border border-line p-4">
                <h3 className="font-semibold">Delete data</h3>
                {DATA_KINDS.map((k) => (
                  <div key={k} className="flex items-start gap-3">
                    <div className="min-w-0 flex-1">
                      <p className="font-medium">{DATA_ACTION_LABELS[ROW_ACTION[k]]}</p>
                      <p data-testid={`data-summary-${k}`} className="text-[13px] break-words text-muted">
                        {data_kind_summary(k, inventory)}
                      </p>
                    </div>
                    <button
                      type="button"
                      data-testid={`data-delete-${k}`}
                      disabled={busy || !present(k)}
                      onClick={() => askConfirm([k], `data-delete-${k}`)}
                      aria-label={`Delete ${lower_first(DATA_ACTION_LABELS[ROW_ACTION[k]])}\u2026`}
                      className={cx(BUTTON, "text-danger")}
                    >
                      Delete{"\u2026"}
                    </button>
                  </div>
                ))}
                {legacyCopy && !present("sessions") && <p className="text-[13px] text-muted">An old copy of your sessions is still in this app's browser storage.</p>}
                <div className="flex justify-end">
                  <button
                    type="button"
                    data-testid="data-delete-all"
                    disabled={busy || !anyPresent}
                    onClick={() => askConfirm(DATA_KINDS.filter(present), "data-delete-all")}
                    className="h-9 rounded-lg bg-danger px-3 font-semibold text-white disabled:opacity-50"
                  >
                    Delete everything{"\u2026"}
                  </button>
                </div>
              </section>
              {legacyCopy && present("sessions") && (
                <p className="text-[13px] text-muted">Your sessions were copied to the new database. An old copy is kept in this app's browser storage until you delete your sessions here.</p>
              )}
            </>
          )}
          <p className="text-[13px] text-muted">The uninstaller asks about the same kinds of data separately and keeps everything by default.</p>
        </div>
      </div>
    </ModalFrame>
  );
}
