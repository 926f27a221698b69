// The small pieces every screen shares: product record and logo, tooltips, buttons, switches,
// menus, the stepper, modal dialogs, the More menu, notification cards and the consent notice.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from "react";
import { useDialogFocus } from "./dialogFocus";
import {
  ArrowRight,
  Check,
  Database,
  ExternalLink,
  Globe,
  Info,
  Minus,
  Moon,
  Pencil,
  Plus,
  RotateCcw,
  Server,
  Settings,
  Sun,
  SunMoon,
  X,
} from "lucide-react";
import markLight from "../assets/logo-mark-light.svg";
import markDark from "../assets/logo-mark-dark.svg";
import wordmark from "../assets/wordmark.svg";

export const BRAND = { name: "Velquin", version: "0.1.0", slogan: "Quiet help for every call." };

export const SITE = "https://velquin.app";
export const SITE_LINKS: { label: string; url: string }[] = [
  { label: "Website", url: `${SITE}/` },
  { label: "Privacy policy", url: `${SITE}/privacy` },
  { label: "Terms of use", url: `${SITE}/terms` },
  { label: "Report content or copyright", url: `${SITE}/copyright` },
  { label: "Report a security issue", url: `${SITE}/security` },
];

export const SHORTCUTS: [string, string][] = [
  ["Ctrl+Enter", "Answer"],
  ["Ctrl+Shift+Enter", "Screenshot answer"],
  ["Ctrl+Alt+Enter", "Attach a screenshot to the chat"],
  ["Ctrl+Shift+Space", "Chat"],
  ["Ctrl+Left", "Previous answer"],
  ["Ctrl+Right", "Next answer"],
  ["Ctrl+Backspace", "Clear answers"],
  ["Ctrl+Shift+Backspace", "Clear transcript"],
  ["Ctrl+H", "Hide or show Velquin"],
];

/** What this desktop and this build offer, as the native side tells at start-up (`app_flags`): the page promises nothing beyond it. */
export interface Desktop {
  /** The overlay can be kept out of screen sharing, recordings and screenshots. */
  captureProtection: boolean;
  /** The release source the update check asks (an address), or null when this build checks for no updates. */
  updateSite: string | null;
}
/** Until the native side has answered, or where it cannot: nothing is promised. */
export const NO_PROMISES: Desktop = { captureProtection: false, updateSite: null };
export const DesktopContext = createContext<Desktop>(NO_PROMISES);

export function desktop_from_flags(flags: unknown): Desktop {
  const f = (typeof flags === "object" && flags !== null ? flags : {}) as { capture_protection?: unknown; update_site?: unknown };
  return {
    captureProtection: f.capture_protection === true,
    updateSite: typeof f.update_site === "string" && update_host(f.update_site) !== null ? f.update_site : null,
  };
}

/** The host (with its port) of an address, or null when it is not one. */
export function update_host(site: string | null): string | null {
  if (!site) return null;
  try {
    return new URL(site).host || null;
  } catch {
    return null;
  }
}

/** Said wherever the page would otherwise offer to hide Velquin from screen sharing. */
export const PROTECTION_UNAVAILABLE = "Not available on this desktop: screen sharing will show Velquin.";

// The consent text names every connection the product makes besides the providers the user picks,
// and the update check only when this build has one.
export function consent_points(updateHost: string | null): [string, string][] {
  const others =
    "the model lists it asks the providers you set up for and the runtime and model downloads you approve, fetched from their official release pages.";
  return [
    [
      "Use it only where it is allowed.",
      "Check the rules of the interview, meeting, employer, school or exam. Some forbid AI help, recording or transcription. You are responsible for following them.",
    ],
    [
      "Get consent to record.",
      "Many places require everyone on a call to agree to being recorded or transcribed. Tell the other people and get their consent where the law or the rules require it.",
    ],
    ["AI can be wrong.", "Transcripts and suggested answers can contain mistakes. Check anything that matters before you rely on it."],
    [
      "Your data stays on this computer, unless you choose otherwise.",
      "Sessions, transcripts and keys are stored locally. If you pick a cloud provider, the audio, text or screenshots you send go straight from this computer to that provider under its privacy policy. Velquin never receives them and has no account. " +
        (updateHost
          ? `The only other connections are the optional, manual Check for updates in Settings, which asks ${updateHost} for the latest version number, and, only when you use the provider setup, ${others}`
          : `This build checks for no updates. The only other connections are, only when you use the provider setup, ${others}`),
    ],
  ];
}

