import { useEffect, useRef } from "react";

/**
 * While `open`, a press anywhere outside the elements that match `keep`, or Escape, calls
 * `close`: how menus and pickers go away.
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
      if (e.key === "Escape") latest.current();
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, keep]);
}
