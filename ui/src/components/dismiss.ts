import { useEffect, useRef } from "react";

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
      const toggle = active instanceof Element ? active.closest(keep)?.querySelector<HTMLElement>("[aria-expanded]") : null;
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