export const PresentationContext = createContext(false);
export const ShortcutsContext = createContext(true);

export function cx(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

export function LogoMark({ size = 32 }: { size?: number }) {
  const dark = (568 / 512) * size;
  const m = -((0.109375 * size) / 2);
  return (
    <>
      <img src={markLight} alt="" aria-hidden="true" draggable={false} className="logo-mark-light" style={{ height: size, width: size }} />
      <img src={markDark} alt="" aria-hidden="true" draggable={false} className="logo-mark-dark" style={{ height: dark, width: dark, margin: m }} />
    </>
  );
}

export function Logo() {
  return (
    <div data-logo="" data-testid="logo" role="img" aria-label={BRAND.name} className="flex items-center gap-2">
      <LogoMark size={36} />
      <img src={wordmark} alt="" aria-hidden="true" draggable={false} className="logo-wordmark h-[21px]" />
    </div>
  );
}

export function Tooltip({ label, below, wide, testid, off, children }: { label: string; below?: boolean; wide?: boolean; testid?: string; off?: boolean; children: ReactNode }) {
  const presentation = useContext(PresentationContext);
  const [over, setOver] = useState(false);
  if (presentation) return <>{children}</>;
  return (
    <span className="relative inline-flex" onPointerEnter={() => setOver(true)} onPointerLeave={() => setOver(false)}>
      {children}
      <span
        role="tooltip"
        data-testid={testid}
        className={cx(
          "pointer-events-none absolute left-1/2 z-50 -translate-x-1/2 rounded-md bg-ink px-2 py-1 text-xs text-surface transition-opacity duration-150",
          below ? "top-full mt-1.5" : "bottom-full mb-1.5",
          wide ? "w-56 whitespace-normal" : "whitespace-nowrap",
          // Not over the menu its own button opened.
          over && !off ? "opacity-100" : "opacity-0",
        )}
      >
        {label}
      </span>
    </span>
  );
}

export function InfoTip({ text, testid }: { text: string; testid: string }) {
  return (
    <Tooltip label={text} below wide testid={testid}>
      <Info size={12} className="text-muted" data-testid={`${testid}-icon`} />
    </Tooltip>
  );
}

export function IconButton({ tone = "default", active, className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: "default" | "danger"; active?: boolean }) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        "flex size-8 shrink-0 items-center justify-center rounded-lg transition-colors",
        tone === "danger"
          ? "bg-danger text-white"
          : cx("border border-line text-icon shadow-[0_1px_2px_rgba(0,0,0,0.05)] hover:bg-frame", active ? "bg-frame" : "bg-surface"),
        className,
      )}
    />
  );
}

export function Switch({ checked, onChange, disabled, label }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cx("relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-50", checked ? "bg-ink" : "bg-line")}
    >
      <span className={cx("absolute top-0.5 size-4 rounded-full bg-surface transition-[left] duration-150", checked ? "left-[18px]" : "left-0.5")} />
    </button>
  );
}

export function MenuFrame({ className, children, testid }: { className?: string; children: ReactNode; testid?: string }) {
  return (
    <div
      data-interactive=""
      data-menu-keep=""
      data-testid={testid}
      className={cx("absolute z-20 rounded-xl border border-line bg-surface p-1 shadow-[0_8px_30px_rgba(0,0,0,0.12)]", className)}
    >
      {children}
    </div>
  );
}

