// Keyboard focus across the page's screens and the views inside a screen (the providers list,
// wizard and form). When a view is left for another, the control the user was on is remembered;
// when it comes back, focus returns to that control (the one that opened the other view), and a
// view shown for the first time focuses its first field or its heading. Focus never falls to the
// page's body, where a keyboard user would have to start again from the top.
//
// Use: mark each view's root with `data-view="NAME"`, and call `useViewFocus(NAME, root)` in the
// component that switches between them.
import { useEffect, useRef } from "react";
import { screen_focus_target, tabbable_elements } from "./dialogFocus";
import { menu_button } from "./dismiss";
import { editable_target } from "../regions";

// The control last focused in each view, by its test id.
const lastFocused = new Map<string, string>();
let listening = 0;

/**
 * The name a control keeps across renders: its test id. An item of a menu is named by the
 * menu's own button (the element of its `data-menu-keep` marked `aria-expanded`), since the
 * menu is closed by the time focus comes back.
 */
export function control_name(el: Element): string | null {
  return (menu_button(el) ?? el).getAttribute("data-testid");
}

function onFocusIn(e: FocusEvent) {
  const t = e.target;
  if (!(t instanceof Element)) return;
  const view = t.closest("[data-view]")?.getAttribute("data-view");
  const name = control_name(t);
  if (view && name) lastFocused.set(view, name);
}

/** Forgets what was remembered (for tests). */
export function forget_view_focus(): void {
  lastFocused.clear();
}

/** Where focus goes in `root` when `view` is shown: the remembered control, else the view's first field or heading. */
export function view_focus_target(view: string, root: HTMLElement): HTMLElement | null {
  const name = lastFocused.get(view);
  if (name) {
    const back = Array.from(root.querySelectorAll<HTMLElement>("[data-testid]")).find((el) => el.getAttribute("data-testid") === name);
    if (back && tabbable_elements(root).includes(back)) return back;
  }
  const tabbable = tabbable_elements(root);
  const field = Array.from(root.querySelectorAll<HTMLElement>("[data-autofocus]")).find((el) => tabbable.includes(el));
  if (field) return field;
  const heading = root.querySelector<HTMLElement>("h1, h2, [data-view-heading]");
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    return heading;
  }
  return screen_focus_target();
}

/** Moves focus into the view shown whenever `view` changes (not at the first render). */
export function useViewFocus(view: string, root: () => HTMLElement | null) {
  const shown = useRef(view);
  const rootRef = useRef(root);
  rootRef.current = root;
  useEffect(() => {
    if (listening++ === 0) document.addEventListener("focusin", onFocusIn, true);
    return () => {
      if (--listening === 0) document.removeEventListener("focusin", onFocusIn, true);
    };
  }, []);
  useEffect(() => {
    if (shown.current === view) return;
    shown.current = view;
    // A dialog holds the keyboard while it is open; it hands focus back itself when it closes.
    if (document.querySelector('[role="dialog"][aria-modal="true"]')) return;
    const box = rootRef.current();
    if (!box) return;
    // A field of the new view that focused itself keeps the focus.
    if (box.contains(document.activeElement) && editable_target(document.activeElement) && lastFocused.get(view) === undefined) return;
    view_focus_target(view, box)?.focus({ preventScroll: false });
  }, [view]);
}

/**
 * When the page loads, focus goes to the first screen's first field or heading, so that the
 * keyboard starts there and not at the top of the page (a dialog shown at load takes it itself).
 */
export function useLoadFocus(view: string, root: () => HTMLElement | null) {
  const rootRef = useRef(root);
  rootRef.current = root;
  const done = useRef(false);
  // After each drawing until the first screen is there (its block may come after the first one).
  useEffect(() => {
    if (done.current) return;
    const active = document.activeElement;
    if ((active && active !== document.body) || document.querySelector('[role="dialog"][aria-modal="true"]')) {
      done.current = true;
      return;
    }
    const box = rootRef.current();
    const target = box ? view_focus_target(view, box) : null;
    if (!target) return;
    done.current = true;
    target.focus({ preventScroll: true });
  });
}

/**
 * Keeps the focus on the control that started a piece of work: a button disabled while the work
 * runs drops the focus to the page's body, so when `busy` ends, focus goes back to it.
 */
export function useFocusBackAfterBusy(busy: boolean) {
  const held = useRef<HTMLElement | null>(null);
  const was = useRef(busy);
  // Read while rendering, before the control is disabled and loses the focus.
  if (busy && !was.current) {
    const a = typeof document !== "undefined" ? document.activeElement : null;
    held.current = a instanceof HTMLElement && a !== document.body ? a : null;
  }
  was.current = busy;
  useEffect(() => {
    if (busy) return;
    const el = held.current;
    held.current = null;
    if (!el || !el.isConnected || (el as HTMLButtonElement).disabled) return;
    const a = document.activeElement;
    if (a === null || a === document.body) el.focus({ preventScroll: true });
  }, [busy]);
}
