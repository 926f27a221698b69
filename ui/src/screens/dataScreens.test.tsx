import { describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import type { Session } from "../sessions";
import { session as make } from "../testing/fixtures";
import { call_details_rows, format_clock_time, other_speaker_label, SessionDetailScreen, timeline_file_name, timeline_text } from "./SessionDetail";
import {
  data_kind_summary,
  delete_report_lines,
  format_bytes,
  import_report_lines,
  kind_present,
  legacy_copy_status,
  legacy_ids,
  YourDataDialog,
  after_pending_saves,
  type DataCommands,
  type Inventory,
} from "./YourDataDialog";
import { describe_update_status, is_trusted_download_url, SettingsScreen, UpdatePanel, type SettingsScreenProps } from "./SettingsScreen";
import { ModalFrame, NO_PROMISES, consent_points, desktop_from_flags } from "../components/ui";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const at = (h: number, m: number, s = 0) => new Date(2026, 2, 5, h, m, s).getTime();

const session = (over: Partial<Session> = {}) => make("s1", { type: "interview", title: "Acme", status: "ended", createdAt: at(9, 0), ...over });

describe("session detail", () => {
  it("downloads the timeline sorted by time with speakers, answer blocks and one line feed at the end", () => {
    const s = session({
      timeline: [
        { id: "ai-1", at: at(9, 42), kind: "ai", question: "Why Kafka?", answer: "For the log.\n- ordered", source: "answer" },
        { id: "system:1", at: at(9, 41), kind: "callee", text: "Why Kafka?" },
        { id: "mic:1", at: at(9, 41), kind: "you", text: "Let me think." },
        { id: "ai-2", at: at(9, 43), kind: "ai", answer: "Plain chat answer", source: "chat" },
      ],
    });
    expect(timeline_text(s, at(9, 41, 7))).toBe(
      [
        "Velquin Timeline Export",
        "Exported: 3/5/2026, 9:41:07 AM",
        "",
        "[09:41 AM] Interviewer",
        "Why Kafka?",
        "",
        "[09:41 AM] You",
        "Let me think.",
        "",
        "[09:42 AM] AI",
        "\u{1F4AC} **Question**: Why Kafka?",
        "",
        "---",
        "",
        "\u2B50\uFE0F **Answer**: For the log.\n- ordered",
        "",
        "[09:43 AM] AI",
        "Plain chat answer",
        "",
      ].join("\n"),
    );
    expect(timeline_text(session({ type: "regular", timeline: [{ id: "x", at: at(14, 5), kind: "callee", text: "Hi" }] }), at(14, 6))).toContain("[02:05 PM] Other speaker\nHi\n");
  });

  it("names the file after the cleaned title and the local date", () => {
    expect(timeline_file_name({ title: ' Acme: "Q1" <draft>/v2 ' }, at(9, 0))).toBe("velquin_Acme Q1 draftv2_05-03-2026.txt");
    expect(timeline_file_name({ title: "?*:" }, at(9, 0))).toBe("velquin_session_05-03-2026.txt");
    expect(timeline_file_name({ title: "a\u0007b" }, at(9, 0))).toBe("velquin_ab_05-03-2026.txt");
  });

  it("reads the call details of a ready session, an ended one and the speaker labels", () => {
    expect(call_details_rows(session({ status: "ready", type: "mock" }))).toEqual([
      ["Type", "Mock"],
      ["Created", "MAR 05, 2026"],
      ["Status", "Ready"],
      ["Duration", "-"],
      ["Language", "English"],
      ["Model", "Provider default"],
      ["Transcript saved", "Yes, on this computer"],
    ]);
    const ended = call_details_rows(session({ startedAt: at(9, 0), endedAt: at(10, 2, 3), saveTranscript: false }));
    expect(ended[2]).toEqual(["Status", "Ended"]);
    expect(ended[3]).toEqual(["Duration", "1h 02m 03s"]);
    expect(ended[6]).toEqual(["Transcript saved", "No"]);
    expect(other_speaker_label({ type: "interview" })).toBe("Interviewer");
    expect(other_speaker_label({ type: "mock" })).toBe("Other speaker");
    expect(format_clock_time(at(21, 7))).toBe("09:07 PM");
  });

  it("an answer cut off inside a code block shows its mark after the block, and its download closes the block first; one that begins with a fence is a block", async () => {
    const cut = "```python\nfor x in xs:\n    print(x)\n\n(Cut off before it finished.)";
    const fenced = "```sql\nSELECT 1;\n```\nThat is the query.";
    const s = session({
      timeline: [
        { id: "ai-1", at: at(9, 42), kind: "ai", question: "Loop?", answer: cut, source: "answer" },
        { id: "ai-2", at: at(9, 43), kind: "ai", question: "Query?", answer: fenced, source: "chat" },
      ],
    });
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () =>
      root.render(<SessionDetailScreen session={s} onClose={() => {}} onClear={() => {}} onDelete={() => {}} onReport={() => {}} onDownload={async () => ""} onDragStart={() => {}} />),
    );
    const q = (sel: string) => el.querySelector(sel) as HTMLElement | null;
    const first = q('[data-testid="tl-answer-0"]')!;
    expect(first.querySelector('[data-testid="answer-code"]')!.textContent).not.toContain("Cut off");
    expect(first.querySelector('[data-testid="answer-code"] pre')!.textContent).toBe("for x in xs:\n    print(x)");
    expect(q('[data-testid="tl-mark-0"]')!.textContent).toBe("(Cut off before it finished.)");
    expect(q('[data-testid="tl-mark-0"]')!.closest('[data-testid="answer-code"]')).toBeNull();
    const second = q('[data-testid="tl-answer-1"]')!;
    expect(second.textContent).not.toContain("```");
    expect(second.querySelector('[data-testid="answer-code"] pre')!.textContent).toBe("SELECT 1;");
    expect(second.textContent).toContain("That is the query.");
    expect(q('[data-testid="tl-mark-1"]')).toBeNull();
    await act(async () => root.unmount());
    // The text file: the open block is closed before the mark, so a reader of it sees the mark as text.
    const file = timeline_text(s, at(9, 44));
    expect(file).toContain("**Answer**: ```python\nfor x in xs:\n    print(x)\n```\n\n(Cut off before it finished.)\n");
    expect(file).toContain(`**Answer**: ${fenced}\n`);
  });

  it("Escape leaves the detail, unless a menu or a dialog over it takes the key first", async () => {
    const el = document.createElement("div");
    document.body.appendChild(el);
    const root = createRoot(el);
    let closed = 0;
    await act(async () =>
      root.render(<SessionDetailScreen session={session()} onClose={() => closed++} onClear={() => {}} onDelete={() => {}} onReport={() => {}} onDownload={async () => ""} onDragStart={() => {}} />),
    );
    const escape = () => act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(el.querySelector('[data-testid="session-detail"]')!.hasAttribute("data-keyboard-view")).toBe(true);
    // Its own menu open: the first Escape closes the menu alone.
    await act(async () => (el.querySelector('[data-testid="detail-menu"]') as HTMLElement).click());
    await escape();
    expect(closed).toBe(0);
    expect(el.querySelector('[data-testid="detail-menu"]')!.getAttribute("aria-expanded")).toBe("false");
    // A dialog over it: Escape is the dialog's.
    const dialog = document.createElement("div");
    document.body.appendChild(dialog);
    const dialogRoot = createRoot(dialog);
    let dialogClosed = 0;
    await act(async () =>
      dialogRoot.render(
        <ModalFrame label="Confirm" onClose={() => dialogClosed++}>
          <button>OK</button>
        </ModalFrame>,
      ),
    );
    await escape();
    expect([dialogClosed, closed]).toEqual([1, 0]);
    await act(async () => dialogRoot.unmount());
    await escape();
    expect(closed).toBe(1);
    await act(async () => root.unmount());
    el.remove();
    dialog.remove();
  });

  it("shows the empty texts, reports an answer and shows a failed download's text", async () => {
    const el = document.createElement("div");
    const root = createRoot(el);
    const reported: string[] = [];
    const render = (s: Session, download: () => Promise<string>) =>
      act(() =>
        root.render(
          <SessionDetailScreen session={s} onClose={() => {}} onClear={() => {}} onDelete={() => {}} onReport={(id) => reported.push(id)} onDownload={download} onDragStart={() => {}} />,
        ),
      );
    const q = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
    await render(session({ saveTranscript: false }), async () => "");
    expect(q("transcript-empty")?.textContent).toBe("This session was set not to save its transcript.");
    expect((q("download") as HTMLButtonElement).disabled).toBe(true);
    const answered = session({
      timeline: [
        { id: "ai-1", at: at(9, 42), kind: "ai", question: "Why?", answer: "Because", reported: false },
        { id: "system:1", at: at(9, 41), kind: "callee", text: "Why?" },
      ],
    });
    await render(answered, () => Promise.reject("There is no Downloads folder."));
    expect(q("tl-0")?.getAttribute("data-kind")).toBe("callee");
    // The answer's card takes the theme's colours: on the dark theme it is no white box.
    const card = q("tl-answer-1")!;
    expect(card.className.split(" ")).toEqual(expect.arrayContaining(["bg-surface", "text-ink"]));
    expect(card.className).not.toMatch(/bg-white|text-\[#/);
    await act(async () => q("tl-report-1")!.click());
    expect(reported).toEqual(["ai-1"]);
    await act(async () => q("download")!.click());
    expect(q("download-result")?.textContent).toBe("There is no Downloads folder.");
    expect(q("download-result")?.className).toContain("text-danger");
    await act(async () => root.unmount());
  });
});

const INVENTORY: Inventory = {
  sessions: 1,
  entries: 1,
  backups: 0,
  sessionsBytes: 1536,
  sessionsDir: "/data",
  profiles: 2,
  settingsPath: "/cfg/settings.toml",
  settingsPresent: true,
  diagnosticsPresent: false,
  diagnosticsBytes: 0,
  keys: [],
  modelsPresent: true,
  modelsDir: "/rt",
  modelsBytes: 1_073_741_824,
  modelsFolders: ["llama", "whisper"],
};

describe("your data", () => {
  it("formats sizes and summaries with their plural rules", () => {
    expect([1023, 1024, 1536, 1_048_576, 1_073_741_824].map(format_bytes)).toEqual(["1023 B", "1.0 KB", "1.5 KB", "1.0 MB", "1.00 GB"]);
    expect(data_kind_summary("sessions", INVENTORY)).toBe(
      "1 saved session with 1 transcript and answer lines (1.5 KB), and 0 automatic backups, in /data. Also removes the old browser-storage copy, if any.",
    );
    // The size stays with the sessions whatever the backups count: never "3 automatic backups (1.5 KB)".
    expect(data_kind_summary("sessions", { ...INVENTORY, sessions: 2, backups: 3 })).toMatch(/^2 saved sessions with 1 transcript and answer lines \(1\.5 KB\), and 3 automatic backups, in /);
    expect(data_kind_summary("settings", INVENTORY)).toBe(
      "Your provider settings: 2 profiles in /cfg/settings.toml, the local diagnostics log beside it (none yet), and the results of provider tests. Saved API keys are a separate choice and are not removed by this.",
    );
    expect(data_kind_summary("keys", INVENTORY)).toBe("No API keys are saved by Velquin.");
    expect(data_kind_summary("keys", { ...INVENTORY, keys: [{ profileId: "a" }, { profileId: "b" }] })).toContain("for: a, b.");
    // A key names its provider as the user knows it; one whose profile is gone keeps its id.
    expect(data_kind_summary("keys", { ...INVENTORY, keys: [{ profileId: "groq-chat", name: "Groq" }, { profileId: "old" }] })).toContain("for: Groq, old.");
    expect(data_kind_summary("models", INVENTORY)).toContain("(llama, whisper; 1.00 GB) in /rt.");
    expect(data_kind_summary("sessions", null)).toBe("");
  });

  it("counts the old browser copy as sessions present, and nothing as present without an inventory", () => {
    const none = { ...INVENTORY, sessions: 0, backups: 0 };
    expect(kind_present("sessions", none, false)).toBe(false);
    expect(kind_present("sessions", none, true)).toBe(true);
    expect(kind_present("sessions", null, true)).toBe(false);
  });

  it("reports imports and deletions line by line", () => {
    expect(import_report_lines({ imported: 1, entries: 3, identicalSkipped: 1, importedAsCopies: 0, skipped: [] })).toEqual([
      "Imported 1 session (3 lines).",
      "1 were already here and identical, so they were skipped.",
    ]);
    expect(
      import_report_lines({ imported: 0, entries: 0, identicalSkipped: 0, importedAsCopies: 2, skipped: [{ reason: "a" }, { reason: "b" }, { reason: "c" }, { reason: "d" }] }).slice(1),
    ).toEqual([
      '2 had the same id as an existing session but different content; they were added as copies marked "(imported)". Nothing was overwritten.',
      "4 items in the file could not be read and were skipped: a; b; c",
    ]);
    // A long run is listed only in part; the count is of every skipped element.
    const listed = Array.from({ length: 101 }, (_, i) => ({ reason: i < 100 ? "a session is not an object" : "and 400 more elements were skipped" }));
    expect(import_report_lines({ imported: 1, entries: 0, identicalSkipped: 0, importedAsCopies: 0, skipped: listed, skippedTotal: 500 })[1]).toMatch(/^500 items in the file/);
    // Every item is named with its reason: what went, what stayed and what could not be deleted.
    expect(
      delete_report_lines([
        { action: "sessions", deleted: ["x"], errors: [] },
        { action: "credentials", deleted: [], errors: ["e1", "e2", "e3"] },
        { action: "runtimes", deleted: ["/rt/llama/bin (the 3 files Velquin placed there)"], kept: ["/rt/whisper/models/ggml-mine.bin (not in Velquin's records)"], errors: ["e"] },
        { action: "other", deleted: ["a", "b"], kept: [], errors: [] },
      ]),
    ).toEqual([
      "Sessions and transcripts: 1 item deleted",
      "Deleted: x",
      "Saved API keys: 0 items deleted, 3 problems",
      "Not deleted: e1",
      "Not deleted: e2",
      "Not deleted: e3",
      "Downloaded models and runtimes: 1 item deleted, 1 kept, 1 problem",
      "Deleted: /rt/llama/bin (the 3 files Velquin placed there)",
      "Kept: /rt/whisper/models/ggml-mine.bin (not in Velquin's records)",
      "Not deleted: e",
      "other: 2 items deleted",
      "Deleted: a",
      "Deleted: b",
    ]);
  });

  it("names the files in the runtimes folder that stay, and never calls files on disk absent", () => {
    const others = {
      modelsOtherFiles: 2,
      modelsOtherBytes: 40_960,
      modelsOther: [
        { path: "whisper/bin/whisper-server", bytes: 0, link: true },
        { path: "whisper/models/ggml-mine.bin", bytes: 40_960 },
      ],
    };
    expect(data_kind_summary("models", { ...INVENTORY, ...others })).toBe(
      "Runtimes and models Velquin downloaded (llama, whisper; 1.00 GB) in /rt. Left in place: 2 other files (40.0 KB) that Velquin did not download or that changed since: whisper/bin/whisper-server (a link), whisper/models/ggml-mine.bin (40.0 KB). Ollama, LM Studio and any llama.cpp or whisper.cpp you installed yourself are never touched.",
    );
    const nothingToDelete = { ...INVENTORY, modelsPresent: false, modelsBytes: 0, modelsFolders: [] };
    expect(data_kind_summary("models", { ...nothingToDelete, modelsOtherFiles: 1, modelsOtherBytes: 40_960, modelsOther: [others.modelsOther[1]] })).toBe(
      "Velquin has no downloaded models or runtimes to delete in /rt. It holds 1 other file (40.0 KB) that Velquin did not download or that changed since: whisper/models/ggml-mine.bin (40.0 KB), which stay. (Ollama, LM Studio and software you installed yourself are never touched.)",
    );
    // Past the names listed, the rest are counted.
    const many = Array.from({ length: 100 }, (_, i) => ({ path: `llama/models/m${i}.gguf`, bytes: 1 }));
    const summary = data_kind_summary("models", { ...nothingToDelete, modelsOtherFiles: 250, modelsOtherBytes: 250, modelsOther: many });
    expect(summary).toContain("250 other files (250 B)");
    expect(summary).toContain("llama/models/m9.gguf (1 B), 240 more, which stay.");
    expect(summary).not.toContain("m10.gguf");
    expect(data_kind_summary("models", { ...nothingToDelete, modelsOtherFiles: 0 })).toBe(
      "Velquin has not downloaded any models or runtimes. (Ollama, LM Studio and software you installed yourself are never touched.)",
    );
  });

  it("shows a deletion's whole report in the dialog and the files that stayed in the list after it", async () => {
    const stays = [
      { path: "llama/bin/changed.so", bytes: 9 },
      { path: "whisper/models/ggml-mine.bin", bytes: 40_960 },
    ];
    let inventory: Inventory = { ...INVENTORY, sessions: 0, backups: 0, settingsPresent: false, modelsOtherFiles: 1, modelsOtherBytes: 40_960, modelsOther: [stays[1]] };
    const commands: DataCommands = {
      inventory: async () => inventory,
      exportSessions: async () => "",
      importPick: async () => null,
      importFile: async () => ({}),
      deleteData: async () => {
        inventory = { ...inventory, modelsPresent: false, modelsBytes: 0, modelsFolders: [], modelsOtherFiles: 2, modelsOtherBytes: 40_969, modelsOther: stays };
        return [
          {
            action: "runtimes",
            dry_run: false,
            deleted: ["/rt/llama/bin (the 3 files Velquin placed there, as it placed them, and its list of them)"],
            kept: [
              "/rt/llama/bin/changed.so (changed after Velquin placed it, so it is yours now; left in place)",
              "/rt/whisper/models/ggml-mine.bin (not in Velquin's install or download records; left in place)",
            ],
            errors: [],
          },
        ];
      },
    };
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    await act(async () => root.render(<YourDataDialog onClose={() => {}} onSessionsDeleted={() => {}} onImported={async () => {}} commands={commands} />));
    const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement;
    await act(async () => q("data-delete-models").click());
    const input = q("data-confirm-input") as unknown as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "DELETE");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => q("data-confirm-delete").click());
    expect([...q("data-info").querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "Downloaded models and runtimes: 1 item deleted, 2 kept",
      "Deleted: /rt/llama/bin (the 3 files Velquin placed there, as it placed them, and its list of them)",
      "Kept: /rt/llama/bin/changed.so (changed after Velquin placed it, so it is yours now; left in place)",
      "Kept: /rt/whisper/models/ggml-mine.bin (not in Velquin's install or download records; left in place)",
    ]);
    const summary = q("data-summary-models").textContent ?? "";
    expect(summary).not.toContain("has not downloaded");
    expect(summary).toContain("It holds 2 other files (40.0 KB) that Velquin did not download or that changed since: llama/bin/changed.so (9 B), whisper/models/ggml-mine.bin (40.0 KB), which stay.");
    expect(q("data-delete-models").disabled).toBe(true);
    await act(async () => root.unmount());
    el.remove();
  });

  it("lets the old copy go only when the database is in use and holds all of it", () => {
    const two = JSON.stringify([{ id: "a" }, { id: "b" }]);
    expect(legacy_copy_status(legacy_ids(null), [], true)).toEqual({ present: false, canRemove: false, reason: "" });
    expect(legacy_copy_status(legacy_ids("  "), [], true).present).toBe(false);
    expect(legacy_copy_status(legacy_ids(two), ["a", "b"], false).reason).toBe("The session database is not in use, so the old copy is the only copy and is kept.");
    expect(legacy_copy_status(legacy_ids(two), ["a"], true)).toEqual({ present: true, canRemove: false, reason: "1 session in the old copy is not in the database, so it is kept." });
    expect(legacy_copy_status(legacy_ids(two), [], true).reason).toBe("2 sessions in the old copy are not in the database, so it is kept.");
    expect(legacy_copy_status(legacy_ids(two), ["b", "a", "c"], true).canRemove).toBe(true);
    expect(legacy_copy_status(legacy_ids("{not json"), [], true)).toEqual({ present: true, canRemove: true, reason: "" });
  });

  it("deletes only with DELETE typed exactly, keeps the confirmation on a refusal, and offers only present kinds for everything", async () => {
    localStorage.setItem("cvl.sessions", "[]x");
    const calls: unknown[][] = [];
    let refuse = true;
    const commands: DataCommands = {
      inventory: async () => ({ ...INVENTORY, sessions: 0, backups: 0, settingsPresent: false, keys: [{ profileId: "k" }] }),
      exportSessions: async () => "/dl/x.json",
      importPick: async () => null,
      importFile: async () => ({}),
      deleteData: async (kinds, confirm) => {
        calls.push([kinds, confirm]);
        if (refuse) throw "the confirmation word is missing";
        return [{ action: "sessions", deleted: [], errors: [] }];
      },
    };
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    let deleted = 0;
    await act(async () => root.render(<YourDataDialog onClose={() => {}} onSessionsDeleted={() => deleted++} onImported={async () => {}} commands={commands} />));
    const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement;
    expect(q("data-delete-settings").disabled).toBe(true);
    await act(async () => q("data-delete-all").click());
    expect(q("data-confirm").textContent).toContain("old browser-storage copy");
    const input = q("data-confirm-input") as unknown as HTMLInputElement;
    const type = async (text: string) => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      await act(async () => {
        set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    for (const wrong of ["delete", "DELETE "]) {
      await type(wrong);
      expect(q("data-confirm-delete").disabled).toBe(true);
    }
    await type("DELETE");
    await act(async () => q("data-confirm-delete").click());
    expect(calls).toEqual([[["sessions", "keys", "models"], "DELETE"]]);
    expect(q("data-error").textContent).toBe("the confirmation word is missing");
    expect(q("data-confirm")).not.toBeNull();
    refuse = false;
    await act(async () => q("data-confirm-delete").click());
    expect(deleted).toBe(1);
    expect(localStorage.getItem("cvl.sessions")).toBeNull();
    expect(q("data-confirm")).toBeNull();
    expect(q("data-info").textContent).toBe("Sessions and transcripts: 0 items deleted");
    await act(async () => root.unmount());
    el.remove();
  });
});

describe("your data, step by step", () => {
  async function open(commands: DataCommands, closed: () => void = () => {}) {
    const opener = document.createElement("button");
    opener.setAttribute("data-testid", "opener");
    const el = document.createElement("div");
    document.body.append(opener, el);
    opener.focus();
    const root = createRoot(el);
    await act(async () => root.render(<YourDataDialog onClose={closed} onSessionsDeleted={() => {}} onImported={async () => {}} commands={commands} />));
    const q = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
    const escape = async () => act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    const done = async () => {
      await act(async () => root.unmount());
      el.remove();
      opener.remove();
    };
    return { q, escape, done };
  }

  it("a session still waiting for its save is saved before the counts are read and before an export", async () => {
    // The store as the native side sees it: the page's pending save lands only when flushed.
    let stored = 0;
    let pending = 1;
    const order: string[] = [];
    const flush = async () => {
      await new Promise((r) => setTimeout(r, 0));
      stored += pending;
      pending = 0;
      order.push("flush");
    };
    const commands = after_pending_saves(
      {
        inventory: async () => (order.push("inventory"), { ...INVENTORY, sessions: stored, settingsPresent: false, keys: [], modelsPresent: false }),
        exportSessions: async () => (order.push(`export:${stored}`), "/dl/velquin-export.json"),
        importPick: async () => null,
        importFile: async () => ({}),
        deleteData: async () => [],
      },
      flush,
    );
    const { q, done } = await open(commands);
    await act(async () => new Promise((r) => setTimeout(r, 5)));
    expect(order.slice(0, 2)).toEqual(["flush", "inventory"]);
    expect((q("data-delete-all") as HTMLButtonElement).disabled).toBe(false);
    pending = 1;
    await act(async () => q("data-export")!.click());
    expect(order).toContain("export:2");
    await done();
  });

  it("each result replaces the last: a failed import or export leaves only its error", async () => {
    let importAnswer: () => Promise<unknown> = async () => ({ imported: 0, entries: 0, identicalSkipped: 0, importedAsCopies: 0, skipped: [{ reason: "not a session" }] });
    const commands: DataCommands = {
      inventory: async () => INVENTORY,
      exportSessions: async () => {
        throw "cannot write /dl/velquin-export.json: disk full";
      },
      importPick: async () => "/dl/in.json",
      importFile: () => importAnswer(),
      deleteData: async () => [],
    };
    const { q, done } = await open(commands);
    await act(async () => q("data-import")!.click());
    expect(q("data-info")!.textContent).toContain("Imported 0 sessions");
    importAnswer = async () => {
      throw "the file is not a Velquin export";
    };
    await act(async () => q("data-import")!.click());
    expect(q("data-error")!.textContent).toBe("the file is not a Velquin export");
    expect(q("data-info")).toBeNull();
    // A success after a failure clears the error in turn, and a failed export replaces it again.
    importAnswer = async () => ({ imported: 2, entries: 5, identicalSkipped: 0, importedAsCopies: 0, skipped: [] });
    await act(async () => q("data-import")!.click());
    expect(q("data-error")).toBeNull();
    expect(q("data-info")!.textContent).toBe("Imported 2 sessions (5 lines).");
    await act(async () => q("data-export")!.click());
    expect(q("data-error")!.textContent).toBe("cannot write /dl/velquin-export.json: disk full");
    expect(q("data-info")).toBeNull();
    await done();
  });

  it("Escape in the confirmation closes only the confirmation and gives focus back to its button; the next Escape closes the dialog", async () => {
    let closes = 0;
    const commands: DataCommands = {
      inventory: async () => INVENTORY,
      exportSessions: async () => "",
      importPick: async () => null,
      importFile: async () => ({}),
      deleteData: async () => [],
    };
    const { q, escape, done } = await open(commands, () => closes++);
    for (const opener of ["data-delete-models", "data-delete-all"]) {
      await act(async () => q(opener)!.click());
      expect(document.activeElement).toBe(q("data-confirm-input"));
      await escape();
      expect(q("data-confirm"), opener).toBeNull();
      expect(closes, opener).toBe(0);
      expect(document.activeElement, opener).toBe(q(opener));
    }
    // Cancel does the same.
    await act(async () => q("data-delete-sessions")!.click());
    await act(async () => q("data-confirm-cancel")!.click());
    expect(document.activeElement).toBe(q("data-delete-sessions"));
    await escape();
    expect(closes).toBe(1);
    await done();
  });
});

describe("update check", () => {
  it("describes each state of the check", () => {
    expect(describe_update_status(null)).toMatchObject({ tone: "bad", detail: "The result could not be read." });
    expect(describe_update_status({ state: "upToDate", installed: "0.1.0", latest: "0.1.0" })).toEqual({
      tone: "good",
      title: "You're up to date.",
      detail: "Installed 0.1.0. Latest stable release: 0.1.0.",
      latest: "0.1.0",
    });
    expect(describe_update_status({ state: "rateLimited", retryMinutes: 1 }).detail).toBe("Try again in about 1 minute.");
    expect(describe_update_status({ state: "rateLimited", retryMinutes: 2 }).detail).toBe("Try again in about 2 minutes.");
    expect(describe_update_status({ state: "rateLimited", retryMinutes: 0 }).detail).toBe("Try again later.");
    expect(describe_update_status({ state: "failed", code: "toString" }).detail).toBe("Something went wrong. Nothing was changed.");
    expect(describe_update_status({ state: "failed", code: "timeout" }).detail).toBe("The check took too long. Try again in a moment.");
    expect(describe_update_status({ state: "whatever" }).title).toBe("The update check failed.");
    const available = describe_update_status({ state: "available", installed: "0.1.0", latest: "0.2.0", notes: "Fixes", url: "https://velquin.app/download/0.2.0" });
    expect(available).toMatchObject({ tone: "warn", title: "Version 0.2.0 is available", notes: "Fixes", url: "https://velquin.app/download/0.2.0" });
    expect(available.detail.startsWith("You have 0.1.0. Velquin does not")).toBe(true);
    expect(describe_update_status({ state: "available", installed: "0.1.0", latest: "0.2.0", published: "2026-03-01" }).detail).toContain(" Published 2026-03-01. ");
    expect(describe_update_status({ state: "available", installed: "a", latest: "b", url: "https://evil.example/download" }).url).toBeUndefined();
  });

  it("names the host the build's release source is on, and trusts only its download pages", () => {
    const host = "updates.example.test:8443";
    expect(describe_update_status({ state: "offline" }, host).title).toBe(`Could not reach ${host}.`);
    expect(describe_update_status({ state: "failed", code: "not_found" }, host).detail).toBe(`The update information was not found on ${host}.`);
    const at = (url: string) => describe_update_status({ state: "available", installed: "0.1.0", latest: "0.2.0", url }, host).url;
    expect(at(`https://${host}/download/0.2.0`)).toBe(`https://${host}/download/0.2.0`);
    expect(at("https://velquin.app/download/0.2.0")).toBeUndefined();
  });

  it.each([
    [{ capture_protection: true, update_site: "https://updates.example.test/velquin" }, { captureProtection: true, updateSite: "https://updates.example.test/velquin" }],
    [{ capture_protection: false, update_site: null }, NO_PROMISES],
    // An older native side, or no answer at all: nothing is promised.
    [{ seed_sessions: null, first_run_notice: true }, NO_PROMISES],
    [null, NO_PROMISES],
    [{ capture_protection: "yes", update_site: "not an address" }, NO_PROMISES],
  ])("app flags %j promise %j", (flags, expected) => {
    expect(desktop_from_flags(flags)).toEqual(expected);
  });

  it("the ground rules name the update host, or say that this build checks for none", () => {
    const [title, text] = consent_points("updates.example.test")[3];
    expect(title).toBe("Your data stays on this computer, unless you choose otherwise.");
    expect(text).toContain("Check for updates in Settings, which asks updates.example.test for the latest version number");
    const none = consent_points(null)[3][1];
    expect(none).toContain("This build checks for no updates.");
    expect(none).not.toMatch(/Check for updates|velquin\.app/);
  });

  it.each([
    ["https://velquin.app/download", true],
    ["https://velquin.app/download/", true],
    ["https://velquin.app/download/linux/0.2.0", true],
    ["https://velquin.app/download/../admin", false],
    ["https://velquin.app/download/./x", false],
    ["https://velquin.app/downloads", false],
    ["http://velquin.app/download", false],
    ["https://velquin.app.evil.example/download", false],
    ["https://github.com/velquin/velquin/releases/tag/v0.2.0", true],
    ["https://github.com/velquin/velquin/releases/download/v0.2.0/x", false],
    ["https://github.com/velquin/velquin/releases/tag/v0.2.0?x=1", false],
    [42, false],
  ])("%s is trusted: %s", (url, ok) => {
    expect(is_trusted_download_url(url)).toBe(ok);
  });
});

describe("settings screen", () => {
  function mountSettings(over: Partial<SettingsScreenProps> = {}) {
    const el = document.createElement("div");
    document.body.append(el);
    const root = createRoot(el);
    const changes: unknown[][] = [];
    let props: SettingsScreenProps = {
      onBack: () => changes.push(["back"]),
      theme: "light",
      onTheme: (t) => changes.push(["theme", t]),
      zoom: 1,
      onZoom: (z) => {
        changes.push(["zoom", z]);
        props = { ...props, zoom: z };
        render();
      },
      isPrivate: true,
      onPrivate: (v) => changes.push(["private", v]),
      meetingDetect: { enabled: false, supported: false, error: null, onChange: (on) => changes.push(["meeting", on]) },
      onProviders: () => {},
      onYourData: () => changes.push(["data"]),
      onShowNotice: () => {},
      useMic: true,
      onUseMic: (v) => changes.push(["mic", v]),
      shortcutsOn: true,
      onShortcutsOn: () => {},
      presenting: false,
      onPresenting: () => {},
      databaseIds: [],
      storeReady: true,
      ...over,
    };
    const render = () => root.render(<SettingsScreen {...props} />);
    const q = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLElement;
    return {
      q,
      changes,
      render: () => act(async () => render()),
      set: async (over2: Partial<SettingsScreenProps>) => {
        props = { ...props, ...over2 };
        await act(async () => render());
      },
      click: (id: string) => act(async () => q(id).click()),
      done: () => act(async () => root.unmount()).then(() => el.remove()),
    };
  }

  it("steps the size within 70 % and 160 % and shows it", async () => {
    const s = mountSettings();
    await s.render();
    await s.click("settings-zoom-up");
    expect(s.q("settings-appearance").textContent).toContain("110%");
    await s.click("settings-zoom-reset");
    await s.set({ zoom: 1.6 });
    await s.click("settings-zoom-up");
    await s.set({ zoom: 0.7 });
    await s.click("settings-zoom-down");
    expect(s.changes.filter(([k]) => k === "zoom").map(([, z]) => z)).toEqual([1.1, 1, 1.6, 0.7]);
    expect(s.q("settings-theme-light").getAttribute("aria-pressed")).toBe("true");
    await s.done();
  });

  it("keeps Meeting Detect off and disabled until the detector reports, then shows its error", async () => {
    const s = mountSettings();
    await s.render();
    const sw = () => s.q("settings-meeting-detect").querySelector("button")!;
    expect(sw().disabled).toBe(true);
    expect(s.q("settings-privacy").textContent).toContain("Not available on this system.");
    await s.set({ meetingDetect: { enabled: false, supported: true, error: "the sound server is not running", onChange: (on) => s.changes.push(["meeting", on]) } });
    expect(sw().disabled).toBe(false);
    expect(s.q("settings-privacy").textContent).toContain("the sound server is not running");
    await act(async () => sw().click());
    expect(s.changes).toContainEqual(["meeting", true]);
    await s.done();
  });

  it("offers to remove the old browser copy only when the database holds all of it, and removes it after confirmation", async () => {
    localStorage.setItem("cvl.sessions", JSON.stringify([{ id: "a" }, { id: "b" }]));
    const blocked = mountSettings({ databaseIds: ["a"] });
    await blocked.render();
    expect(blocked.q("settings-legacy-blocked").textContent).toBe("1 session in the old copy is not in the database, so it is kept.");
    await blocked.done();
    const s = mountSettings({ databaseIds: ["a", "b"] });
    await s.render();
    await s.click("settings-legacy-remove");
    await s.click("settings-legacy-cancel");
    expect(localStorage.getItem("cvl.sessions")).not.toBeNull();
    await s.click("settings-legacy-remove");
    await s.click("settings-legacy-confirm");
    expect(localStorage.getItem("cvl.sessions")).toBeNull();
    expect(s.q("settings-legacy")).toBeNull();
    await s.done();
  });

  it("a failing update check reads as such; a result after the screen closed is dropped", async () => {
    const el = document.createElement("div");
    const root = createRoot(el);
    let answer!: (v: unknown) => void;
    await act(async () => root.render(<UpdatePanel check={() => Promise.reject("no")} />));
    await act(async () => (el.querySelector('[data-testid="settings-update-check"]') as HTMLElement).click());
    expect(el.querySelector('[data-testid="settings-update-status"]')!.textContent).toBe("The update check failed.The app could not run the check.");
    expect(el.querySelector('[data-testid="settings-update-latest"]')!.textContent).toBe("Unknown");
    await act(async () => root.render(<UpdatePanel check={() => new Promise((r) => (answer = r))} />));
    await act(async () => (el.querySelector('[data-testid="settings-update-check"]') as HTMLElement).click());
    expect(el.querySelector('[data-testid="settings-update-check"]')!.textContent).toContain("Checking\u2026");
    await act(async () => root.unmount());
    answer({ state: "upToDate", installed: "0.1.0", latest: "0.1.0" });
  });
});
