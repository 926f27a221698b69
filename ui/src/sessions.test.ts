import { describe, expect, it } from "vitest";
import {
  CLOSED_MARK,
  append_timeline_entries,
  clear_timeline,
  close_stale_live,
  current_session,
  delete_session,
  end_live_session,
  flag_answer,
  go_live,
  latest_session,
  make_session,
  parse_session_list,
  touch_alive,
  type Session,
  type TimelineEntry,
} from "./sessions";
import { DEFAULT_ANSWER_PREFS, normalise_answer_prefs } from "./answerPrefs";
import { card_detail, format_card_date, format_duration, resume_offered, sort_sessions, view_transcript_offered } from "./sessionList";
import { form_defaults, form_to_fields } from "./screens/CreateSession";
import { add_spoken_fillers, shorten_point } from "./components/prefsDialogs";
import { step_answer, shortcut_warning } from "./OverlayApp";
import { step_value } from "./components/ui";
import { session } from "./testing/fixtures";

const line = (id: string, at = 1): TimelineEntry => ({ id, at, kind: "callee", text: id });

describe("session operations", () => {
  it("change only the session they touch and keep every other object", () => {
    const list = [session("a"), session("b"), session("c")];
    const ops: [string, Session[]][] = [
      ["go live", go_live(list, "b", 5)],
      ["clear", clear_timeline(list, "b")],
      ["append", append_timeline_entries(list, "b", [line("system:1")])],
      ["note alive", touch_alive(go_live(list, "b", 5), "b", 9)],
    ];
    for (const [name, next] of ops) {
      expect(next[0], name).toBe(list[0]);
      expect(next[2], name).toBe(list[2]);
      expect(next[1], name).not.toBe(list[1]);
    }
  });

  it("go live sets the start, removes the end; end touches only the live session", () => {
    const list = [session("cur", { status: "ended", endedAt: 9 }), session("live", { status: "live", startedAt: 3 })];
    const live = go_live(list, "cur", 20);
    expect(live[0]).toMatchObject({ status: "live", startedAt: 20 });
    expect("endedAt" in live[0]).toBe(false);
    const ended = end_live_session(list, 50);
    expect(ended[0]).toBe(list[0]);
    expect(ended[1]).toMatchObject({ status: "ended", endedAt: 50 });
  });

  it("append does nothing for an empty batch, no target or a session that keeps no transcript", () => {
    const list = [session("a"), session("n", { saveTranscript: false })];
    expect(append_timeline_entries(list, "a", [])).toBe(list);
    expect(append_timeline_entries(list, "", [line("x")])).toBe(list);
    expect(append_timeline_entries(list, "n", [line("x")])[1]).toBe(list[1]);
    expect(append_timeline_entries(list, "a", [line("x")])[0].timeline).toEqual([line("x")]);
  });

  it("keeps entry ids unique within a session across resumes, never replacing saved lines", () => {
    let list = [session("a")];
    list = append_timeline_entries(list, "a", [line("system:1", 1), line("system:2", 2), { id: "ai-1", at: 3, kind: "ai", answer: "first" }]);
    // A second live period numbers its lines and asks from the start again.
    list = append_timeline_entries(list, "a", [line("system:1", 10), { id: "ai-1", at: 11, kind: "ai", answer: "second" }]);
    list = append_timeline_entries(list, "a", [line("system:1", 20), line("system:1", 21)]);
    const ids = list[0].timeline!.map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toEqual(["system:1", "system:2", "ai-1", "system:1~2", "ai-1~2", "system:1~3", "system:1~4"]);
    expect(list[0].timeline!.filter((e) => e.kind === "ai").map((e) => e.answer)).toEqual(["first", "second"]);
  });

  it("current and latest session", () => {
    const list = [session("a", { createdAt: 5 }), session("b", { createdAt: 9 }), session("c", { createdAt: 9 })];
    expect(current_session(list, "c")?.id).toBe("c");
    expect(current_session(list, "gone")?.id).toBe("a");
    expect(current_session([], "")).toBeUndefined();
    expect(latest_session(list)?.id).toBe("b");
    expect(latest_session([])).toBeUndefined();
  });

  it("flag, delete and stale live sessions", () => {
    const list = [session("a", { timeline: [{ id: "ai-1", at: 1, kind: "ai", answer: "x" }] })];
    expect(flag_answer(list, "a", "ai-1")[0].timeline![0].reported).toBe(true);
    expect(flag_answer(list, "a", "nope")).toEqual(list);
    expect(delete_session(list, "a")).toEqual([]);
    expect(delete_session(list, "zz")).toBe(list);
    const cases: [Partial<Session>, number][] = [
      [{ status: "live", endedAt: 7 }, 7],
      [{ status: "live", startedAt: 100, timeline: [line("s:1", 150), line("s:2", 180)] }, 180],
      [{ status: "live", startedAt: 100 }, 100],
      [{ status: "live" }, 999],
      // The last time the page heard from the call, not the start of its last sentence.
      [{ status: "live", startedAt: 100, aliveAt: 400, timeline: [line("s:1", 150), line("s:2", 180)] }, 400],
      [{ status: "live", startedAt: 100, aliveAt: 400, saveTranscript: false }, 400],
      [{ status: "live", startedAt: 100, aliveAt: 160, timeline: [line("s:1", 180)] }, 180],
      [{ status: "live", startedAt: 500, aliveAt: 400 }, 500], // a note from an earlier run
    ];
    for (const [over, end] of cases) expect(close_stale_live(session("x", over), 999)).toMatchObject({ status: "ended", endedAt: end });
    const ready = session("r");
    expect(close_stale_live(ready, 1)).toBe(ready);
  });

  it("an answer saved while still coming is replaced by its end, and marked cut off by the next start", () => {
    const ai = (id: string, answer: string, inProgress?: boolean): TimelineEntry => ({ id, at: 5, kind: "ai", question: "Q", answer, ...(inProgress ? { inProgress } : {}) });
    // An earlier run's finished ai-1 stays; this run's ai-1 took "ai-1~2" and grows in place there.
    let list = [session("a", { timeline: [ai("ai-1", "old")] })];
    list = append_timeline_entries(list, "a", [ai("ai-1", "Bec", true)]);
    list = append_timeline_entries(list, "a", [ai("ai-1", "Because", true)]);
    expect(list[0].timeline!.map((e) => [e.id, e.answer, e.inProgress ?? false])).toEqual([
      ["ai-1", "old", false],
      ["ai-1~2", "Because", true],
    ]);
    const ended = append_timeline_entries(list, "a", [ai("ai-1", "Because of the log.")]);
    expect(ended[0].timeline!.map((e) => [e.id, e.answer, e.inProgress ?? false])).toEqual([
      ["ai-1", "old", false],
      ["ai-1~2", "Because of the log.", false],
    ]);
    // Killed while it grew: the next start keeps its text, marked, in any session, even with no text yet.
    const cases: [Partial<Session>, string][] = [
      [{ status: "live", startedAt: 1 }, "ended"],
      [{ status: "ended", startedAt: 1, endedAt: 9 }, "ended"],
    ];
    for (const [over, status] of cases) {
      const closed = close_stale_live(session("k", { ...over, timeline: [ai("ai-1", "Because", true), ai("ai-2", "", true), ai("ai-3", "Done.")] }), 999);
      expect(closed.status).toBe(status);
      expect(closed.timeline!.map((e) => [e.answer, "inProgress" in e])).toEqual([
        [`Because\n\n${CLOSED_MARK}`, false],
        [CLOSED_MARK, false],
        ["Done.", false],
      ]);
    }
  });

  it("parse_session_list gives an empty list for anything but an array", () => {
    for (const t of [null, "", "  ", "{", "{}", "3", '"x"']) expect(parse_session_list(t)).toEqual([]);
    expect(parse_session_list('[{"id":"a"}, 3, null]')).toEqual([{ id: "a" }]);
  });
});

