// The overlay lets clicks through except over the page's own controls: this module tells the
// native side which rectangles take the mouse, decides when the overlay needs keyboard focus, and
// holds the arithmetic that sizes and places the panel.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
  r: number;
  /**
   * A dimmed backdrop behind a dialog (an element marked `data-backdrop`): it takes the mouse like
   * every rectangle, but is drawn only where the screen blends the window with what lies below; on
   * a screen without a compositing manager its translucent pixels would come out black.
   */
  backdrop?: boolean;
}

export const REGION_EVENTS = [
  "transitionend",
  "transitioncancel",
  "animationend",
  "animationcancel",
  "load",
  "resize",
  "scroll",
  "visibilitychange",
  "focus",
  "loadingdone",
] as const;
export const REGION_POLL_MS = 1000;

export const PANEL_WIDTH = 490;
export const CREATE_PANEL_WIDTH = 716;
export const DETAIL_PANEL_WIDTH = 900;
export const DETAIL_PANEL_HEIGHT = 700;
export const PANEL_HEIGHT = 648;
export const START_PANEL_HEIGHT = 396;
export const PANEL_MARGIN = 12;
export const MIN_PANEL_HEIGHT = 300;
export const MIN_PANEL_WIDTH = 320;
export const DRAG_THRESHOLD = 4;

/** What the reporter needs of the browser; tests hand in a scripted one. */
export interface RegionEnvironment<E = unknown> {
  elements(): E[];
  rect(el: E): Rect;
  observeMutations(cb: () => void): () => void;
  observeResize(el: E, cb: () => void): () => void;
  listen(cb: () => void): () => void;
  requestFrame(cb: () => void): void;
  every(ms: number, cb: () => void): () => void;
  now(): number;
}

export type RegionSender = (rects: Rect[]) => Promise<unknown>;

function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

/** Starts reporting; returns the stop function. */
export function start_region_reporter<E>(send: RegionSender, env: RegionEnvironment<E>): () => void {
  let scheduled = false;
  let scheduledAt = 0;
  let stopped = false;
  let lastKey: string | null = null;
  const observers = new Map<E, () => void>();

  const report = () => {
    if (stopped) return;
    const rects = env
      .elements()
      .map((el) => env.rect(el))
      .filter((r) => r.w > 0 && r.h > 0);
    const key = JSON.stringify(rects.map((r) => [...[r.x, r.y, r.w, r.h, r.r].map(round2), r.backdrop ? 1 : 0]));
    if (key === lastKey) return;
    lastKey = key;
    send(rects).catch(() => {
      // Forget the key so that the next measurement sends again.
      if (lastKey === key) lastKey = null;
    });
  };

  // In the frame after a trigger, so that many triggers of one frame cost one measurement.
  const measure = () => {
    scheduled = false;
    report();
  };

  const schedule = () => {
    if (stopped) return;
    if (scheduled && env.now() - scheduledAt < REGION_POLL_MS) return;
    scheduled = true;
    scheduledAt = env.now();
    env.requestFrame(measure);
  };

  const sync = () => {
    const current = new Set(env.elements());
    for (const [el, end] of observers) {
      if (!current.has(el)) {
        end();
        observers.delete(el);
      }
    }
    for (const el of current) if (!observers.has(el)) observers.set(el, env.observeResize(el, schedule));
  };

  const endMutations = env.observeMutations(() => {
    if (stopped) return;
    sync();
    schedule();
  });
  const endListen = env.listen(schedule);
  // The timer reads the rectangles at once: asking for a frame would wake the page's rendering
  // every second though nothing changed, and reading a clean layout costs next to nothing.
  const endTimer = env.every(REGION_POLL_MS, report);
  sync();
  schedule();

  return () => {
    stopped = true;
    endMutations();
    endListen();
    endTimer();
    for (const end of observers.values()) end();
    observers.clear();
  };
}

export function element_rect(el: Element): Rect {
  const b = el.getBoundingClientRect();
  const r = parseFloat(getComputedStyle(el).borderTopLeftRadius);
  const rect: Rect = { x: b.left, y: b.top, w: b.width, h: b.height, r: Number.isFinite(r) ? r : 0 };
  if (el.hasAttribute("data-backdrop")) rect.backdrop = true;
  return rect;
}

/**
 * Marks a part of the page that holds no interactive element and changes nothing about where any
 * is while it changes (its container's size is watched): an answer's text. The reporter neither
 * searches it nor wakes for changes inside it, so a long answer held, or streaming, costs it
 * nothing.
 */
export const REGION_INERT = "data-region-inert";

// NodeFilter's values, spelled out: the filter runs where the global may be missing.
const SHOW_ELEMENT = 1;
const FILTER_ACCEPT = 1;
const FILTER_REJECT = 2;
const FILTER_SKIP = 3;

