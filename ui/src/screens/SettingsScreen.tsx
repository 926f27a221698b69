// The settings screen: appearance, privacy, providers, the user's data, shortcuts and About with
// the manual update check. Every switch writes its value at once; there is no Save button.
import { useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, ArrowUpRight, LoaderCircle, Minus, Plus, RotateCcw, RefreshCw } from "lucide-react";
import { appCommands } from "../bridge";
import { BRAND, DesktopContext, PROTECTION_UNAVAILABLE, SHORTCUTS, SITE, SITE_LINKS, Switch, cx, update_host, zoom_step, type Theme } from "../components/ui";
import { legacy_copy_status, legacy_ids, read_legacy_copy, remove_legacy_copy } from "./YourDataDialog";

export const SITE_HOST = new URL(SITE).host;
const GITHUB_HOST = "github.com";

export interface UpdateDescription {
  tone: "good" | "warn" | "bad" | "info";
  title: string;
  detail: string;
  latest?: string;
  notes?: string;
  url?: string;
}

/** The failure texts; `host` is the release source's host (the site's when none is given). */
export function update_failure_texts(host: string = SITE_HOST): Record<string, string> {
  return { ...UPDATE_FAILURE_TEXTS, not_found: `The update information was not found on ${host}.` };
}

export const UPDATE_FAILURE_TEXTS: Record<string, string> = {
  timeout: "The check took too long. Try again in a moment.",
  server: "The update server had a problem answering. Try again later.",
  not_found: `The update information was not found on ${SITE_HOST}.`,
  http: "The update server refused the request.",
  malformed: "The update information was not in the expected form, so nothing was changed.",
  unexpected_address: "The update information pointed to an unexpected address, so it was ignored.",
  too_large: "The update information was larger than expected, so it was ignored.",
  redirect: "The update server sent the request somewhere unexpected, so it was stopped.",
  network: "A network problem stopped the check.",
  installed_version: "This build's version number is not valid, so it cannot be compared.",
  source: "The update source is not set up correctly in this build.",
};

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const GITHUB_RELEASE = new RegExp(`^https://${escape(GITHUB_HOST)}/[A-Za-z0-9._-]{1,100}/[A-Za-z0-9._-]{1,100}/releases/tag/[A-Za-z0-9._+-]{1,64}$`);
const site_download = (host: string) => new RegExp(`^https://${escape(host)}/download((?:/[A-Za-z0-9._~-]{1,120})*)/?$`);

/** A GitHub release page, or a download page of `host` (the release source's; the site's when none is given). */
export function is_trusted_download_url(u: unknown, host: string = SITE_HOST): boolean {
  if (typeof u !== "string") return false;
  if (GITHUB_RELEASE.test(u)) return true;
  const m = site_download(host).exec(u);
  if (!m) return false;
  return !m[1].split("/").some((seg) => seg === "." || seg === "..");
}

const UNREADABLE: UpdateDescription = { tone: "bad", title: "The update check failed.", detail: "The result could not be read." };

