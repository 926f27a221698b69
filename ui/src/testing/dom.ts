// Small DOM helpers for the page tests that render the overlay into jsdom.
import { act } from "react";

export const byTestId = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;

export const click = (id: string) =>
  act(() => {
    byTestId(id)!.click();
  });

// Polls `check` (letting React settle between tries) until it holds; the 30 s bound only guards
// a hang (a busy machine runs the page's timers late).
export async function until(check: () => boolean, what: string) {
  for (const end = performance.now() + 30_000; performance.now() < end; ) {
    if (check()) return;
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
  if (check()) return;
  throw new Error(`timed out waiting for ${what}`);
}
