// The page's root: which screen shows, the collapsed bubble, theme, zoom, capture protection,
// menus, consent, confirmations, the shortcuts and the shell's polls. Screens get callbacks.
import { isolate } from "./bidi";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeft, EllipsisVertical, Minimize2, Move, Server, X } from "lucide-react";
import {
  PERSISTENT_DEFAULTS,
  appCommands,
  askCommands,
  captureCommands,
  liveCommands,
  load_app_flags,
  meetingCommands,
  overlayCommands,
  persistent_state,
  send_regions,
  serverCommands,
} from "./bridge";
import {
  BRAND,
  ConfirmDialog,
  ConsentNotice,
  DesktopContext,
  IconButton,
  NO_PROMISES,
  Logo,
  LogoMark,
  MoreMenu,
  NotificationStack,
  PresentationContext,
  Tooltip,
  desktop_from_flags,
  push_note,
  type Desktop,
  type MeetingSwitch,
  type Note,
} from "./components/ui";
import {
  CREATE_PANEL_WIDTH,
  DETAIL_PANEL_HEIGHT,
  DETAIL_PANEL_WIDTH,
  DRAG_THRESHOLD,
  PANEL_HEIGHT,
  PANEL_WIDTH,
  START_PANEL_HEIGHT,
  browser_region_environment,
  centred_position,
  clamp_panel_position,
  install_focus_rules,
  panel_height,
  panel_style,
  panel_width_limit,
  placed_position,
  start_region_reporter,
  stored_position,
  tooltips_below,
  type Anchor,
  type Pos,
} from "./regions";
import { useSessionStoreSync } from "./storeSync";
import {
  clear_timeline,
  current_session,
  delete_session,
  end_live_session,
  latest_session,
  make_session,
} from "./sessions";
import type { SortKey } from "./sessionList";
import { build_prompt_parts, join_prompt_parts } from "./prompt/systemPrompt";
import { SessionListScreen } from "./screens/SessionList";
import { CreateSessionScreen, type CreatePrefill } from "./screens/CreateSession";
import { QUIT_STEPS, SCREEN_SLOTS, SHELL_HOOKS, type ScreenName, type ShellApi } from "./screens/slots";
import { PositionPicker } from "./components/PositionPicker";
import { useDismiss } from "./components/dismiss";
import { useLoadFocus, useViewFocus } from "./components/viewFocus";

type Defaults = typeof PERSISTENT_DEFAULTS;

function usePageSettings() {
  const use = <K extends keyof Defaults>(key: K) => persistent_state<Defaults[K]>(key, PERSISTENT_DEFAULTS[key]);
  return {
    theme: use("cvl.theme"),
    zoom: use("cvl.zoom"),
    privateMode: use("cvl.private.v2"),
    pos: use("cvl.pos"),
    anchor: use("cvl.anchor"),
    consent: use("cvl.consent.v1"),
    sort: use("cvl.sort"),
    opacity: use("cvl.opacity"),
    fontScale: use("cvl.fontScale"),
    useMic: use("cvl.useMic.v1"),
    devices: use("cvl.devices"),
    shortcuts: use("cvl.shortcuts.v1"),
    presentation: use("cvl.presentation.v1"),
  };
}

export const SERVERS_POLL_MS = 1500;
export const MEETING_POLL_MS = 1000;
/** How often the shortcuts are asked for again while another application holds one of them. */
export const SHORTCUT_RETRY_MS = 5000;

export interface MeetingStatus {
  enabled: boolean;
  supported: boolean;
  monitoring: boolean;
  error: string | null;
  state: unknown;
  events: unknown[];
}

export function shortcut_warning(labels: unknown): string {
  if (!Array.isArray(labels) || labels.length === 0) return "";
  return `Shortcut${labels.length > 1 ? "s" : ""} in use by another app: ${labels.join(", ")}`;
}

/** `next`, or `prev` when both have the same JSON text (a poll that brought nothing new). */
export function same_json<T>(prev: T, next: T): T {
  if (prev === next) return prev;
  try {
    return JSON.stringify(prev) === JSON.stringify(next) ? prev : next;
  } catch {
    return next;
  }
}