/** `host` is the host the check asks (the release source's; the site's when none is given). */
export function describe_update_status(status: unknown, host: string = SITE_HOST): UpdateDescription {
  if (typeof status !== "object" || status === null || typeof (status as { state?: unknown }).state !== "string") return UNREADABLE;
  const s = status as Record<string, unknown>;
  const installed = String(s.installed ?? "");
  const latest = String(s.latest ?? "");
  switch (s.state) {
    case "notConfigured":
      return {
        tone: "info",
        title: "Update checking not available yet",
        detail: `This build has no official release source set up, so it contacted nothing. New versions will be announced on ${SITE_HOST}.`,
      };
    case "busy":
      return { tone: "info", title: "A live session is running", detail: "Update checks wait until the session has ended. Nothing was requested." };
    case "upToDate":
      return { tone: "good", title: "You're up to date.", detail: `Installed ${installed}. Latest stable release: ${latest}.`, latest };
    case "ahead":
      return { tone: "good", title: "You're up to date.", detail: `This build (${installed}) is newer than the latest published release (${latest}).`, latest };
    case "available": {
      const published = typeof s.published === "string" && s.published !== "" ? ` Published ${s.published}.` : "";
      const out: UpdateDescription = {
        tone: "warn",
        title: `Version ${latest} is available`,
        detail: `You have ${installed}.${published} Velquin does not download or install updates by itself: open the download page, check the file's checksum there, and install it yourself.`,
        latest,
      };
      if (typeof s.notes === "string" && s.notes !== "") out.notes = s.notes;
      if (is_trusted_download_url(s.url, host)) out.url = s.url as string;
      return out;
    }
    case "noRelease":
      return { tone: "info", title: "No stable release has been published yet.", detail: `Installed ${installed}.` };
    case "offline":
      return { tone: "bad", title: `Could not reach ${host}.`, detail: "Check your internet connection and try again." };
    case "rateLimited": {
      const n = s.retryMinutes;
      const detail = typeof n === "number" && n !== 0 ? `Try again in about ${n} minute${n === 1 ? "" : "s"}.` : "Try again later.";
      return { tone: "warn", title: "The update server is limiting requests from your network.", detail };
    }
    case "failed": {
      const code = typeof s.code === "string" ? s.code : "";
      const texts = update_failure_texts(host);
      return {
        tone: "bad",
        title: "The update check failed.",
        detail: Object.prototype.hasOwnProperty.call(texts, code) ? texts[code] : "Something went wrong. Nothing was changed.",
      };
    }
    default:
      return UNREADABLE;
  }
}

const SMALL = "flex h-8 shrink-0 items-center gap-1 rounded-[10px] border border-line bg-surface px-3 text-[14px] font-medium shadow-[0_1px_1px_rgba(0,0,0,0.05)] hover:bg-frame disabled:opacity-50";
// The chosen theme: the frame background, and an ink border so it reads in both themes.
const SMALL_PRESSED = SMALL.replace("border-line", "border-ink").replace("bg-surface", "bg-frame font-semibold");
const SQUARE = "flex size-8 shrink-0 items-center justify-center rounded-[10px] border border-line bg-surface shadow-[0_1px_1px_rgba(0,0,0,0.05)] hover:bg-frame";
const TONE: Record<UpdateDescription["tone"], string> = {
  good: "text-green-700 [[data-theme=dark]_&]:text-green-400",
  bad: "text-red-700 [[data-theme=dark]_&]:text-red-400",
  warn: "text-amber-700 [[data-theme=dark]_&]:text-amber-400",
  info: "text-ink",
};

export function SettingsSection({ title, testid, children }: { title: string; testid: string; children: ReactNode }) {
  return (
    <section data-testid={testid} className="flex flex-col gap-3 rounded-xl border border-line p-3">
      <h3 className="-mb-1 text-[14px] font-semibold">{title}</h3>
      {children}
    </section>
  );
}

