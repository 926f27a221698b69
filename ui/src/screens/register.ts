// Imported once by the page's entry to plug the session detail, settings and data dialog into the shell.
import { createElement } from "react";
import { appCommands, storeCommands } from "../bridge";
import { SCREEN_DIALOGS } from "../OverlayApp";
import { flag_answer } from "../sessions";
import type { Theme } from "../components/ui";
import { register_screen, type ShellApi } from "./slots";
import { SessionDetailScreen, timeline_file_name, timeline_text } from "./SessionDetail";
import { SettingsScreen } from "./SettingsScreen";
import { after_pending_saves, YourDataDialog } from "./YourDataDialog";

function detail(shell: ShellApi) {
  const session = shell.sync.sessions.find((s) => s.id === shell.detailId);
  if (!session) return null;
  return createElement(SessionDetailScreen, {
    key: session.id,
    session,
    onClose: () => shell.setScreen("list"),
    onClear: () => shell.requestConfirm("clear", session.id),
    onDelete: () => shell.requestConfirm("delete", session.id),
    onReport: (entryId: string) => shell.sync.setSessions((list) => flag_answer(list, session.id, entryId)),
    onDownload: () => {
      const now = Date.now();
      return appCommands.saveTextFile(timeline_file_name(session, now), timeline_text(session, now));
    },
    onDragStart: shell.dragSurface,
  });
}

function setting<T>(shell: ShellApi, key: string, fallback: T): [T, (v: T) => void] {
  const pair = shell.settings[key];
  if (!pair) return [fallback, () => {}];
  return [pair[0] as T, pair[1] as unknown as (v: T) => void];
}

function settings(shell: ShellApi) {
  const [theme, setTheme] = setting<Theme>(shell, "theme", "light");
  const [zoom, setZoom] = setting<number>(shell, "zoom", 1);
  const [isPrivate, setPrivate] = setting<boolean>(shell, "privateMode", true);
  const [useMic, setUseMic] = setting<boolean>(shell, "useMic", true);
  const [shortcutsOn, setShortcutsOn] = setting<boolean>(shell, "shortcuts", true);
  const [presenting, setPresenting] = setting<boolean>(shell, "presentation", false);
  const sw = shell.meetingSwitch;
  return createElement(SettingsScreen, {
    onBack: () => shell.setScreen("list"),
    theme,
    onTheme: setTheme,
    zoom,
    onZoom: setZoom,
    isPrivate,
    onPrivate: setPrivate,
    meetingDetect: { enabled: sw.enabled, supported: sw.supported, error: sw.error, onChange: sw.change },
    onProviders: () => shell.setScreen("providers"),
    onYourData: shell.openDataDialog,
    onShowNotice: shell.showConsent,
    useMic: useMic !== false,
    onUseMic: setUseMic,
    shortcutsOn: shortcutsOn !== false,
    onShortcutsOn: setShortcutsOn,
    presenting: presenting === true,
    onPresenting: setPresenting,
    databaseIds: shell.sync.sessions.map((s) => s.id),
    storeReady: shell.sync.phase === "store",
  });
}

export function register_data_screens(): void {
  register_screen("detail", detail);
  register_screen("settings", settings);
  SCREEN_DIALOGS.data = ({ close, sync }) =>
    createElement(YourDataDialog, {
      onClose: close,
      onSessionsDeleted: sync.reset,
      onImported: sync.reload,
      // A session ended a moment ago may still be waiting for its save.
      commands: after_pending_saves(storeCommands, sync.flush),
      // Opened from the More menu, whose item is gone once the menu closes: focus goes to More.
      returnFocus: () => document.querySelector<HTMLElement>('[data-testid="more"]'),
    });
}

register_data_screens();
