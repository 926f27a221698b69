// Small DOM helpers for the page tests that render the overlay into jsdom.
import { act } from "react";

export const byTestId = (id: string) => document.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;

export const click = (id: string) =>
  act(() => {
    byTestId(id)!.click();
  });

// Polls `check` (letting React settle between tries) for up to about 3 s.
export async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 300; i++) {
    if (check()) return;
    await act(() => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error(`timed out waiting for ${what}`);
}