export function SettingsRow({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-3">
      <div className="min-w-0">
        <div className="text-[14px] font-medium">{label}</div>
        {hint && <p className="text-[13px] leading-5 text-muted">{hint}</p>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function UpdatePanel({ check = appCommands.checkForUpdates, open = appCommands.openExternal }: { check?: () => Promise<unknown>; open?: (url: string) => Promise<void> }) {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateDescription | null>(null);
  // The host this build's check asks; none when it has no release source.
  const host = update_host(useContext(DesktopContext).updateSite);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const run = async () => {
    setChecking(true);
    let described: UpdateDescription;
    try {
      described = describe_update_status(await check(), host ?? SITE_HOST);
    } catch {
      described = { tone: "bad", title: "The update check failed.", detail: "The app could not run the check." };
    }
    if (!mounted.current) return;
    setResult(described);
    setChecking(false);
  };
  return (
    <div data-testid="settings-update" className="flex flex-col gap-2">
      <SettingsRow label="Installed version">
        <span data-testid="settings-update-installed" className="text-[14px]">
          {BRAND.version}
        </span>
      </SettingsRow>
      <SettingsRow label="Latest stable version">
        <span data-testid="settings-update-latest" className="text-[14px]">
          {result?.latest ?? (result ? "Unknown" : "Not checked yet")}
        </span>
      </SettingsRow>
      <div className="flex flex-wrap gap-2">
        <button type="button" data-testid="settings-update-check" disabled={checking} onClick={() => void run()} className={SMALL}>
          {checking ? <LoaderCircle size={14} className="animate-spin" /> : <RefreshCw size={14} />} {checking ? "Checking\u2026" : "Check for updates"}
        </button>
        {result?.url && (
          <button type="button" data-testid="settings-update-open" onClick={() => void open(result.url!)} className={SMALL}>
            Open download page <ArrowUpRight size={14} />
          </button>
        )}
      </div>
      <div data-testid="settings-update-status" role="status" aria-live="polite" className="text-[13px]">
        {result && (
          <>
            <p className={cx("font-medium", TONE[result.tone])}>{result.title}</p>
            {result.detail && <p className="text-muted">{result.detail}</p>}
            {result.notes && (
              <pre data-testid="settings-update-notes" className="mt-1 max-h-[160px] overflow-y-auto rounded-lg border border-line p-2 font-sans text-[13px] break-words whitespace-pre-wrap text-muted">
                {result.notes}
              </pre>
            )}
          </>
        )}
      </div>
      <p data-testid="settings-update-about" className="text-[13px] text-muted">
        {host
          ? `Checking is manual. It asks ${host} for the latest version number only (the site's host sees your IP address, like any visit). Nothing about you or your sessions is sent, and nothing is downloaded or installed.`
          : "This build checks for no updates: it has no release source set up, so checking asks nothing, and nothing is downloaded or installed."}
      </p>
    </div>
  );
}

export interface SettingsScreenProps {
  onBack: () => void;
  theme: Theme;
  onTheme: (t: Theme) => void;
  zoom: number;
  onZoom: (z: number) => void;
  isPrivate: boolean;
  onPrivate: (v: boolean) => void;
  meetingDetect: { enabled: boolean; supported: boolean; error: string | null; onChange: (on: boolean) => void };
  onProviders: () => void;
  onYourData: () => void;
  onShowNotice: () => void;
  useMic: boolean;
  onUseMic: (v: boolean) => void;
  shortcutsOn: boolean;
  onShortcutsOn: (v: boolean) => void;
  presenting: boolean;
  onPresenting: (v: boolean) => void;
  databaseIds: string[];
  storeReady: boolean;
  openLink?: (url: string) => void;
}

// A settings row whose control is a switch named like the row.
function SwitchRow(p: { testid: string; label: string; hint: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <SettingsRow label={p.label} hint={p.hint}>
      <span data-testid={p.testid}>
        <Switch label={p.label} checked={p.checked} onChange={p.onChange} disabled={p.disabled} />
      </span>
    </SettingsRow>
  );
}

export function SettingsScreen(p: SettingsScreenProps) {
  const [legacyText, setLegacyText] = useState<string | null>(() => read_legacy_copy());
  const [confirming, setConfirming] = useState(false);
  // The old copy can be large and the shell re-renders while the panel is dragged: parse it once.
  const legacyIds = useMemo(() => legacy_ids(legacyText), [legacyText]);
  const legacy = legacy_copy_status(legacyIds, p.databaseIds, p.storeReady);
  const openLink = p.openLink ?? ((url: string) => void appCommands.openExternal(url));
  const protectable = useContext(DesktopContext).captureProtection;
  const themes: [Theme, string][] = [
    ["light", "Light"],
    ["dark", "Dark"],
    ["system", "System"],
  ];
  return (
    <div data-testid="settings-screen" className="flex min-h-0 flex-1 flex-col overflow-hidden rounded-[20px] border border-line bg-surface">
      <div data-testid="settings-body" className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-4">
        <div>
          <h2 className="text-[16px] font-medium">Settings</h2>
          <p className="text-[14px] text-muted">Everything is stored only on this computer.</p>
        </div>
        <SettingsSection title="Appearance" testid="settings-appearance">
          <SettingsRow label="Theme">
            <div role="group" aria-label="Theme" className="flex gap-1">
              {themes.map(([value, label]) => (
                <button
                  key={value}
                  type="button"
                  data-testid={`settings-theme-${value}`}
                  aria-pressed={p.theme === value}
                  onClick={() => p.onTheme(value)}
                  className={p.theme === value ? SMALL_PRESSED : SMALL}
                >
                  {label}
                </button>
              ))}
            </div>
          </SettingsRow>
          <SettingsRow label="Size" hint={`${Math.round(p.zoom * 100)}%`}>
            <div className="flex gap-1">
              <button type="button" data-testid="settings-zoom-down" aria-label="Smaller" onClick={() => p.onZoom(zoom_step(p.zoom, -0.1))} className={SQUARE}>
                <Minus size={14} />
              </button>
              <button type="button" data-testid="settings-zoom-up" aria-label="Larger" onClick={() => p.onZoom(zoom_step(p.zoom, 0.1))} className={SQUARE}>
                <Plus size={14} />
              </button>
              <button type="button" data-testid="settings-zoom-reset" aria-label="Reset size" onClick={() => p.onZoom(1)} className={SQUARE}>
                <RotateCcw size={14} />
              </button>
            </div>
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title="Privacy" testid="settings-privacy">
          {/* Where the desktop cannot hide Velquin the switch shows the truth (off) and cannot be
              changed; the stored wish is kept for a desktop that can. */}
          <SwitchRow
            testid="settings-private"
            label="Hide Velquin from screen sharing"
            hint={
              protectable
                ? "Asks Windows to leave Velquin out of screen sharing and recordings. It cannot stop a camera pointed at your screen, and some apps ignore it: check your conferencing app (Zoom needs the Advanced capture with window filtering setting)."
                : `${PROTECTION_UNAVAILABLE} Your choice is kept for a desktop that can hide it.`
            }
            checked={protectable && p.isPrivate}
            disabled={!protectable}
            onChange={p.onPrivate}
          />
          <SwitchRow
            testid="settings-presentation"
            label="Presentation mode"
            hint="For when you are presenting or recording: hides hover tooltips, automatic cards (such as Meeting detected) and the screenshot preview. Errors, consent notices and anything about a session that is still running are always shown. It does not hide Velquin itself and does not detect screen sharing: you turn it on."
            checked={p.presenting}
            onChange={p.onPresenting}
          />
          <SwitchRow
            testid="settings-use-mic"
            label="Use my microphone in sessions"
            hint="Off means system audio only: when you connect, no microphone is opened at all and your own voice is not transcribed. You can also change this on the Connect screen."
            checked={p.useMic}
            onChange={p.onUseMic}
          />
          <SwitchRow
            testid="settings-meeting-detect"
            label="Meeting Detect"
            hint={
              p.meetingDetect.supported
                ? "Offers to start a session when a call app starts using your microphone. Runs on this computer only; no audio is captured."
                : "Not available on this system."
            }
            checked={p.meetingDetect.enabled}
            disabled={!p.meetingDetect.supported}
            onChange={(on) => p.meetingDetect.onChange(on)}
          />
          {p.meetingDetect.error && <p className="text-[13px] break-words text-danger">{p.meetingDetect.error}</p>}
          <p className="text-[13px] text-muted">
            Only use Velquin where AI assistance, recording and transcription are allowed, and get any consent the law or the other people require.
          </p>
          <div>
            <button type="button" data-testid="settings-show-notice" onClick={p.onShowNotice} className={SMALL}>
              Read the ground rules again
            </button>
          </div>
        </SettingsSection>
        <SettingsSection title="AI and speech providers" testid="settings-providers">
          <SettingsRow label="Providers" hint="Choose where speech is transcribed and which AI writes answers, set API keys, and start local models automatically.">
            <button type="button" data-testid="settings-open-providers" onClick={p.onProviders} className={SMALL}>
              Open Providers
            </button>
          </SettingsRow>
        </SettingsSection>
        <SettingsSection title="Your data" testid="settings-data">
          <SettingsRow
            label="Export, import and delete"
            hint="Back up or move your sessions, or delete sessions, provider settings, saved keys and downloaded models. Each deletion is separate and needs confirmation."
          >
            <button type="button" data-testid="settings-open-data" onClick={p.onYourData} className={SMALL}>
              Your data
            </button>
          </SettingsRow>
          {legacy.present && (
            <div data-testid="settings-legacy" className="rounded-[10px] border border-line bg-frame p-3">
              <p className="text-[14px] font-medium">Old browser-storage copy of your sessions</p>
              <p className="text-[13px] text-muted">
                Earlier versions kept sessions in the app's browser storage. They were copied into the local database and the old copy was left in place. You can remove it now that the
                database has everything.
              </p>
              <div className="mt-2 flex flex-wrap items-center gap-2">
                {legacy.canRemove && !confirming && (
                  <button type="button" data-testid="settings-legacy-remove" onClick={() => setConfirming(true)} className={SMALL}>
                    Remove the old copy{"\u2026"}
                  </button>
                )}
                {legacy.canRemove && confirming && (
                  <>
                    <p className="w-full text-[13px]">This cannot be undone. Your sessions in the database are not touched.</p>
                    <button
                      type="button"
                      data-testid="settings-legacy-confirm"
                      onClick={() => {
                        remove_legacy_copy();
                        setLegacyText(null);
                        setConfirming(false);
                      }}
                      className={`${SMALL.replace("border-line", "border-danger/50")} text-danger`}
                    >
                      Remove it
                    </button>
                    <button type="button" data-testid="settings-legacy-cancel" onClick={() => setConfirming(false)} className={SMALL}>
                      Keep it
                    </button>
                  </>
                )}
                {!legacy.canRemove && (
                  <p data-testid="settings-legacy-blocked" className="text-[13px]">
                    {legacy.reason}
                  </p>
                )}
              </div>
            </div>
          )}
        </SettingsSection>
        <SettingsSection title="Shortcuts" testid="settings-shortcuts">
          <SwitchRow
            testid="settings-shortcuts-on"
            label="Global keyboard shortcuts"
            hint="While a session is live these keys work in every app, which means other apps do not receive them (for example Ctrl+Backspace and Ctrl+Left or Right in a text box). Turn them off if they get in the way: every button on screen still works. The keys themselves cannot be changed in this version."
            checked={p.shortcutsOn}
            onChange={p.onShortcutsOn}
          />
          <p className="text-[13px] text-muted">{p.shortcutsOn ? "These work while a session is live." : "Off: none of these keys is used, and other apps keep them."}</p>
          <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1.5 text-[14px]">
            {SHORTCUTS.map(([keys, what]) => (
              <div key={keys} className="contents">
                <dt className="font-medium">{keys}</dt>
                <dd className="text-muted">{what}</dd>
              </div>
            ))}
          </dl>
        </SettingsSection>
        <SettingsSection title="About" testid="settings-about">
          <p className="text-[14px]">
            {BRAND.name} {BRAND.version}. {BRAND.slogan}
          </p>
          <UpdatePanel />
          <div className="flex flex-wrap gap-2">
            {SITE_LINKS.map((l, i) => (
              <button key={l.url} type="button" data-testid={`settings-link-${i}`} onClick={() => openLink(l.url)} className={SMALL}>
                {l.label} <ArrowUpRight size={14} />
              </button>
            ))}
          </div>
        </SettingsSection>
      </div>
      <div className="shrink-0 border-t border-line p-4">
        <button
          type="button"
          data-testid="settings-back"
          onClick={p.onBack}
          className="flex h-11 w-full items-center justify-center gap-2 rounded-xl border border-line bg-surface text-[14px] font-medium hover:bg-frame"
        >
          <ArrowLeft size={14} /> Back
        </button>
      </div>
    </div>
  );
}