export function MenuRow({ testid, children }: { testid?: string; children: ReactNode }) {
  return (
    <div data-testid={testid} className="flex h-9 items-center justify-between gap-2 px-2 text-[13px]">
      {children}
    </div>
  );
}

export function MenuButton({ label, onClick, testid, icon, pressed }: { label: string; onClick: () => void; testid?: string; icon: ReactNode; pressed?: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-pressed={pressed}
      data-testid={testid}
      onClick={onClick}
      className={cx("flex size-7 items-center justify-center rounded-md border border-line", pressed ? "bg-ink text-surface" : "bg-surface text-icon hover:bg-frame")}
    >
      {icon}
    </button>
  );
}

export function step_value(value: number, delta: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round((value + delta) * 10) / 10));
}

export function NumberStepper({ value, min, max, onChange, testid }: { value: number; min: number; max: number; onChange: (v: number) => void; testid: string }) {
  return (
    <div className="flex gap-1">
      <MenuButton label="Decrease" testid={`${testid}-down`} icon={<Minus size={14} />} onClick={() => onChange(step_value(value, -0.1, min, max))} />
      <MenuButton label="Increase" testid={`${testid}-up`} icon={<Plus size={14} />} onClick={() => onChange(step_value(value, 0.1, min, max))} />
      <MenuButton label="Reset" testid={`${testid}-reset`} icon={<RotateCcw size={14} />} onClick={() => onChange(1)} />
    </div>
  );
}

/** Calls `onClose` when Escape is pressed anywhere while the caller is mounted. */
export function useEscape(onClose: () => void) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
}

export function ModalFrame({
  label,
  onClose,
  className,
  blur,
  returnFocus,
  onEscape,
  children,
}: {
  label: string;
  onClose: () => void;
  className?: string;
  blur?: boolean;
  /** Where focus goes on closing when the control that opened the dialog is gone. */
  returnFocus?: () => HTMLElement | null;
  /** What Escape does when it should not close the whole dialog (a step inside it goes back). */
  onEscape?: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement | null>(null);
  useDialogFocus(box, onClose, returnFocus, onEscape);
  return (
    // The backdrop takes every click outside the dialog; it is drawn only where the screen blends
    // the window with the desktop (data-backdrop), the dialog itself always (its own rectangle).
    <div
      data-interactive=""
      data-backdrop=""
      data-menu-root=""
      data-testid="modal-backdrop"
      className={cx("fixed inset-0 z-40 flex items-center justify-center bg-black/30 p-3", blur && "backdrop-blur-[6px]")}
      onPointerDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // The press closes the dialog; its mouse events must not then move the focus to whatever
        // lies under the pointer (the page's body): the dialog hands it back to its opener.
        e.preventDefault();
        onClose();
      }}
    >
      <div
        ref={box}
        data-interactive=""
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={cx("relative max-h-full rounded-[20px] bg-surface shadow-[0_20px_60px_rgba(0,0,0,0.25)] outline-none", className)}
      >
        <button
          type="button"
          aria-label="Close dialog"
          data-testid="dialog-close"
          onClick={onClose}
          className="absolute top-5 right-5 z-10 flex size-7 items-center justify-center rounded-md text-icon hover:bg-frame"
        >
          <X size={16} />
        </button>
        {children}
      </div>
    </div>
  );
}

export function ConfirmDialog({
  title,
  heading,
  text,
  confirmLabel,
  onConfirm,
  onClose,
  returnFocus,
}: {
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => void;
  onClose: () => void;
  returnFocus?: () => HTMLElement | null;
  /** The heading as shown, when it holds the user's own text (the dialog's label stays `title`). */
  heading?: ReactNode;
}) {
  return (
    <ModalFrame label={title} onClose={onClose} returnFocus={returnFocus} className="w-[420px] max-w-[96vw] overflow-y-auto p-6">
      <h2 data-testid="confirm-title" className="flex min-w-0 pr-8 text-base font-semibold">
        {heading ?? title}
      </h2>
      <p className="mt-2 text-muted">{text}</p>
      <div className="mt-6 flex justify-end gap-2">
        <button type="button" data-testid="confirm-cancel" data-autofocus="" onClick={onClose} className="h-9 rounded-lg border border-line bg-surface px-4 hover:bg-frame">
          Cancel
        </button>
        <button type="button" data-testid="confirm-ok" onClick={onConfirm} className="h-9 rounded-lg bg-danger px-4 font-semibold text-white">
          {confirmLabel}
        </button>
      </div>
    </ModalFrame>
  );
}