describe("list screen logic", () => {
  const list = [
    session("e1", { status: "ended", createdAt: 5, title: "b" }),
    session("r1", { status: "ready", createdAt: 9, title: "Mock interview" }),
    session("l1", { status: "live", createdAt: 1, title: "a" }),
    session("r2", { status: "ready", createdAt: 9, title: "a", description: "An interview prep" }),
    session("e2", { status: "ended", createdAt: 7, title: "b" }),
  ];
  const ids = (l: Session[]) => l.map((s) => s.id);
  it.each([
    ["status", "", ["l1", "r1", "r2", "e2", "e1"]],
    ["newest", "", ["r1", "r2", "e2", "e1", "l1"]],
    ["oldest", "", ["l1", "e1", "e2", "r1", "r2"]],
    ["az", "", ["l1", "r2", "e1", "e2", "r1"]],
    ["za", "", ["r1", "e1", "e2", "l1", "r2"]],
    ["status", "  Interview ", ["r1", "r2"]],
    ["status", "nothing", []],
  ] as const)("sort %s with search %j", (key, search, want) => {
    expect(ids(sort_sessions(list, search, key))).toEqual(want);
  });

  it.each([
    [0, "0s"],
    [-5000, "0s"],
    [1499, "1s"],
    [123_000, "2m 3s"],
    [3_723_000, "1h 02m 03s"],
  ])("format_duration(%d) = %s", (ms, text) => expect(format_duration(ms)).toBe(text));

  it("card date is upper-case en-US", () => {
    expect(format_card_date(new Date(2026, 2, 5, 12).getTime())).toBe("MAR 05, 2026");
  });

  it.each([
    [{ status: "ready" }, "Not started \u00b7 Local session"],
    [{ status: "live" }, "In progress \u00b7 Local session"],
    [{ status: "ended", startedAt: 0, endedAt: 3_723_000 }, "1h 02m 03s \u00b7 Local session"],
    [{ status: "ended", endedAt: 10 }, "Local session"],
    // Closed at its start by an earlier start-up: how long it ran is not known, not 0 s.
    [{ status: "ended", startedAt: 5000, endedAt: 5000 }, "Local session"],
    [{ status: "live", startedAt: 5000, aliveAt: 5000 }, "In progress \u00b7 Local session"],
  ] as [Partial<Session>, string][])("card detail %j", (over, text) => expect(card_detail(session("x", over))).toBe(text));

  it("resume is offered for five minutes after the end; transcripts once started", () => {
    const ended = session("x", { status: "ended", endedAt: 1_000_000 });
    expect(resume_offered(ended, 1_000_000 + 299_000)).toBe(true);
    expect(resume_offered(ended, 1_000_000 + 300_000)).toBe(false);
    expect(view_transcript_offered(session("x"))).toBe(false);
    expect(view_transcript_offered(ended)).toBe(true);
    expect(view_transcript_offered({ ...ended, saveTranscript: false })).toBe(false);
  });
});

