// The modal-dialog keyboard pattern, shared by every dialog of the page: focus moves into the
// dialog when it opens, Tab and Shift+Tab cycle through its own controls (never the ones behind
// it), Escape closes it, and on closing focus goes back to the control that opened it.
//
// Use: `useDialogFocus(ref, onClose)` with `ref` on the element holding the dialog's controls
// (ModalFrame does this for every dialog built on it). A control marked `data-autofocus` inside
// the dialog receives focus first; otherwise the dialog element itself does (give it
// tabIndex={-1}), so that a screen reader starts at the top and Tab reaches the first control.
import { useEffect, useRef, type RefObject } from "react";
import { overlayCommands } from "../bridge";
import { editable_target } from "../regions";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable=true]",
].join(",");

/** The controls of `root` that Tab visits, in document order (hidden ones left out). */
export function tabbable_elements(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if (el.closest("[inert]")) return false;
    // Where the engine can tell, controls that are not shown (display none, hidden) are skipped.
    const check = (el as HTMLElement & { checkVisibility?: (o?: object) => boolean }).checkVisibility;
    return check ? check.call(el, { visibilityProperty: true }) : true;
  });
}

/** Where focus goes on a Tab (forward) or Shift+Tab (backward) inside a trapped dialog. */
export function next_in_cycle<T>(items: T[], current: T | null, backward: boolean): T | null {
  if (items.length === 0) return null;
  const at = current === null ? -1 : items.indexOf(current);
  if (at < 0) return backward ? items[items.length - 1] : items[0];
  const next = backward ? at - 1 : at + 1;
  return items[(next + items.length) % items.length];
}

// Open dialogs, innermost last: only the innermost one answers the keyboard.
const openDialogs: object[] = [];

/**
 * Where focus goes when nothing else is known: the first field of the screen shown (a control
 * marked `data-autofocus`), else its heading, else the screen's block itself.
 */
export function screen_focus_target(doc: Document = document): HTMLElement | null {
  const block = doc.querySelector<HTMLElement>('[data-testid="panel"], [data-testid="live-root"], [data-testid="bubble"]');
  if (!block) return null;
  const tabbable = tabbable_elements(block);
  const field = Array.from(block.querySelectorAll<HTMLElement>("[data-autofocus]")).find((el) => tabbable.includes(el));
  if (field) return field;
  const heading = block.querySelector<HTMLElement>("h1, h2");
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    return heading;
  }
  if (!block.hasAttribute("tabindex") && block.tagName !== "BUTTON") block.tabIndex = -1;
  return block;
}

/**
 * Takes and holds keyboard focus for the dialog in `ref` while the caller is mounted. Escape
 * calls `onEscape` when given (a dialog that steps back one level), else `onClose`. On closing,
 * focus goes back to the control that opened the dialog, else to `returnFocus`, else to the
 * screen shown (`screen_focus_target`): never to the page's body.
 */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, onClose: () => void, returnFocus?: () => HTMLElement | null, onEscape?: () => void) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const returnRef = useRef(returnFocus);
  returnRef.current = returnFocus;
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;

  useEffect(() => {
    const token = {};
    openDialogs.push(token);
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    // The overlay window does not take keyboard focus by itself; a dialog needs the keys while open.
    void overlayCommands.focus().catch(() => {});

    const root = ref.current;
    if (root && !root.contains(document.activeElement)) {
      const first = root.querySelector<HTMLElement>("[data-autofocus]") ?? root;
      first.focus({ preventScroll: first === root });
    }

    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== token) return;
      const box = ref.current;
      if (!box) return;
      if (e.key === "Escape") {
        e.preventDefault();
        (escapeRef.current ?? closeRef.current)();
        return;
      }
      if (e.key !== "Tab") return;
      const items = tabbable_elements(box);
      const active = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      const inside = active !== null && box.contains(active) && active !== box;
      const target = next_in_cycle(items, inside ? active : null, e.shiftKey);
      e.preventDefault();
      (target ?? box).focus();
    };
    // Focus that escapes the dialog (a click on the backdrop, a script) is pulled back in.
    const onFocusIn = (e: FocusEvent) => {
      if (openDialogs[openDialogs.length - 1] !== token) return;
      const box = ref.current;
      const t = e.target;
      if (box && t instanceof Node && !box.contains(t) && !(t instanceof Element && t.closest("[data-menu-root][data-interactive]:not([data-testid=modal-backdrop])"))) {
        box.focus({ preventScroll: true });
      }
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      const i = openDialogs.indexOf(token);
      if (i >= 0) openDialogs.splice(i, 1);
      const back = opener && opener.isConnected ? opener : (returnRef.current?.() ?? null);
      // After the dialog is gone from the page, so that focus does not land inside it.
      queueMicrotask(() => {
        const target = back && back.isConnected ? back : openDialogs.length === 0 ? screen_focus_target() : null;
        target?.focus({ preventScroll: true });
        // The keys go back to the application underneath unless a text field still wants them.
        if (openDialogs.length === 0 && !editable_target(document.activeElement)) void overlayCommands.release().catch(() => {});
      });
    };
  }, [ref]);
}

/** Whether a dialog of the page is open (it answers the keyboard first). */
export function dialog_open(): boolean {
  return openDialogs.length > 0;
}

/**
 * A view the user works in with the keyboard as in a dialog (the session detail, marked
 * `data-keyboard-view`): a press in it gives the window the keyboard (regions' focus rules), and
 * Escape calls `onEscape` unless something above it takes the key first: a dialog, an open menu or
 * the position picker. When it goes, the keys go back to the application underneath unless a text
 * field or a dialog still wants them.
 */
export function useKeyboardView(onEscape: () => void) {
  const escapeRef = useRef(onEscape);
  escapeRef.current = onEscape;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || openDialogs.length > 0) return;
      if (document.querySelector('[aria-expanded="true"], [data-testid="position-picker"]')) return;
      e.preventDefault();
      escapeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      queueMicrotask(() => {
        if (openDialogs.length === 0 && !editable_target(document.activeElement)) void overlayCommands.release().catch(() => {});
      });
    };
  }, []);
}