export type Theme = "light" | "dark" | "system";

export interface MeetingSwitch {
  enabled: boolean;
  supported: boolean;
  error: string | null;
  change: (on: boolean) => void;
}

export function meeting_tip(sw: MeetingSwitch): string {
  let text = `If enabled, ${BRAND.name} will automatically detect calls and show a notification asking you to start a session.`;
  if (sw.error) text += ` Problem: ${sw.error}`;
  else if (!sw.supported) text += " Not available on this system.";
  else if (sw.enabled) text += " Watching for meetings.";
  return text;
}

export interface LiveMenuBlock {
  opacity: number;
  setOpacity: (v: number) => void;
  fontScale: number;
  setFontScale: (v: number) => void;
  language: string;
  autoAnswer: boolean;
  setAutoAnswer: (v: boolean) => void;
  editPrefs: () => void;
  /** Opens Providers while the session keeps running. */
  providers?: () => void;
}

export function zoom_step(zoom: number, delta: number): number {
  return step_value(zoom, delta, 0.7, 1.6);
}

export function MoreMenu(props: {
  theme: Theme;
  setTheme: (t: Theme) => void;
  zoom: number;
  setZoom: (z: number) => void;
  privateMode: boolean;
  setPrivate: (v: boolean) => void;
  nextScreen: () => void;
  live?: LiveMenuBlock;
  up?: boolean;
  meeting?: MeetingSwitch;
  yourData?: () => void;
  settings?: () => void;
}) {
  const live = props.live;
  const protectable = useContext(DesktopContext).captureProtection;
  const themes: [Theme, string, ReactNode][] = [
    ["light", "Light theme", <Sun size={14} />],
    ["dark", "Dark theme", <Moon size={14} />],
    ["system", "Match system", <SunMoon size={14} />],
  ];
  return (
    <MenuFrame
      testid="more-menu"
      className={cx("whitespace-nowrap", live ? "right-[-56px] w-[210px]" : "right-[-17px] w-[212px]", props.up ? "bottom-full mb-1.5" : "top-full mt-1.5")}
    >
      <div className="px-2 pt-1 pb-2 text-[11px] text-muted">
        {BRAND.name} {BRAND.version}
        <br />
        {BRAND.slogan}
      </div>
      <MenuRow>
        <span className="flex items-center gap-1">
          Next Screen <InfoTip testid="tip-next-screen" text="Move Velquin to the next screen" />
        </span>
        <MenuButton label="Move to next screen" testid="next-screen" icon={<ArrowRight size={14} />} onClick={props.nextScreen} />
      </MenuRow>
      <MenuRow testid="row-private">
        <span className="flex items-center gap-1">
          Private <InfoTip testid="tip-private" text={protectable ? "Disable this to make Velquin visible during screen sharing." : PROTECTION_UNAVAILABLE} />
        </span>
        {/* Where the desktop cannot hide Velquin the switch shows the truth (off); the wish stays stored. */}
        <span data-testid="switch-private">
          <Switch label="Private" checked={protectable && props.privateMode} disabled={!protectable} onChange={props.setPrivate} />
        </span>
      </MenuRow>
      {!live && props.meeting && (
        <MenuRow testid="row-meeting-detect">
          <span className="flex items-center gap-1">
            Meeting Detect <InfoTip testid="tip-meeting-detect" text={meeting_tip(props.meeting)} />
          </span>
          <span data-testid="switch-meeting-detect">
            <Switch label="Meeting Detect" checked={props.meeting.enabled} disabled={!props.meeting.supported} onChange={props.meeting.change} />
          </span>
        </MenuRow>
      )}
      <MenuRow>
        <span>Zoom</span>
        <span className="flex gap-1">
          <MenuButton label="Zoom out" testid="zoom-out" icon={<Minus size={14} />} onClick={() => props.setZoom(zoom_step(props.zoom, -0.1))} />
          <MenuButton label="Zoom in" testid="zoom-in" icon={<Plus size={14} />} onClick={() => props.setZoom(zoom_step(props.zoom, 0.1))} />
          <MenuButton label="Reset zoom" testid="zoom-reset" icon={<RotateCcw size={14} />} onClick={() => props.setZoom(1)} />
        </span>
      </MenuRow>
      <MenuRow>
        <span>Theme</span>
        <span className="flex gap-1">
          {themes.map(([t, label, icon]) => (
            <MenuButton key={t} label={label} testid={`theme-${t}`} icon={icon} pressed={props.theme === t} onClick={() => props.setTheme(t)} />
          ))}
        </span>
      </MenuRow>
      {!live && props.settings && (
        <button type="button" data-testid="menu-settings" onClick={props.settings} className="flex h-9 w-full items-center gap-2 rounded-lg px-2 text-left text-[13px] hover:bg-frame">
          <Settings size={14} className="text-icon" /> Settings
        </button>
      )}
      {!live && props.yourData && (
        <button type="button" data-testid="menu-your-data" onClick={props.yourData} className="flex h-9 w-full items-center gap-2 rounded-lg px-2 text-left text-[13px] hover:bg-frame">
          <Database size={14} className="text-icon" /> Your data
        </button>
      )}
      {live && (
        <div className="mt-1 border-t border-line pt-1">
          <MenuRow>
            <span>Opacity</span>
            <NumberStepper testid="opacity" value={live.opacity} min={0.3} max={1} onChange={live.setOpacity} />
          </MenuRow>
          <MenuRow>
            <span>Font size</span>
            <NumberStepper testid="font" value={live.fontScale} min={0.8} max={1.6} onChange={live.setFontScale} />
          </MenuRow>
          <MenuRow>
            <span className="flex items-center gap-2">
              <Globe size={14} className="text-icon" /> {live.language}
            </span>
          </MenuRow>
          <MenuRow>
            <span>Auto Answer</span>
            <span data-testid="switch-auto">
              <Switch label="Auto Answer" checked={live.autoAnswer} onChange={live.setAutoAnswer} />
            </span>
          </MenuRow>
          <button type="button" data-testid="menu-edit-prefs" onClick={live.editPrefs} className="flex h-9 w-full items-center justify-between rounded-lg px-2 text-[13px] hover:bg-frame">
            <span className="flex items-center gap-1">
              Edit <Info size={12} className="text-muted" />
            </span>
            <Pencil size={14} className="text-icon" />
          </button>
          {live.providers && (
            <button type="button" data-testid="menu-providers" onClick={live.providers} className="flex h-9 w-full items-center gap-2 rounded-lg px-2 text-left text-[13px] hover:bg-frame">
              <Server size={14} className="text-icon" /> Providers
            </button>
          )}
        </div>
      )}
    </MenuFrame>
  );
}

