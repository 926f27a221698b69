// Screens that other parts of the page plug into the shell. The shell draws a screen from this
// table when one is registered for its name; until then it shows only a way back to the list.
import type { ReactNode } from "react";
import type { Session } from "../sessions";
import type { SessionStoreSyncApi } from "../storeSync";
import type { MeetingSwitch, Note } from "../components/ui";
import type { CreatePrefill } from "./CreateSession";

export type ScreenName = "list" | "create" | "start" | "connect" | "live" | "detail" | "settings" | "providers";

/** What the shell hands every plugged-in screen. */
export interface ShellApi {
  screen: ScreenName;
  setScreen: (s: ScreenName) => void;
  sync: SessionStoreSyncApi;
  currentSession: Session | undefined;
  currentId: string;
  setCurrentId: (id: string) => void;
  detailId: string;
  requestConfirm: (kind: "delete" | "clear", id: string) => void;
  openDataDialog: () => void;
  showConsent: () => void;
  /** Drag start for a screen's own drag surface (the detail header, the live bar). */
  dragSurface: (e: React.PointerEvent) => void;
  /** The press of a move control: a drag moves the overlay, a click opens or closes the position picker. */
  startMove: (e: React.PointerEvent) => void;
  tooltipsBelow: boolean;
  menusUp: boolean;
  setDetailId: (id: string) => void;
  setPrefill: (p: CreatePrefill | null) => void;
  setCollapsed: (c: boolean) => void;
  /** Notification cards: a note with an id already shown moves to the end. */
  pushNote: (note: Note) => void;
  removeNote: (id: string) => void;
  /** The last `meeting_poll` status and the switch the menus show. */
  meetingStatus: unknown;
  meetingSwitch: MeetingSwitch;
  /** Receives every event of each `meeting_poll` result, in order. */
  setMeetingHandler: (handler: (event: unknown) => void) => void;
  /** The last `servers_status` result. */
  serversStatus: unknown;
  /** Which global shortcuts another application holds ("Shortcut in use by another app: Ctrl+H"), or "". */
  shortcutWarning: string;
  /** Replaces entries of the shortcut action table ("answer", "screenshot", ...). */
  setActions: (actions: Record<string, () => void>) => void;
  /** The ask state the shortcut actions share with the answer panel and the chat row. */
  ask: {
    entries: unknown[];
    setEntries: (e: unknown[]) => void;
    error: string;
    setError: (t: string) => void;
    picked: number | null;
    setPicked: (p: number | null) => void;
    chatOpen: boolean;
    setChatOpen: (o: boolean) => void;
    attachment: unknown;
    setAttachment: (a: unknown) => void;
  };
  /** Stored page settings, each a [value, setter] pair. */
  settings: Record<string, [unknown, (v: never) => void]>;
}

export type ScreenSlot = (shell: ShellApi) => ReactNode;

export const SCREEN_SLOTS: Partial<Record<ScreenName, ScreenSlot>> = {};

export function register_screen(name: ScreenName, slot: ScreenSlot): void {
  SCREEN_SLOTS[name] = slot;
}

/** Hooks that other parts of the page run inside the shell on every render (in a fixed order). */
export type ShellHook = (shell: ShellApi) => void;

export const SHELL_HOOKS: ShellHook[] = [];

/** Registers a shell hook; call at module load, before the shell first renders. */
export function register_shell_hook(hook: ShellHook): void {
  SHELL_HOOKS.push(hook);
}

/** What the page finishes before the application quits (the live session's end), in order. */
export const QUIT_STEPS: (() => Promise<void>)[] = [];

/** Registers a step of the page's quit; call at module load. */
export function register_quit_step(step: () => Promise<void>): void {
  QUIT_STEPS.push(step);
}