/** Whether a mutation record can change which rectangles take the mouse, or where they are. */
function region_relevant(r: MutationRecord): boolean {
  // Typing into a field changes its value attribute, which moves nothing.
  if (r.type === "attributes" && r.attributeName === "value") return false;
  const el = r.target.nodeType === 1 ? (r.target as Element) : r.target.parentElement;
  return !el?.closest(`[${REGION_INERT}]`);
}

/** The browser side of the reporter. */
export function browser_region_environment(doc: Document = document): RegionEnvironment<Element> {
  const win = doc.defaultView!;
  return {
    elements: () => {
      const out: Element[] = [];
      const walker = doc.createTreeWalker(doc.documentElement, SHOW_ELEMENT, {
        acceptNode: (n) => {
          const el = n as Element;
          if (el.hasAttribute(REGION_INERT)) return FILTER_REJECT;
          return el.hasAttribute("data-interactive") ? FILTER_ACCEPT : FILTER_SKIP;
        },
      });
      for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n as Element);
      return out;
    },
    rect: element_rect,
    observeMutations(cb) {
      const m = new MutationObserver((records) => {
        if (records.some(region_relevant)) cb();
      });
      m.observe(doc.body, { subtree: true, childList: true, attributes: true });
      return () => m.disconnect();
    },
    observeResize(el, cb) {
      if (typeof ResizeObserver === "undefined") return () => {};
      const o = new ResizeObserver(cb);
      o.observe(el);
      return () => o.disconnect();
    },
    listen(cb) {
      const opts = { capture: true, passive: true } as const;
      const docEvents = REGION_EVENTS.filter((e) => e !== "resize" && e !== "focus" && e !== "loadingdone");
      for (const e of docEvents) doc.addEventListener(e, cb, opts);
      win.addEventListener("resize", cb, opts);
      win.addEventListener("focus", cb, opts);
      const fonts = (doc as Document & { fonts?: FontFaceSet }).fonts;
      fonts?.addEventListener?.("loadingdone", cb);
      return () => {
        for (const e of docEvents) doc.removeEventListener(e, cb, opts);
        win.removeEventListener("resize", cb, opts);
        win.removeEventListener("focus", cb, opts);
        fonts?.removeEventListener?.("loadingdone", cb);
      };
    },
    requestFrame: (cb) => {
      if (typeof win.requestAnimationFrame === "function") win.requestAnimationFrame(() => cb());
      else win.setTimeout(cb, 16);
    },
    every(ms, cb) {
      const h = win.setInterval(cb, ms);
      return () => win.clearInterval(h);
    },
    now: () => win.performance.now(),
  };
}

export const TEXT_INPUT_TYPES = ["", "text", "search", "url", "email", "password", "number", "tel"];

export function is_editable_element(el: unknown): boolean {
  if (!el || typeof el !== "object" || (el as Node).nodeType !== 1) return false;
  const e = el as HTMLElement;
  if (e.tagName === "TEXTAREA" || e.tagName === "SELECT") return true;
  if (e.tagName === "INPUT") {
    const t = ((e as HTMLInputElement).type || e.getAttribute("type") || "").toLowerCase();
    return TEXT_INPUT_TYPES.includes(t);
  }
  return e.isContentEditable === true || e.getAttribute("contenteditable") === "true";
}

export function editable_target(el: unknown): Element | null {
  if (is_editable_element(el)) return el as Element;
  if (!el || typeof el !== "object" || (el as Node).nodeType !== 1) return null;
  const up = (el as Element).closest("input, textarea, select, [contenteditable=true]");
  return up && is_editable_element(up) ? up : null;
}

/**
 * The open dialog or keyboard view (the session detail) that `el` is in, if any: a press there is
 * the user turning to Velquin, whose keys (Tab, Escape) must then reach it.
 */
export function keyboard_view(el: unknown): Element | null {
  if (!el || typeof el !== "object" || (el as Node).nodeType !== 1) return null;
  return (el as Element).closest('[role="dialog"][aria-modal="true"], [data-keyboard-view]');
}

/**
 * The keyboard focus rules: the overlay takes focus when the user presses into a text field, a
 * dialog or a keyboard view, and gives it back when focus leaves them or the window. Returns the
 * uninstall function.
 */
