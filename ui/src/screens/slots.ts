// Screens that other parts of the page plug into the shell. The shell draws a screen from this
// table when one is registered for its name; until then it shows only a way back to the list.
import type { ReactNode } from "react";
import type { Session } from "../sessions";
import type { SessionStoreSyncApi } from "../storeSync";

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
  tooltipsBelow: boolean;
  menusUp: boolean;
}

export type ScreenSlot = (shell: ShellApi) => ReactNode;

export const SCREEN_SLOTS: Partial<Record<ScreenName, ScreenSlot>> = {};

export function register_screen(name: ScreenName, slot: ScreenSlot): void {
  SCREEN_SLOTS[name] = slot;
}