describe("create form", () => {
  it("takes defaults from the latest session and the meeting prefill", () => {
    expect(form_defaults(undefined, null)).toMatchObject({ type: "interview", language: "English", model: "Provider default", autoGenerate: false, saveTranscript: true });
    const latest = session("l", { language: "Hindi", saveTranscript: false, model: "gpt-x", instructions: "be brief" });
    expect(form_defaults(latest, { title: "Zoom call", meetingApp: "zoom", meetingId: 4 })).toMatchObject({
      type: "regular",
      title: "Zoom call",
      language: "Hindi",
      model: "Provider default",
      saveTranscript: false,
      instructions: "be brief",
    });
  });

  it.each([
    ["regular", "  ", "", "Untitled call"],
    ["mock", "", "", "Untitled interview"],
    ["interview", "ignored", "  Acme  ", "Acme"],
    ["regular", "  Standup ", "Acme", "Standup"],
  ] as const)("a %s session titled %j / company %j is named %j", (type, title, company, want) => {
    const f = { ...form_defaults(undefined, null), type, title, company, description: "  d  ", instructions: " keep " };
    const fields = form_to_fields(f, { title: "", meetingApp: "teams", meetingId: 2 });
    expect(fields).toMatchObject({ title: want, description: "d", instructions: " keep ", meetingApp: "teams", meetingId: 2 });
    const s = make_session(fields, 77, "id-1");
    expect(s).toMatchObject({ id: "id-1", status: "ready", createdAt: 77 });
  });
});

describe("answer preferences", () => {
  it("complete missing values and translate older labels", () => {
    expect(normalise_answer_prefs(undefined)).toEqual(DEFAULT_ANSWER_PREFS);
    expect(normalise_answer_prefs(null)).toEqual(DEFAULT_ANSWER_PREFS);
    expect(normalise_answer_prefs({ format: "Bullets only", length: "Detailed", tone: "Professional", star: 1 })).toEqual({
      format: "Bullet points",
      length: "Long",
      tone: "Formal",
      star: true,
      filler: false,
    });
    expect(normalise_answer_prefs({ format: "Script only", tone: "Casual" })).toMatchObject({ format: "Full script", tone: "Simple" });
  });

  it("preview helpers", () => {
    expect(add_spoken_fillers("I like tests. They help! Do you?")).toBe("Well, i like tests, you know? They help, actually. Do you, right?");
    expect(shorten_point({ text: "one two three four five six, seven eight." })).toBe("one two three four five six");
    expect(shorten_point({ lead: "Lead:", text: "a b c d e f g h i j k l m n o p." })).toBe("Lead: a b c d e f g h i j k l m n");
  });
});

describe("shell helpers", () => {
  it("answer paging leaves the pick alone with no answers", () => {
    expect(step_answer(null, 0, 1)).toBeNull();
    expect(step_answer(null, 0, -1)).toBeNull();
    expect(step_answer(null, 3, -1)).toBe(1);
    expect(step_answer(null, 3, 1)).toBe(2);
    expect(step_answer(0, 3, -1)).toBe(0);
  });

  it("shortcut warning and steppers", () => {
    expect(shortcut_warning([])).toBe("");
    expect(shortcut_warning(["Ctrl+H"])).toBe("Shortcut in use by another app: Ctrl+H");
    expect(shortcut_warning(["Ctrl+H", "Ctrl+Left"])).toBe("Shortcuts in use by another app: Ctrl+H, Ctrl+Left");
    let z = 1;
    const seen: number[] = [];
    for (let i = 0; i < 4; i++) seen.push((z = step_value(z, -0.1, 0.7, 1.6)));
    expect(seen).toEqual([0.9, 0.8, 0.7, 0.7]);
    expect(step_value(1.6, 0.1, 0.7, 1.6)).toBe(1.6);
    expect(step_value(0.3, -0.1, 0.3, 1)).toBe(0.3);
  });
});