export type NoteKind = "info" | "safety" | "error";
export interface Note {
  id: string;
  kind?: NoteKind;
  title: string;
  body: string;
  duration: number;
  primary: { label: string; onClick: () => void; disabled?: boolean };
  secondary?: { label: string; onClick: () => void };
  icon?: { label: string; onClick: () => void; icon: ReactNode };
  onClose: (reason: "timeout" | "closed") => void;
}

export function notice_allowed(presentation: boolean, kind: NoteKind | undefined): boolean {
  const k = kind ?? "info";
  return k === "error" || k === "safety" || !presentation;
}

/** Adds a note to the stack: a note with the same id moves to the end. */
export function push_note(list: Note[], note: Note): Note[] {
  return [...list.filter((n) => n.id !== note.id), note];
}

function NotificationCard({ note }: { note: Note }) {
  const { id, duration } = note;
  const onClose = note.onClose;
  useEffect(() => {
    const t = setTimeout(() => onClose("timeout"), duration);
    return () => clearTimeout(t);
    // The timer restarts only when the id or the duration changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, duration]);
  return (
    <div role="alertdialog" aria-label={note.title} data-testid={`note-${id}`} className="relative w-[360px] rounded-2xl border border-line bg-surface p-4 shadow-[0_8px_30px_rgba(0,0,0,0.2)]">
      <button type="button" aria-label="Close" data-testid={`note-close-${id}`} onClick={() => note.onClose("closed")} className="absolute top-3 right-3 text-icon">
        <X size={14} />
      </button>
      {/* A native text may hold a path or an address longer than the card: it wraps, read whole. */}
      <div data-testid={`note-title-${id}`} className="pr-6 font-semibold [overflow-wrap:anywhere]">
        {note.title}
      </div>
      <div data-testid={`note-body-${id}`} className="mt-1 text-muted [overflow-wrap:anywhere]">
        {note.body}
      </div>
      <div className="mt-3 flex gap-2">
        <button
          type="button"
          data-testid={`note-primary-${id}`}
          disabled={note.primary.disabled}
          onClick={note.primary.onClick}
          className="h-9 flex-1 rounded-lg bg-ink px-3 font-semibold text-surface disabled:opacity-50"
        >
          {note.primary.label}
        </button>
        {note.secondary && (
          <button type="button" data-testid={`note-secondary-${id}`} onClick={note.secondary.onClick} className="h-9 flex-1 rounded-lg border border-line bg-surface px-3">
            {note.secondary.label}
          </button>
        )}
        {note.icon && (
          <button type="button" aria-label={note.icon.label} data-testid={`note-icon-${id}`} onClick={note.icon.onClick} className="flex size-9 items-center justify-center rounded-lg border border-line bg-surface">
            {note.icon.icon}
          </button>
        )}
      </div>
    </div>
  );
}

/** Where the notification column stands: CSS offsets from the window's edges. */
export interface StackPlace {
  top?: number;
  bottom?: number;
  left?: number;
  right?: number;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

const STACK_MARGIN = 16;
const STACK_GAP = 8;

/**
 * A place for the notification column (of size `stack`) in the window (`viewport`) where it
 * covers nothing of the page's visible block (the panel or the live bar with its answers, `block`):
 * the top right corner when that is free, else another corner, else beside the block (below,
 * above, right, left); where nothing is free, the bottom right corner.
 */
export function notification_place(stack: { w: number; h: number }, block: Box | null, viewport: { w: number; h: number }): StackPlace {
  const m = STACK_MARGIN;
  const free = (x: number, y: number) =>
    x >= 0 &&
    y >= 0 &&
    x + stack.w <= viewport.w &&
    y + stack.h <= viewport.h &&
    (!block ||
      x >= block.x + block.w + STACK_GAP ||
      x + stack.w + STACK_GAP <= block.x ||
      y >= block.y + block.h + STACK_GAP ||
      y + stack.h + STACK_GAP <= block.y);
  const right = viewport.w - m - stack.w;
  const bottom = viewport.h - m - stack.h;
  const corners: [number, number, StackPlace][] = [
    [right, m, { top: m, right: m }],
    [right, bottom, { bottom: m, right: m }],
    [m, m, { top: m, left: m }],
    [m, bottom, { bottom: m, left: m }],
  ];
  for (const [x, y, place] of corners) if (free(x, y)) return place;
  if (block) {
    const alignedX = Math.min(right, Math.max(m, block.x + block.w - stack.w));
    const below = block.y + block.h + STACK_GAP;
    const above = block.y - STACK_GAP - stack.h;
    const beside = Math.min(bottom, Math.max(m, block.y));
    const spots: [number, number][] = [
      [alignedX, below],
      [alignedX, above],
      [block.x + block.w + STACK_GAP, beside],
      [block.x - STACK_GAP - stack.w, beside],
    ];
    for (const [x, y] of spots) if (free(x, y)) return { top: Math.round(y), left: Math.round(x) };
  }
  return { bottom: m, right: m };
}

function same_place(a: StackPlace, b: StackPlace): boolean {
  return a.top === b.top && a.bottom === b.bottom && a.left === b.left && a.right === b.right;
}

export function NotificationStack({ notes, avoid }: { notes: Note[]; avoid?: () => HTMLElement | null }) {
  const presentation = useContext(PresentationContext);
  const shown = notes.filter((n) => notice_allowed(presentation, n.kind));
  const ref = useRef<HTMLDivElement | null>(null);
  const [place, setPlace] = useState<StackPlace>({ top: STACK_MARGIN, right: STACK_MARGIN });
  const [, setResized] = useState(0);
  // Placed again after every render of the page (the block moves and grows with it) and when the
  // window changes size, before anything is drawn.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const own = el.getBoundingClientRect();
    const blockEl = avoid?.() ?? null;
    const b = blockEl?.getBoundingClientRect();
    const next = notification_place(
      { w: own.width, h: own.height },
      b && b.width > 0 && b.height > 0 ? { x: b.left, y: b.top, w: b.width, h: b.height } : null,
      { w: window.innerWidth, h: window.innerHeight },
    );
    if (!same_place(next, place)) setPlace(next);
  });
  useEffect(() => {
    const onResize = () => setResized((n) => n + 1);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  if (shown.length === 0) return null;
  return (
    <div ref={ref} data-menu-root="" data-testid="note-stack" style={place} className="pointer-events-none fixed z-50 flex flex-col gap-2">
      {shown.map((n) => (
        <div key={n.id} data-interactive="" className="pointer-events-auto">
          <NotificationCard note={n} />
        </div>
      ))}
    </div>
  );
}

export function ConsentNotice({ onAccept, onLater, openLink }: { onAccept: () => void; onLater: () => void; openLink: (url: string) => void }) {
  const links = SITE_LINKS.filter((l) => l.url.endsWith("/privacy") || l.url.endsWith("/terms"));
  const points = consent_points(update_host(useContext(DesktopContext).updateSite));
  return (
    <ModalFrame label="Before you start" onClose={onLater} className="flex w-[560px] max-w-[96%] flex-col">
      {/* The heading and the answer stay in view; only the ground rules scroll, with a visible bar. */}
      <div data-testid="consent-notice" className="flex max-h-[calc(100vh-24px)] min-h-0 flex-col p-6">
        <h2 className="shrink-0 pr-10 text-lg font-semibold">Before you start</h2>
        <p className="mt-1 shrink-0 pr-10 text-muted">Velquin listens to audio and suggests answers. A few ground rules:</p>
        <div data-testid="consent-points" tabIndex={-1} className="mt-4 flex min-h-0 flex-col gap-2 overflow-y-auto pr-1 outline-none">
          {points.map(([title, text]) => (
            <div key={title} className="shrink-0 rounded-xl border border-line bg-frame p-3 text-[13px]">
              <span className="font-medium">{title}</span> {text}
            </div>
          ))}
        </div>
        <div className="mt-4 flex shrink-0 flex-wrap items-center justify-between gap-2">
          <div className="flex gap-3">
            {links.map((l) => (
              <button
                key={l.url}
                type="button"
                data-testid={`consent-link-${new URL(l.url).pathname.split("/").pop()}`}
                onClick={() => openLink(l.url)}
                className="flex items-center gap-1 text-[13px] text-muted hover:text-ink"
              >
                {l.label} <ExternalLink size={12} />
              </button>
            ))}
          </div>
          <button type="button" data-testid="consent-accept" onClick={onAccept} className="flex h-9 items-center gap-1 rounded-lg bg-primary px-4 font-semibold text-primary-fg hover:bg-primary-hover">
            <Check size={14} /> I understand
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}
