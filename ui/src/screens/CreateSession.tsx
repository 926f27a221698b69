// The two-step form that makes a new "ready" session, with defaults from the latest session.
import { useState, type ReactNode } from "react";
import { Languages, Plus, Settings, SlidersHorizontal } from "lucide-react";
import { Switch, cx } from "../components/ui";
import { AnswerPreferencesDialog, InstructionsDialog } from "../components/prefsDialogs";
import { normalise_answer_prefs, type AnswerPrefs } from "../answerPrefs";
import { LANGUAGES, MODEL_CHOICES, type Session, type SessionFields, type SessionType } from "../sessions";
import { SESSION_TYPE_LABELS } from "./SessionList";

export interface CreatePrefill {
  title: string;
  meetingApp: string;
  meetingId: number;
}

export interface CreateForm {
  type: SessionType;
  title: string;
  company: string;
  description: string;
  language: string;
  model: string;
  autoGenerate: boolean;
  saveTranscript: boolean;
  answerPrefs: AnswerPrefs;
  instructions: string;
}

export function form_defaults(latest: Session | undefined, prefill: CreatePrefill | null): CreateForm {
  return {
    type: prefill ? "regular" : "interview",
    title: prefill?.title ?? "",
    company: "",
    description: "",
    language: latest?.language ?? "English",
    model: latest && MODEL_CHOICES.includes(latest.model) ? latest.model : "Provider default",
    autoGenerate: latest?.autoGenerate ?? false,
    saveTranscript: latest?.saveTranscript ?? true,
    answerPrefs: normalise_answer_prefs(latest?.answerPrefs),
    instructions: latest?.instructions ?? "",
  };
}

export function form_to_fields(f: CreateForm, prefill: CreatePrefill | null): SessionFields {
  const typed = (f.type === "regular" ? f.title : f.company).trim();
  const title = typed || (f.type === "regular" ? "Untitled call" : "Untitled interview");
  const fields: SessionFields = {
    type: f.type,
    title,
    description: f.description.trim(),
    language: f.language,
    model: f.model,
    autoGenerate: f.autoGenerate,
    saveTranscript: f.saveTranscript,
    answerPrefs: f.answerPrefs,
    instructions: f.instructions,
  };
  if (prefill) {
    fields.meetingApp = prefill.meetingApp;
    fields.meetingId = prefill.meetingId;
  }
  return fields;
}

function Row({ icon, title, subtitle, children }: { icon: ReactNode; title: string; subtitle: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3 rounded-xl bg-card px-3 py-2.5">
      <span className="text-icon">{icon}</span>
      <div className="flex-1">
        <div className="text-[13px] font-medium">{title}</div>
        <div className="text-xs text-muted">{subtitle}</div>
      </div>
      {children}
    </div>
  );
}

const field = "w-full rounded-lg border border-line bg-surface px-3 py-2 text-[13px] outline-none placeholder:text-muted";