/** Answer paging: with no answers nothing changes. */
export function step_answer(picked: number | null, count: number, delta: 1 | -1): number | null {
  if (count === 0) return picked;
  const p = picked ?? count - 1;
  return delta < 0 ? Math.max(0, p - 1) : Math.min(count - 1, p + 1);
}

interface DragState {
  offX: number;
  offY: number;
  startX: number;
  startY: number;
  kind: "button" | "bubble" | "logo" | "blank";
  moved: boolean;
}

export function OverlayApp() {
  const settings = usePageSettings();
  const [theme, setTheme] = settings.theme;
  const [zoom, setZoom] = settings.zoom;
  const [privateMode, setPrivate] = settings.privateMode;
  const [pos, setPos] = settings.pos;
  const [anchor, setAnchor] = settings.anchor;
  const [consent, setConsent] = settings.consent;
  const [sort, setSort] = settings.sort;
  const [shortcutsOn] = settings.shortcuts;
  const [presentation] = settings.presentation;

  const sync = useSessionStoreSync();
  const { sessions, setSessions } = sync;

  const [screen, setScreen] = useState<ScreenName>("list");
  const [collapsed, setCollapsed] = useState(false);
  const [openMenu, setOpenMenu] = useState<"none" | "more" | "sort">("none");
  const [currentId, setCurrentId] = useState("");
  const [detailId, setDetailId] = useState("");
  const [prefill, setPrefill] = useState<CreatePrefill | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "delete" | "clear"; id: string } | null>(null);
  const [dataDialog, setDataDialog] = useState(false);
  const [firstRun, setFirstRun] = useState(false);
  const [flagsSettled, setFlagsSettled] = useState(false);
  const [desktop, setDesktop] = useState<Desktop>(NO_PROMISES);
  const [consentRequested, setConsentRequested] = useState(false);
  const [consentDismissed, setConsentDismissed] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [servers, setServers] = useState<unknown>(null);
  const [meeting, setMeeting] = useState<MeetingStatus | null>(null);
  const [notes, setNotes] = useState<Note[]>([]);
  const [shortcutWarning, setShortcutWarning] = useState("");
  const [winH, setWinH] = useState(() => window.innerHeight);
  const [winW, setWinW] = useState(() => window.innerWidth);
  // The visible block's measured size, so that a block that grows (an answer panel, a longer
  // screen) is kept inside the window too.
  const [blockSize, setBlockSize] = useState("");
  const [askEntries, setAskEntries] = useState<unknown[]>([]);
  const [askError, setAskError] = useState("");
  const [pickedAnswer, setPickedAnswer] = useState<number | null>(null);
  const [chatOpen, setChatOpen] = useState(false);
  const chatOpenRef = useRef(chatOpen);
  chatOpenRef.current = chatOpen;
  const [attachment, setAttachment] = useState<unknown>(null);
  const blockRef = useRef<HTMLElement | null>(null);

  const current = current_session(sessions, currentId);

  // Start-up: flags once; a seed goes to the store sync, which uses it only for an empty list.
  useEffect(() => {
    let live = true;
    load_app_flags().then(
      (f) => {
        if (!live) return;
        sync.seed(f?.seed_sessions);
        setFirstRun(Boolean(f?.first_run_notice));
        setDesktop(desktop_from_flags(f));
        setFlagsSettled(true);
      },
      () => live && setFlagsSettled(true),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // First placement: centred for a standard panel before anything is shown.
  useLayoutEffect(() => {
    // Centred for the panel as it will be drawn: its height fitted to the window.
    if (!pos)
      setPos(
        centred_position(
          { w: window.innerWidth, h: window.innerHeight },
          { w: Math.min(PANEL_WIDTH, panel_width_limit(window.innerWidth, zoom)), h: panel_height(PANEL_HEIGHT, window.innerHeight, zoom) },
          zoom,
        ),
      );
  }, [pos, setPos, zoom]);

  useEffect(() => {
    const onResize = () => {
      setWinH(window.innerHeight);
      setWinW(window.innerWidth);
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // The list panel's width as drawn: the stored free position is the list's.
  const listWidth = Math.min(PANEL_WIDTH, panel_width_limit(winW, zoom));
  // Keep a free block inside the window: also on the first render after start-up (the block
  // appears only once the flags are in) and whenever the block itself changes size. The block is
  // measured before the page is painted, so that a wider screen is drawn in its place at once. A
  // block wider than the list is placed around the list's position (`placed_position`) without
  // changing it, so that the list comes back where it was.
  useLayoutEffect(() => {
    if (!blockRef.current) return;
    const b = blockRef.current.getBoundingClientRect();
    const size = `${Math.round(b.width)}x${Math.round(b.height)}`;
    if (size !== blockSize) setBlockSize(size);
    if (anchor || !pos || b.width / (zoom > 0 ? zoom : 1) > listWidth + 0.5) return;
    const next = clamp_panel_position(pos, { w: b.width, h: b.height }, { w: window.innerWidth, h: window.innerHeight }, zoom);
    if (next.x !== pos.x || next.y !== pos.y) setPos(next);
  }, [pos, anchor, zoom, screen, winH, winW, collapsed, flagsSettled, blockSize, listWidth, setPos]);
  const blockEl = useRef<HTMLElement | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const trackBlock = useCallback((el: HTMLElement | null) => {
    blockRef.current = el;
    if (el === blockEl.current) return;
    blockEl.current = el;
    observer.current?.disconnect();
    if (!el || typeof ResizeObserver === "undefined") return;
    observer.current = new ResizeObserver(() => {
      const r = el.getBoundingClientRect();
      setBlockSize(`${Math.round(r.width)}x${Math.round(r.height)}`);
    });
    observer.current.observe(el);
  }, []);
  useEffect(() => () => observer.current?.disconnect(), []);

  useEffect(() => start_region_reporter((rects) => send_regions(rects as unknown as never[]), browser_region_environment()), []);
  useEffect(() => install_focus_rules(overlayCommands.focus, overlayCommands.release), []);

  // Theme: the stored choice, with "system" following the media query as it changes.
  useEffect(() => {
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    const apply = () => {
      const dark = theme === "dark" || (theme === "system" && Boolean(mq?.matches));
      document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
    };
    apply();
    if (theme !== "system" || !mq) return;
    mq.addEventListener?.("change", apply);
    return () => mq.removeEventListener?.("change", apply);
  }, [theme]);

  useEffect(() => {
    void appCommands.setProtection(privateMode);
  }, [privateMode]);

  // Global shortcuts only on the live screen with the switch on. A shortcut another application
  // holds may be let go later: while the notice names one, they are asked for again from time to
  // time, and the notice goes once all of them are registered.
  const shortcutsWanted = screen === "live" && shortcutsOn;
  useEffect(() => {
    if (!shortcutsWanted) return;
    let live = true;
    let taken = false;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const enable = () => {
      retry = null;
      overlayCommands.enable(true).then(
        (labels) => {
          if (!live) return;
          const warning = shortcut_warning(labels);
          taken = warning !== "";
          setShortcutWarning(warning);
          if (taken) retry = setTimeout(enable, SHORTCUT_RETRY_MS);
        },
        () => {
          if (live && taken) retry = setTimeout(enable, SHORTCUT_RETRY_MS);
        },
      );
    };
    enable();
    return () => {
      live = false;
      if (retry !== null) clearTimeout(retry);
      overlayCommands.enable(false).catch(() => {});
      setShortcutWarning("");
    };
  }, [shortcutsWanted]);

  const quitRef = useRef<() => void>(() => {});
  const answersCount = askEntries.length;
  const actions: Record<string, () => void> = {
    answer: () => {
      setAskError("");
      setPickedAnswer(null);
      const parts = build_prompt_parts(current);
      askCommands.start(join_prompt_parts(parts), null, false, parts).catch((e) => setAskError(String(e)));
    },
    screenshot: () => {
      setAskError("");
      setPickedAnswer(null);
      captureCommands
        .capture()
        .then(() => {
          const parts = build_prompt_parts(current);
          return askCommands.start(join_prompt_parts(parts), null, true, parts);
        })
        .catch((e) => setAskError(String(e)));
    },
    "attach-screenshot": () => {
      setAskError("");
      chatOpenRef.current = true;
      setChatOpen(true);
      captureCommands.capture().then(setAttachment, (e) => setAskError(String(e)));
    },
    chat: () => {
      const open = !chatOpenRef.current;
      chatOpenRef.current = open;
      setChatOpen(open);
      if (open) void overlayCommands.focus();
    },
    "clear-transcript": () => void liveCommands.clear(),
    "clear-answers": () => {
      setAskError("");
      setPickedAnswer(null);
      void askCommands.clear();
      setAskEntries([]);
    },
    "prev-answer": () => setPickedAnswer((p) => step_answer(p, answersCount, -1)),
    "next-answer": () => setPickedAnswer((p) => step_answer(p, answersCount, 1)),
    hide: () => setCollapsed((c) => !c),
    show: () => setCollapsed(false),
    // The native side asks for the page's own end before it quits (a signal, the tray's Quit).
    quit: () => quitRef.current(),
  };
  const extraActions = useRef<Record<string, () => void>>({});
  const actionsRef = useRef(actions);
  actionsRef.current = actions;
  useEffect(
    () =>
      overlayCommands.onPress((action) => {
        const own = (t: Record<string, () => void>) => (Object.prototype.hasOwnProperty.call(t, action) ? t[action] : undefined);
        (own(extraActions.current) ?? own(actionsRef.current))?.();
      }),
    [],
  );

  // The meeting poll, while detection is on or its state is not known yet: while it is off no
  // event can come, and only this page's switch turns it on again (its answer restarts the
  // poll). An answer equal to the last one keeps the old value, so that an idle page does not
  // render itself again on every poll.
  const meetingHandler = useRef<(event: unknown) => void>(() => {});
  const meetingOn = meeting === null || meeting.enabled !== false;
  useEffect(() => {
    if (!meetingOn) return;
    let live = true;
    const meet = () =>
      meetingCommands.poll().then(
        (m) => {
          if (!live) return;
          const status = m as MeetingStatus;
          setMeeting((prev) => same_json(prev, status));
          for (const ev of status?.events ?? []) meetingHandler.current(ev);
        },
        () => {},
      );
    void meet();
    const b = setInterval(meet, MEETING_POLL_MS);
    return () => {
      live = false;
      clearInterval(b);
    };
  }, [meetingOn]);

  // The local servers' status is shown by the connect screen alone: it is asked for while that
  // screen is up (at once, then every SERVERS_POLL_MS), not all day long by an idle overlay.
  const serversShown = screen === "connect";
  useEffect(() => {
    if (!serversShown) return;
    let live = true;
    const servers = () => serverCommands.status().then((s) => live && setServers((prev: unknown) => same_json(prev, s)), () => {});
    void servers();
    const a = setInterval(servers, SERVERS_POLL_MS);
    return () => {
      live = false;
      clearInterval(a);
    };
  }, [serversShown]);

  const anyLive = sessions.some((s) => s.status === "live");
  useEffect(() => {
    void meetingCommands.sessionActive(anyLive);
  }, [anyLive]);

  // A press outside every menu, or Escape, closes the open menu.
  useDismiss(true, "[data-menu-keep]", () => setOpenMenu("none"));

  // Keyboard focus follows the screen: back to the control that left a screen when it returns,
  // else the new screen's first field or heading.
  const viewName = collapsed ? "bubble" : screen === "detail" && !sessions.some((s) => s.id === detailId) ? "list" : screen;
  useViewFocus(viewName, () => blockRef.current);
  useLoadFocus(viewName, () => blockRef.current);

  const meetingSwitch: MeetingSwitch = {
    enabled: meeting?.enabled ?? false,
    supported: meeting?.supported ?? false,
    error: meeting?.error ?? null,
    change: (on) => {
      meetingCommands.setEnabled(on).then((m) => setMeeting(m as MeetingStatus), () => {});
    },
  };

  // Quitting ends a live session as the End choice does (its last lines, its real end time),
  // waits for the save, and then lets the native side go on with its own exit steps.
  const quitting = useRef(false);
  const quit = useCallback(() => {
    if (quitting.current) return;
    quitting.current = true;
    void (async () => {
      for (const step of QUIT_STEPS) {
        try {
          await step();
        } catch {
          // What could not be finished is closed below; the native side quits after its limit anyway.
        }
      }
      setSessions((list) => end_live_session(list, Date.now()));
      await sync.flush().catch(() => {});
      await appCommands.quit();
      quitting.current = false;
    })();
  }, [setSessions, sync]);
  quitRef.current = quit;

  // Dragging and the position picker.
  const drag = useRef<DragState | null>(null);
  const startDrag = (kind: DragState["kind"]) => (e: React.PointerEvent) => {
    if (!pos) return;
    const z = zoom > 0 ? zoom : 1;
    // The block's corner as drawn (anchored, or placed around the list's position).
    let corner: Pos = pos;
    if (blockRef.current) {
      const b = blockRef.current.getBoundingClientRect();
      corner = { x: b.left / z, y: b.top / z };
    }
    drag.current = { offX: e.clientX / z - corner.x, offY: e.clientY / z - corner.y, startX: e.clientX, startY: e.clientY, kind, moved: false };
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
  };
  const moveDrag = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.moved) {
      if (Math.hypot(e.clientX - d.startX, e.clientY - d.startY) < DRAG_THRESHOLD) return;
      d.moved = true;
      setPickerOpen(false);
      setAnchor(null);
    }
    const z = zoom > 0 ? zoom : 1;
    const b = blockRef.current?.getBoundingClientRect();
    const w = b?.width ?? PANEL_WIDTH;
    const h = b?.height ?? PANEL_HEIGHT;
    const x = Math.min(Math.max(0, e.clientX / z - d.offX), Math.max(0, (window.innerWidth - w) / z));
    const y = Math.min(Math.max(0, e.clientY / z - d.offY), Math.max(0, (window.innerHeight - h) / z));
    setPos(stored_position({ x, y }, { w, h }, zoom, listWidth));
  };
  const endDrag = () => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved) return;
    if (d.kind === "button") setPickerOpen((o) => !o);
    else if (d.kind === "logo") setCollapsed(true);
    else if (d.kind === "bubble") setCollapsed(false);
  };
  const dragSurface = (e: React.PointerEvent) => {
    const t = e.target as Element;
    if (t.closest("button, input, select, textarea, a, [data-nodrag]")) return;
    startDrag(t.closest("[data-logo]") ? "logo" : "blank")(e);
  };
  const dragHandlers = { onPointerMove: moveDrag, onPointerUp: endDrag, onPointerCancel: endDrag };

  const below = tooltips_below(anchor as Anchor | null, pos);

  const performDelete = (id: string) => {
    setSessions((list) => delete_session(list, id));
    if (detailId === id && screen === "detail") setScreen("list");
    if (currentId === id) setCurrentId("");
  };

  const confirmSession = confirm ? sessions.find((s) => s.id === confirm.id) : undefined;
  const showConsent =
    consentRequested || (firstRun && !consentDismissed && (!consent || (consent as { version: number }).version < 1));

  const shell: ShellApi = {
    screen,
    setScreen,
    sync,
    currentSession: current,
    currentId,
    setCurrentId,
    detailId,
    requestConfirm: (kind, id) => setConfirm({ kind, id }),
    openDataDialog: () => setDataDialog(true),
    showConsent: () => setConsentRequested(true),
    dragSurface,
    startMove: startDrag("button"),
    tooltipsBelow: below,
    menusUp: (anchor as Anchor | null)?.v === "bottom",
    setDetailId,
    setPrefill,
    setCollapsed,
    pushNote: (note) => setNotes((list) => push_note(list, note)),
    removeNote: (id) => setNotes((list) => list.filter((n) => n.id !== id)),
    meetingStatus: meeting,
    meetingSwitch,
    setMeetingHandler: (handler) => void (meetingHandler.current = handler),
    serversStatus: servers,
    shortcutWarning,
    setActions: (table) => void (extraActions.current = { ...extraActions.current, ...table }),
    ask: {
      entries: askEntries,
      setEntries: setAskEntries,
      error: askError,
      setError: setAskError,
      picked: pickedAnswer,
      setPicked: setPickedAnswer,
      chatOpen,
      setChatOpen: (o) => {
        chatOpenRef.current = o;
        setChatOpen(o);
      },
      attachment,
      setAttachment,
    },
    settings: settings as unknown as ShellApi["settings"],
  };
  for (const hook of SHELL_HOOKS) hook(shell);

  const banner: ReactNode =
    sync.saveError || sync.notice ? (
      <div data-testid="store-notice" role="status" className="flex items-start gap-2 rounded-lg border border-[#f59e0b]/30 bg-[#f59e0b]/10 p-2 text-[13px] text-[#b45309]">
        <span className="flex-1 select-text">{sync.saveError || sync.notice}</span>
        {!sync.saveError && (
          <button type="button" data-testid="store-notice-dismiss" onClick={sync.clearNotice} className="shrink-0 font-semibold">
            Dismiss
          </button>
        )}
      </div>
    ) : null;

  // The list shows the store's notice and save error in its banner; on every other screen (a
  // session in progress above all) each text comes once as a card.
  const storeText = sync.saveError || sync.notice;
  const storeError = sync.saveError !== "";
  const carded = useRef("");
  const { clearNotice } = sync;
  useEffect(() => {
    if (!storeText) carded.current = "";
    // A text the list's banner has shown is not carded again over the next screen's buttons.
    if (screen === "list") carded.current = storeText;
    if (screen === "list" || !storeText || carded.current === storeText) return;
    carded.current = storeText;
    const close = () => setNotes((list) => list.filter((n) => n.id !== "store-notice"));
    setNotes((list) =>
      push_note(list, {
        id: "store-notice",
        kind: storeError ? "error" : "info",
        title: storeError ? "Changes not saved" : "Saved sessions",
        body: storeText,
        duration: 30000,
        primary: {
          label: "OK",
          onClick: () => {
            if (!storeError) clearNotice();
            close();
          },
        },
        onClose: close,
      }),
    );
  }, [screen, storeText, storeError, clearNotice]);

  const listScreen = (
    <SessionListScreen
      sessions={sessions}
      search={search}
      setSearch={setSearch}
      sort={sort as SortKey}
      setSort={(k) => {
        setSort(k);
        setOpenMenu("none");
      }}
      sortOpen={openMenu === "sort"}
      toggleSort={() => setOpenMenu((m) => (m === "sort" ? "none" : "sort"))}
      banner={banner}
      onCreate={() => setScreen("create")}
      onOpen={(id) => {
        setCurrentId(id);
        setScreen(sessions.find((s) => s.id === id)?.status === "live" ? "live" : "start");
      }}
      onViewTranscript={(id) => {
        setDetailId(id);
        setScreen("detail");
      }}
      onResume={(id) => {
        setCurrentId(id);
        setScreen("start");
      }}
      onDelete={(id) => setConfirm({ kind: "delete", id })}
      onOpenSettings={() => setScreen("settings")}
    />
  );

  const slotOrPending = (name: ScreenName): ReactNode => {
    const slot = SCREEN_SLOTS[name];
    if (slot) return slot(shell);
    return (
      <div data-testid={`screen-${name}`} className="flex flex-1 flex-col rounded-[10px] bg-surface p-3">
        <button type="button" data-testid="screen-back" onClick={() => setScreen("list")} className="flex h-9 w-fit items-center gap-1 rounded-lg border border-line bg-surface px-3 hover:bg-frame">
          <ArrowLeft size={14} /> Back
        </button>
      </div>
    );
  };

  if (!pos || !flagsSettled) return null;

  const [bw, bh] = blockSize.split("x").map(Number);
  const shown = anchor || !blockSize ? pos : placed_position(pos, { w: bw, h: bh }, { w: winW, h: winH }, zoom, listWidth);
  const style = panel_style(anchor as Anchor | null, shown, zoom);
  const detailShown = screen === "detail" && sessions.some((s) => s.id === detailId);
  let body: ReactNode;
  if (screen === "create") {
    body = (
      <CreateSessionScreen
        latest={latest_session(sessions)}
        prefill={prefill}
        onCancel={() => {
          setPrefill(null);
          setScreen("list");
        }}
        onCreate={(fields) => {
          const s = make_session(fields, Date.now());
          setSessions((list) => [s, ...list]);
          setCurrentId(s.id);
          setPrefill(null);
          setScreen("start");
        }}
      />
    );
  } else if (screen === "list" || (screen === "detail" && !detailShown)) {
    body = listScreen;
  } else {
    body = slotOrPending(screen);
  }

  // The designed width, narrowed where the window is narrower than the panel.
  const width = Math.min(screen === "create" ? CREATE_PANEL_WIDTH : screen === "detail" ? DETAIL_PANEL_WIDTH : PANEL_WIDTH, panel_width_limit(winW, zoom));
  const target = screen === "start" ? START_PANEL_HEIGHT : screen === "detail" ? DETAIL_PANEL_HEIGHT : PANEL_HEIGHT;
  const height = screen === "connect" ? undefined : panel_height(target, winH, zoom);
  // Every screen's panel (the connect screen's too, which takes its content's height) keeps
  // the window's margins free: the tallest panel the window holds.
  const maxHeight = panel_height(Number.POSITIVE_INFINITY, winH, zoom);

  let main: ReactNode;
  if (collapsed) {
    main = (
      <div style={style} ref={trackBlock} data-view={viewName}>
        <Tooltip label={BRAND.name} below={below} testid="tip-bubble">
          <button
            type="button"
            data-testid="bubble"
            data-interactive=""
            aria-label="Expand"
            onPointerDown={startDrag("bubble")}
            {...dragHandlers}
            onClick={(e) => {
              if (e.detail === 0) setCollapsed(false);
            }}
            className="flex size-[41px] touch-none items-center justify-center rounded-full border border-line bg-surface shadow-[0_4px_16px_rgba(0,0,0,0.15)]"
          >
            <LogoMark size={28} />
          </button>
        </Tooltip>
      </div>
    );
  } else if (screen === "live") {
    main = (
      <div data-testid="live-root" data-interactive="" data-menu-root="" data-view={viewName} style={{ ...style, opacity: settings.opacity[0] }} ref={trackBlock} {...dragHandlers}>
        {slotOrPending("live")}
      </div>
    );
  } else {
    main = (
      <section
        data-testid="panel"
        data-interactive=""
        data-menu-root=""
        data-screen={screen}
        data-view={viewName}
        data-store-phase={sync.phase}
        ref={trackBlock}
        style={{ ...style, width, height, maxHeight }}
        className="flex flex-col rounded-xl border border-line bg-frame p-1 shadow-[0_8px_30px_rgba(0,0,0,0.12)]"
        {...dragHandlers}
      >
        {screen !== "detail" && (
          <header onPointerDown={dragSurface} className="flex h-[58.67px] shrink-0 touch-none items-center justify-between px-3 select-none">
            <Tooltip label={`Hide \u00b7 ${BRAND.version}`} below={below} testid="tip-logo">
              <Logo />
            </Tooltip>
            <div className="flex items-center gap-1.5">
              <button
                type="button"
                data-testid="providers-pill"
                onClick={() => setScreen("providers")}
                className="flex h-8 items-center gap-1.5 rounded-[10px] bg-ink px-3 font-semibold text-surface"
              >
                <Server size={14} /> Providers
              </button>
              <Tooltip label="Hide" below={below} testid="tip-collapse">
                <IconButton data-testid="collapse" aria-label="Collapse" onClick={() => setCollapsed(true)}>
                  <Minimize2 size={14} />
                </IconButton>
              </Tooltip>
              <Tooltip label="Hold and drag to move" below={below} testid="tip-move">
                <IconButton data-testid="move" aria-label="Move" className="touch-none" onPointerDown={startDrag("button")}>
                  <Move size={14} />
                </IconButton>
              </Tooltip>
              <div data-menu-keep="" className="relative">
                <Tooltip label="More" below={below} testid="tip-more" off={openMenu === "more"}>
                  <IconButton
                    data-testid="more"
                    aria-label="More"
                    aria-expanded={openMenu === "more"}
                    aria-pressed={openMenu === "more"}
                    active={openMenu === "more"}
                    onClick={() => setOpenMenu((m) => (m === "more" ? "none" : "more"))}
                  >
                    <EllipsisVertical size={14} />
                  </IconButton>
                </Tooltip>
                {openMenu === "more" && (
                  <MoreMenu
                    theme={theme}
                    setTheme={setTheme}
                    zoom={zoom}
                    setZoom={setZoom}
                    privateMode={privateMode}
                    setPrivate={setPrivate}
                    nextScreen={() => void appCommands.nextMonitor()}
                    meeting={meetingSwitch}
                    yourData={() => {
                      setOpenMenu("none");
                      setDataDialog(true);
                    }}
                    settings={
                      screen === "list" || screen === "providers" || screen === "settings"
                        ? () => {
                            setOpenMenu("none");
                            setScreen("settings");
                          }
                        : undefined
                    }
                  />
                )}
              </div>
              <Tooltip label="Close" below={below} testid="tip-close">
                <IconButton tone="danger" data-testid="close" aria-label="Close" onClick={quit}>
                  <X size={14} />
                </IconButton>
              </Tooltip>
            </div>
          </header>
        )}
        <div className="flex min-h-0 flex-1 flex-col">{body}</div>
      </section>
    );
  }

  return (
    <DesktopContext.Provider value={desktop}>
      <PresentationContext.Provider value={presentation}>
        {presentation && (
          <div data-testid="presentation-badge" className="pointer-events-none fixed top-1 left-1/2 z-50 -translate-x-1/2 rounded-full bg-ink/80 px-3 py-0.5 text-[11px] text-surface">
            Presentation mode on
          </div>
        )}
        {pickerOpen && (
          <PositionPicker
            value={anchor as Anchor | null}
            onPick={(a) => {
              setAnchor(a);
              setPickerOpen(false);
              setOpenMenu("none");
            }}
            onClose={() => setPickerOpen(false)}
          />
        )}
        {main}
        {confirm && confirmSession && (
          <ConfirmDialog
            title={confirm.kind === "delete" ? `Delete ${isolate(confirmSession.title)}?` : "Clear this transcript?"}
            heading={
              confirm.kind === "delete" ? (
                <>
                  <span className="shrink-0">Delete&nbsp;</span>
                  <bdi data-testid="confirm-subject" className="min-w-0 truncate">
                    {confirmSession.title}
                  </bdi>
                  <span className="shrink-0">?</span>
                </>
              ) : undefined
            }
            text={
              confirm.kind === "delete"
                ? "The session and everything saved with it (transcript and answers) are removed from this computer. This cannot be undone."
                : "The saved transcript and answers of this session are removed from this computer. The session itself stays."
            }
            confirmLabel={confirm.kind === "delete" ? "Delete session" : "Clear transcript"}
            onConfirm={() => {
              const { kind, id } = confirm;
              setConfirm(null);
              if (kind === "delete") performDelete(id);
              else setSessions((list) => clear_timeline(list, id));
            }}
            onClose={() => setConfirm(null)}
            returnFocus={() =>
              document.querySelector<HTMLElement>(`[data-testid="row-menu-${confirm.id}"]`) ?? document.querySelector<HTMLElement>('[data-testid="sort"]')
            }
          />
        )}
        {showConsent && (
          <ConsentNotice
            onAccept={() => {
              setConsent({ at: Date.now(), version: 1 });
              setConsentRequested(false);
            }}
            onLater={() => {
              setConsentRequested(false);
              setConsentDismissed(true);
            }}
            openLink={(url) => void appCommands.openExternal(url)}
          />
        )}
        {dataDialog && SCREEN_DIALOGS.data?.({ close: () => setDataDialog(false), sync })}
        <NotificationStack notes={notes} avoid={() => blockRef.current} />
      </PresentationContext.Provider>
    </DesktopContext.Provider>
  );
}

/** Dialogs plugged in by other parts of the page (the data dialog). */
export const SCREEN_DIALOGS: {
  data?: (p: { close: () => void; sync: ReturnType<typeof useSessionStoreSync> }) => ReactNode;
} = {};
