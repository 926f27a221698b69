// Answer preferences (chosen on three small pages, with a live preview) and AI instructions.
import { useState, type ReactNode } from "react";
import { AudioLines, Check, ChevronDown, ChevronRight, CircleHelp, Code, Copy, Gauge, Lightbulb, List, Sparkles } from "lucide-react";
import { InfoTip, ModalFrame, Switch, cx } from "./ui";
import {
  DEFAULT_ANSWER_PREFS,
  PREF_OPTIONS,
  PREF_PAGES,
  normalise_answer_prefs,
  same_prefs,
  type AnswerPrefs,
  type PrefKey,
} from "../answerPrefs";
import { CODING_EXAMPLE, EXAMPLE_ANSWERS, QUESTION_TYPES, STAR_EXAMPLES, type Point } from "./previewData";

const PREF_ICONS: Record<PrefKey, ReactNode> = { format: <List size={16} />, length: <Gauge size={16} />, tone: <AudioLines size={16} /> };
const FILLERS = [", you know?", ", actually.", ", right?"];

export function add_spoken_fillers(text: string): string {
  const sentences = text.split(/(?<=[.!?])\s+/).filter((s) => s.length > 0);
  return sentences
    .map((s, i) => {
      let t = s.replace(/[.!?]$/, "");
      if (i === 0) t = "Well, " + t.charAt(0).toLowerCase() + t.slice(1);
      return t + FILLERS[i % FILLERS.length];
    })
    .join(" ");
}

export function shorten_point(point: Point): string {
  const words = point.text.replace(/\.$/, "").split(" ");
  const kept: string[] = [];
  for (let i = 0; i < words.length && kept.length < 14; i++) {
    kept.push(words[i]);
    if (i >= 5 && /[,;]$/.test(words[i])) break;
  }
  const text = kept.join(" ").replace(/[,;]$/, "");
  return point.lead ? `${point.lead} ${text}` : text;
}

export function first_clause(text: string): string {
  const m = text.match(/^(.*?)[,.](\s|$)/);
  return (m ? m[1] : text).replace(/\.$/, "");
}