export function CreateSessionScreen({
  latest,
  prefill,
  onCancel,
  onCreate,
}: {
  latest: Session | undefined;
  prefill: CreatePrefill | null;
  onCancel: () => void;
  onCreate: (fields: SessionFields) => void;
}) {
  const [step, setStep] = useState<1 | 2>(1);
  const [form, setForm] = useState<CreateForm>(() => form_defaults(latest, prefill));
  const [dialog, setDialog] = useState<"none" | "prefs" | "instructions">("none");
  const set = <K extends keyof CreateForm>(k: K, v: CreateForm[K]) => setForm((f) => ({ ...f, [k]: v }));
  const regular = form.type === "regular";

  const stepMark = (n: 1 | 2, label: string) => (
    <div className="flex items-center gap-2">
      <span className={cx("flex size-6 items-center justify-center rounded-full text-xs font-semibold", step === n ? "bg-primary text-primary-fg" : "border border-line text-muted")}>{n}</span>
      <span className={step === n ? "" : "text-muted"}>{label}</span>
    </div>
  );

  return (
    <div data-testid="create-screen" className="flex min-h-0 flex-1 gap-3 rounded-[10px] bg-surface p-4">
      <div className="flex w-[224px] shrink-0 flex-col gap-2">
        <h2 className="text-lg font-semibold">Create session</h2>
        <p className="text-[13px] text-muted">Enter the details &amp; select what you need for this call.</p>
        <div className="mt-4 flex flex-col gap-1">
          {stepMark(1, "Details")}
          <div className={cx("ml-[11px] h-6", step === 2 ? "w-0.5 bg-primary" : "w-px bg-line")} />
          {stepMark(2, "Preferences")}
        </div>
      </div>
      <div className="flex min-h-0 flex-1 flex-col">
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto pr-2">
          {step === 1 ? (
            <>
              <div className="text-[13px] font-medium">Session Type</div>
              <div role="tablist" className="flex gap-1 rounded-lg bg-keycap p-1">
                {(Object.keys(SESSION_TYPE_LABELS) as SessionType[]).map((t) => (
                  <button
                    key={t}
                    type="button"
                    role="tab"
                    aria-selected={form.type === t}
                    data-testid={`type-${t}`}
                    onClick={() => set("type", t)}
                    className={cx("flex h-8 flex-1 items-center justify-center gap-1 rounded-md text-[13px]", form.type === t ? "bg-surface shadow" : "text-muted")}
                  >
                    {SESSION_TYPE_LABELS[t][1]} {SESSION_TYPE_LABELS[t][0]}
                  </button>
                ))}
              </div>
              <label className="text-[13px] font-medium">
                {regular ? "Call Title (Optional)" : "Company"}
                {regular ? (
                  <input data-testid="title" data-autofocus="" className={cx(field, "mt-1")} placeholder="Enter call title" value={form.title} onChange={(e) => set("title", e.target.value)} />
                ) : (
                  <input data-testid="company" data-autofocus="" className={cx(field, "mt-1")} placeholder="Enter company name" value={form.company} onChange={(e) => set("company", e.target.value)} />
                )}
              </label>
              <label className="text-[13px] font-medium">
                {regular ? "Description (Optional)" : "Job Description"}
                <textarea
                  data-testid="description"
                  className={cx(field, "mt-1 h-[100px] resize-none")}
                  placeholder={regular ? "Enter description" : "Enter job description"}
                  value={form.description}
                  onChange={(e) => set("description", e.target.value)}
                />
              </label>
            </>
          ) : (
            <>
              <div className="text-xs font-semibold text-muted uppercase">Session</div>
              <Row icon={<Languages size={16} />} title="Select language" subtitle="Call language">
                <select data-testid="language" className="w-24 rounded-lg border border-line bg-surface px-1 py-1 text-[13px]" value={form.language} onChange={(e) => set("language", e.target.value)}>
                  {LANGUAGES.map((l) => (
                    <option key={l}>{l}</option>
                  ))}
                </select>
              </Row>
              <Row icon={<SlidersHorizontal size={16} />} title="Select model" subtitle="Speed and accuracy">
                <select data-testid="model" className="w-[180px] rounded-lg border border-line bg-surface px-1 py-1 text-[13px]" value={form.model} onChange={(e) => set("model", e.target.value)}>
                  {MODEL_CHOICES.map((m) => (
                    <option key={m}>{m}</option>
                  ))}
                </select>
              </Row>
              <Row icon={<Settings size={16} />} title="Answer Preferences" subtitle="Answer style and format">
                <button type="button" data-testid="configure" onClick={() => setDialog("prefs")} className="flex h-8 items-center gap-1 rounded-lg bg-ink px-3 text-[13px] text-surface">
                  <Settings size={14} /> Configure
                </button>
              </Row>
              <Row icon={<Plus size={16} />} title="AI instructions" subtitle="Additional guidance">
                <button type="button" data-testid="add-instructions" onClick={() => setDialog("instructions")} className="flex h-8 items-center gap-1 rounded-lg border border-line bg-surface px-3 text-[13px]">
                  <Plus size={14} /> Add
                </button>
              </Row>
              <div className="text-xs font-semibold text-muted uppercase">Extra</div>
              <Row icon={<Settings size={16} />} title="Auto Generate (Beta)" subtitle="Answers questions automatically">
                <span data-testid="auto-generate">
                  <Switch label="Auto Generate" checked={form.autoGenerate} onChange={(v) => set("autoGenerate", v)} />
                </span>
              </Row>
              <Row icon={<Settings size={16} />} title="Save transcript" subtitle="Consent may be required">
                <span data-testid="save-transcript">
                  <Switch label="Save transcript" checked={form.saveTranscript} onChange={(v) => set("saveTranscript", v)} />
                </span>
              </Row>
            </>
          )}
        </div>
        <div className="mt-3 flex justify-end gap-2">
          <button
            type="button"
            data-testid="wizard-back"
            onClick={() => (step === 1 ? onCancel() : setStep(1))}
            className="h-10 w-[130px] rounded-lg border border-line bg-surface hover:bg-frame"
          >
            {step === 1 ? "Cancel" : "Back"}
          </button>
          <button
            type="button"
            data-testid="wizard-next"
            onClick={() => (step === 1 ? setStep(2) : onCreate(form_to_fields(form, prefill)))}
            className={cx("h-10 rounded-lg bg-primary px-4 font-semibold text-primary-fg hover:bg-primary-hover", step === 1 && "w-[130px]")}
          >
            {step === 1 ? "Next" : `Create ${form.type} session`}
          </button>
        </div>
      </div>
      {dialog === "prefs" && (
        <AnswerPreferencesDialog value={form.answerPrefs} onSave={(p) => set("answerPrefs", p)} onClose={() => setDialog("none")} />
      )}
      {dialog === "instructions" && (
        <InstructionsDialog value={form.instructions} onSave={(t) => set("instructions", t)} onClose={() => setDialog("none")} />
      )}
    </div>
  );
}
