import { useEffect, useRef } from "react";

/**
 * The button that opens the menu `el` is in: the first element marked `aria-expanded` in the
 * nearest element of `keep` around `el` that has one outside `el` (a menu's frame is marked too,
 * so the search goes on outwards to the element that holds both the button and the menu).
 */
export function menu_button(el: Element, keep = "[data-menu-keep]"): HTMLElement | null {
  for (let m = el.closest(keep); m; m = m.parentElement?.closest(keep) ?? null) {
    const button = Array.from(m.querySelectorAll<HTMLElement>("[aria-expanded]")).find((b) => !b.contains(el));
    if (button) return button;
  }
  return null;
}

/**
 * While `open`, a press anywhere outside the elements that match `keep`, or Escape, calls
 * `close`: how menus and pickers go away. Escape gives focus inside the menu back to its button
 * (the element of `keep` marked `aria-expanded`).
 */
export function useDismiss(open: boolean, keep: string, close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!(e.target instanceof Element && e.target.closest(keep))) latest.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Focus on an item of the menu would fall to the page's body as the menu goes: it moves
      // back to the button that opens the menu.
      const active = document.activeElement;
      const toggle = active instanceof Element ? menu_button(active, keep) : null;
      latest.current();
      if (toggle && toggle !== active) queueMicrotask(() => toggle.isConnected && toggle.focus({ preventScroll: true }));
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, keep]);
}