export function install_focus_rules(focus: () => void, release: () => void, doc: Document = document): () => void {
  const win = doc.defaultView!;
  const onDown = (e: Event) => {
    if (e.isTrusted && (editable_target(e.target) || keyboard_view(e.target))) focus();
  };
  const onOut = (e: FocusEvent) => {
    // Within a dialog the keyboard stays: a button pressed after typing must still hear Escape.
    if (editable_target(e.target) && !editable_target(e.relatedTarget) && !keyboard_view(e.target) && !keyboard_view(e.relatedTarget)) release();
  };
  const onBlur = () => release();
  doc.addEventListener("pointerdown", onDown, true);
  doc.addEventListener("focusout", onOut, true);
  win.addEventListener("blur", onBlur);
  return () => {
    doc.removeEventListener("pointerdown", onDown, true);
    doc.removeEventListener("focusout", onOut, true);
    win.removeEventListener("blur", onBlur);
  };
}

function zoom_of(z: number): number {
  return z > 0 ? z : 1;
}

export function panel_height(target: number, windowHeight: number, zoom: number): number {
  const available = Math.floor((windowHeight - 2 * PANEL_MARGIN) / zoom_of(zoom));
  return Math.max(Math.min(MIN_PANEL_HEIGHT, target), Math.min(target, available));
}

export interface Pos {
  x: number;
  y: number;
}
export interface Size {
  w: number;
  h: number;
}
export interface Anchor {
  v: "top" | "bottom";
  h: "left" | "center" | "right";
}

/** The widest panel that keeps `PANEL_MARGIN` free on both sides of the window, in unzoomed pixels. */
export function panel_width_limit(windowWidth: number, zoom: number): number {
  return Math.max(MIN_PANEL_WIDTH, Math.floor((windowWidth - 2 * PANEL_MARGIN) / zoom_of(zoom)));
}

export function centred_position(viewport: Size, size: Size, zoom: number): Pos {
  const z = zoom_of(zoom);
  return { x: Math.round((viewport.w / z - size.w) / 2), y: Math.round((viewport.h / z - size.h) / 2) };
}

export function clamp_panel_position(pos: Pos, box: Size, viewport: Size, zoom: number): Pos {
  const z = zoom_of(zoom);
  const maxX = Math.max(0, (viewport.w - box.w) / z);
  const maxY = Math.max(0, (viewport.h - box.h) / z);
  return { x: Math.round(Math.min(Math.max(0, pos.x), maxX)), y: Math.round(Math.min(Math.max(0, pos.y), maxY)) };
}

/**
 * Where a freely placed block is drawn. The stored position is the list panel's (`listWidth`
 * wide, unzoomed): a block wider than it (the create and detail screens, the live bar) keeps the
 * list's centre and, where the window has the room, the `PANEL_MARGIN` on both sides, so that it
 * never touches the window's edge while the list sits centred, and the list comes back where it
 * was. Every block stays inside the window. `box` is the block's drawn size in screen pixels.
 */
export function placed_position(pos: Pos, box: Size, viewport: Size, zoom: number, listWidth: number): Pos {
  const z = zoom_of(zoom);
  const w = box.w / z;
  const h = box.h / z;
  const roomW = viewport.w / z;
  const roomH = viewport.h / z;
  let x = pos.x;
  let lo = 0;
  if (w > listWidth + 0.5) {
    x = pos.x + (listWidth - w) / 2;
    if (w + 2 * PANEL_MARGIN <= roomW) lo = PANEL_MARGIN;
  }
  const within = (v: number, size: number, room: number, margin: number) => Math.min(Math.max(margin, v), Math.max(margin, room - size - margin));
  return { x: Math.round(within(x, w, roomW, lo) * 100) / 100, y: Math.round(within(pos.y, h, roomH, 0) * 100) / 100 };
}

/** The stored (list panel's) position that draws a block `box` wide at `shown`: a drag's inverse of `placed_position`. */
export function stored_position(shown: Pos, box: Size, zoom: number, listWidth: number): Pos {
  const w = box.w / zoom_of(zoom);
  return w > listWidth + 0.5 ? { x: shown.x - (listWidth - w) / 2, y: shown.y } : shown;
}

export function panel_style(anchor: Anchor | null, pos: Pos, zoom: number): Record<string, string | number> {
  const style: Record<string, string | number> = { position: "absolute", zoom };
  if (!anchor) {
    style.left = pos.x;
    style.top = pos.y;
    return style;
  }
  if (anchor.v === "top") style.top = PANEL_MARGIN;
  else style.bottom = PANEL_MARGIN;
  if (anchor.h === "left") style.left = PANEL_MARGIN;
  else if (anchor.h === "right") style.right = PANEL_MARGIN;
  else {
    style.left = 0;
    style.right = 0;
    style.marginLeft = "auto";
    style.marginRight = "auto";
    style.width = "fit-content";
  }
  return style;
}

/** Tooltips open below the block when it sits at the top of the window. */
export function tooltips_below(anchor: Anchor | null, pos: Pos | null): boolean {
  return anchor ? anchor.v === "top" : (pos?.y ?? 0) < 44;
}