export function AnswerPreview({ p, category }: { p: AnswerPrefs; category: string }) {
  const v = p.tone === "Formal" ? 1 : 0;
  const n = p.length === "Short" ? 3 : p.length === "Balanced" ? 4 : 5;
  const question = (q: string) => (
    <>
      <p>
        {"\u{1F4AC} "}
        <b>Question</b>: {q}
      </p>
      <hr className="my-2 border-line" />
    </>
  );
  const answer = (text: string | null) => (
    <p>
      {"\u2B50 "}
      <b>Answer</b>:{text ? ` ${text}` : ""}
    </p>
  );
  let body: ReactNode;
  if (category === "Coding (LeetCode-style)") {
    const c = CODING_EXAMPLE;
    body = (
      <>
        {question(c.question)}
        {answer(c.lead[v])}
        <p className="mt-2">
          {"\u{1F511} "}
          <b>Key Steps</b>:
        </p>
        <ul className="list-disc pl-5">
          {(p.length === "Short" ? c.steps.slice(0, 4) : c.steps).map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ul>
        <p className="mt-2 flex items-center gap-1">
          <Code size={14} /> <b>Code</b>:
        </p>
        <div className="relative mt-1 rounded-lg bg-[#10151f] p-3 font-mono text-[12px] leading-[18px] text-[#e6e6e6]">
          <div className="mb-1 text-[#9aa3b2]">python</div>
          <Copy size={12} className="absolute top-3 right-3 text-[#9aa3b2]" />
          <pre className="whitespace-pre-wrap">{c.code}</pre>
        </div>
        <p className="mt-2 flex items-center gap-1">
          <Lightbulb size={14} className="text-primary" /> <b>Explanation</b>:
        </p>
        <ul className="list-disc pl-5">
          <li>
            <b>Time Complexity</b>: {c.time}
          </li>
          <li>
            <b>Space Complexity</b>: {c.space}
          </li>
        </ul>
      </>
    );
  } else {
    const ex = EXAMPLE_ANSWERS[category] ?? EXAMPLE_ANSWERS.Behavioral;
    const star = p.star && category === "Behavioral" ? STAR_EXAMPLES[v] : null;
    const rows: [string, string][] | null = star
      ? [
          ["Situation", star.situation],
          ["Task", star.task],
          ["Action", star.action],
          ["Result", star.result],
        ]
      : null;
    const starParas = rows?.map(([label, text]) => (
      <p key={label} className="mt-1">
        <b>{label}:</b> {text}
      </p>
    ));
    let rest: ReactNode;
    if (p.format === "Full script") {
      rest = rows ? (
        <>
          {answer(ex.lead[v])}
          {starParas}
        </>
      ) : (
        answer(p.filler ? add_spoken_fillers(ex.full[v]) : ex.full[v])
      );
    } else if (p.format === "Script + bullets") {
      rest = rows ? (
        <>
          {answer(ex.lead[v])}
          {starParas}
        </>
      ) : (
        <>
          {answer(ex.lead[v])}
          <ul className="list-disc pl-5">
            {ex.points.slice(0, n).map((pt) => (
              <li key={pt.text}>
                {pt.lead && <b>{pt.lead} </b>}
                {pt.text}
              </li>
            ))}
          </ul>
        </>
      );
    } else {
      rest = (
        <>
          {answer(null)}
          <ul className="list-disc pl-5">
            {rows
              ? rows.map(([label, text]) => (
                  <li key={label}>
                    <b>{label}:</b> {first_clause(text)}
                  </li>
                ))
              : ex.points.slice(0, n).map((pt) => <li key={pt.text}>{shorten_point(pt)}</li>)}
          </ul>
        </>
      );
    }
    body = (
      <>
        {question(ex.question)}
        {rest}
      </>
    );
  }
  return (
    <div data-testid="pref-preview" data-report-text="" className="text-[13px] leading-5">
      {body}
    </div>
  );
}

export function AnswerPreferencesDialog({ value, onSave, onClose }: { value: unknown; onSave: (p: AnswerPrefs) => void; onClose: () => void }) {
  const [initial] = useState(() => normalise_answer_prefs(value));
  const [chosen, setChosen] = useState<AnswerPrefs>(initial);
  const [editing, setEditing] = useState<AnswerPrefs>(initial);
  const [page, setPage] = useState<PrefKey | null>(null);
  const [qtype, setQtype] = useState("Behavioral");
  const [qOpen, setQOpen] = useState(false);
  const isDefault = same_prefs(chosen, DEFAULT_ANSWER_PREFS);
  const unchanged = same_prefs(chosen, initial);
  return (
    <ModalFrame label="Answer preferences" onClose={onClose} className="flex h-[483px] w-[917px] max-w-[96vw] overflow-hidden">
      <div className="flex w-[413px] shrink-0 flex-col p-6">
        {page === null ? (
          <>
            <h2 className="text-lg font-semibold">Answer preferences</h2>
            <p className="mt-1 text-[13px] text-muted">Pick a preference to change how answers are shaped. You can change these anytime, including mid-call.</p>
            <div className="mt-4 overflow-hidden rounded-xl bg-card">
              {(["format", "length", "tone"] as PrefKey[]).map((k) => (
                <button key={k} type="button" data-testid={`pref-${k}`} data-report-text="" onClick={() => setPage(k)} className="flex h-[68px] w-full items-center gap-3 px-4 text-left hover:bg-frame">
                  <span className="text-icon">{PREF_ICONS[k]}</span>
                  <span className="flex-1">
                    <span className="block font-medium">{k.charAt(0).toUpperCase() + k.slice(1)}</span>
                    <span className="block text-[13px] text-muted">{String(chosen[k])}</span>
                  </span>
                  <ChevronRight size={16} className="text-faint" />
                </button>
              ))}
            </div>
            <div className="mt-auto flex justify-end gap-2">
              <button
                type="button"
                data-testid="pref-set-default"
                disabled={isDefault}
                onClick={() => {
                  setChosen({ ...DEFAULT_ANSWER_PREFS });
                  setEditing({ ...DEFAULT_ANSWER_PREFS });
                }}
                className="h-9 rounded-lg border border-line bg-surface px-4 disabled:opacity-50"
              >
                Set default
              </button>
              <button
                type="button"
                data-testid="pref-save"
                disabled={unchanged}
                onClick={() => {
                  onSave(chosen);
                  onClose();
                }}
                className="h-9 rounded-lg bg-primary px-4 font-semibold text-primary-fg disabled:opacity-50"
              >
                Save
              </button>
            </div>
          </>
        ) : (
          <>
            <h2 data-testid="pref-page-title" data-report-text="" className="text-lg font-semibold">
              {PREF_PAGES[page].title}
            </h2>
            <p className="mt-1 text-[13px] text-muted">{PREF_PAGES[page].text}</p>
            <div className="mt-4 flex flex-col gap-2 overflow-y-auto">
              {PREF_OPTIONS[page].map(([id, desc]) => {
                const on = editing[page] === id;
                return (
                  <button
                    key={id}
                    type="button"
                    aria-pressed={on}
                    data-testid={`pref-${page}-${id}`}
                    onClick={() => setEditing((e) => ({ ...e, [page]: id }))}
                    className={cx("flex items-center gap-3 rounded-xl border px-3 py-2 text-left", on ? "border-ink" : "border-line")}
                  >
                    <span className={cx("size-4 rounded-full border", on ? "border-[5px] border-ink" : "border-line")} />
                    <span>
                      <span className="block font-medium">{id}</span>
                      <span className="block text-[13px] text-muted">{desc}</span>
                    </span>
                  </button>
                );
              })}
              {page === "format" && (
                <>
                  <div className="flex items-center justify-between px-1">
                    <span className="flex items-center gap-1 text-[13px]">
                      Enable STAR Method <InfoTip testid="tip-star" text="Structure behavioral answers with the STAR method: Situation, Task, Action, Result. Other questions are unaffected." />
                    </span>
                    <span data-testid="pref-star">
                      <Switch
                        label="Enable STAR Method"
                        checked={editing.star}
                        onChange={(on) => {
                          setEditing((e) => ({ ...e, star: on }));
                          if (on) setQtype("Behavioral");
                        }}
                      />
                    </span>
                  </div>
                  <div className={cx("flex items-center justify-between px-1", editing.format !== "Full script" && "text-muted")}>
                    <span className="flex items-center gap-1 text-[13px]">
                      Use filler words <InfoTip testid="tip-filler" text="Writes the script the way people actually speak, with the small pauses and connectives real speech carries." />
                    </span>
                    <span data-testid="pref-filler">
                      <Switch label="Use filler words" checked={editing.filler} disabled={editing.format !== "Full script"} onChange={(on) => setEditing((e) => ({ ...e, filler: on }))} />
                    </span>
                  </div>
                </>
              )}
            </div>
            <div className="mt-auto flex justify-end gap-2 pt-3">
              <button
                type="button"
                data-testid="pref-back"
                onClick={() => {
                  setEditing({ ...chosen });
                  setPage(null);
                }}
                className="h-9 rounded-lg border border-line bg-surface px-4"
              >
                Back
              </button>
              <button
                type="button"
                data-testid="pref-select"
                onClick={() => {
                  setChosen({ ...editing });
                  setPage(null);
                }}
                className="h-9 rounded-lg bg-ink px-4 font-semibold text-surface"
              >
                Select
              </button>
            </div>
          </>
        )}
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-2 border-l border-line bg-frame p-6 pt-14">
        <div className="flex items-center gap-1 text-xs font-medium text-muted">
          <CircleHelp size={14} /> Question Type
        </div>
        <div className="relative">
          <button
            type="button"
            data-testid="pref-qtype"
            data-report-text=""
            aria-expanded={qOpen}
            onClick={() => setQOpen((o) => !o)}
            className="flex h-9 w-full items-center justify-between rounded-lg border border-line bg-surface px-3 text-[13px]"
          >
            {qtype}
            <ChevronDown size={14} className={cx("transition-transform", qOpen && "rotate-180")} />
          </button>
          {qOpen && (
            <div className="absolute z-10 mt-1 w-full rounded-lg border border-line bg-surface p-1 shadow-lg">
              {QUESTION_TYPES.map((t, i) => (
                <button
                  key={t}
                  type="button"
                  data-testid={`pref-qtype-${i}`}
                  data-report-text=""
                  onClick={() => {
                    setQtype(t);
                    setQOpen(false);
                  }}
                  className="flex h-8 w-full items-center justify-between rounded-md px-2 text-left text-[13px] hover:bg-frame"
                >
                  {t}
                  {t === qtype && <Check size={14} />}
                </button>
              ))}
            </div>
          )}
        </div>
        <div className="mt-2 flex items-center gap-1 text-xs font-medium text-muted">
          <Sparkles size={14} /> Answer Preview
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto rounded-xl border border-line bg-surface p-3 select-text">
          <AnswerPreview p={editing} category={qtype} />
        </div>
      </div>
    </ModalFrame>
  );
}

export function InstructionsDialog({ value, onSave, onClose }: { value: string; onSave: (t: string) => void; onClose: () => void }) {
  const [draft, setDraft] = useState(value);
  return (
    <ModalFrame label="Add AI instructions" onClose={onClose} className="w-[672px] max-w-[96vw] p-6">
      <h2 className="pr-8 text-lg font-semibold">Add AI instructions</h2>
      <p className="mt-1 text-[13px] text-muted">Add notes or instructions the AI should use during this session, such as company context or answer style.</p>
      <label className="mt-4 block text-[13px] font-medium">
        Context
        <textarea
          data-testid="instructions-text"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          placeholder="Add role notes, company details, or answer preferences."
          className="mt-1 h-[240px] w-full resize-none rounded-lg border border-line bg-surface p-3 text-[13px] outline-none placeholder:text-muted"
        />
      </label>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" data-testid="instructions-clear" disabled={draft === ""} onClick={() => setDraft("")} className="h-9 rounded-lg border border-line bg-surface px-4 disabled:opacity-50">
          Clear
        </button>
        <button
          type="button"
          data-testid="instructions-save"
          disabled={draft === value}
          onClick={() => {
            onSave(draft);
            onClose();
          }}
          className="h-9 rounded-lg bg-primary px-4 font-semibold text-primary-fg disabled:opacity-50"
        >
          Save changes
        </button>
      </div>
    </ModalFrame>
  );
}
