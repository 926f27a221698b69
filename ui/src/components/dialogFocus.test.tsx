// The modal keyboard pattern in a DOM: focus enters the dialog, Tab and Shift+Tab cycle inside it,
// Escape closes only the innermost dialog, and focus returns to the opener (or the fallback).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ModalFrame } from "./ui";
import { next_in_cycle } from "./dialogFocus";

type Call = string;

function installBridge() {
  const calls: Call[] = [];
  (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = {
    invoke: (name: string) => {
      calls.push(name);
      return Promise.resolve(null);
    },
    listen: () => () => {},
  };
  return calls;
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const tab = (shift = false) =>
  act(() => {
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true }));
  });
const escape = () =>
  act(() => {
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  });
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.testid ?? document.activeElement?.getAttribute("role") ?? document.activeElement?.tagName;

function Page({ inner, removeOpener }: { inner?: boolean; removeOpener?: boolean }) {
  const [open, setOpen] = useState(false);
  const [innerOpen, setInnerOpen] = useState(false);
  const [openerShown, setOpenerShown] = useState(true);
  return (
    <div>
      <button data-testid="behind-1">behind</button>
      {openerShown && (
        <button
          data-testid="opener"
          onClick={() => {
            setOpen(true);
            if (removeOpener) setOpenerShown(false);
          }}
        >
          open
        </button>
      )}
      <button data-testid="fallback">fallback</button>
      {open && (
        <ModalFrame label="Outer" onClose={() => setOpen(false)} returnFocus={() => document.querySelector('[data-testid="fallback"]')}>
          <button data-testid="first">first</button>
          <input data-testid="field" />
          <button data-testid="disabled" disabled>
            off
          </button>
          {inner && (
            <button data-testid="open-inner" onClick={() => setInnerOpen(true)}>
              inner
            </button>
          )}
          {innerOpen && (
            <ModalFrame label="Inner" onClose={() => setInnerOpen(false)}>
              <button data-testid="inner-ok" data-autofocus="">
                ok
              </button>
            </ModalFrame>
          )}
        </ModalFrame>
      )}
    </div>
  );
}

describe("dialog focus", () => {
  let root: Root;
  let host: HTMLElement;
  let calls: Call[];
  beforeEach(() => {
    calls = installBridge();
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("takes focus, keeps Tab and Shift+Tab inside, closes on Escape and gives focus back", async () => {
    act(() => root.render(<Page />));
    const opener = document.querySelector<HTMLElement>('[data-testid="opener"]')!;
    opener.focus();
    act(() => opener.click());
    await flush();
    expect(focused()).toBe("dialog");
    expect(calls).toContain("focus_overlay");
    const order: (string | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await tab();
      order.push(focused());
    }
    // The close button, the two enabled controls, and round again; never the page behind.
    expect(order).toEqual(["dialog-close", "first", "field", "dialog-close"]);
    await tab(true);
    expect(focused()).toBe("field");
    await escape();
    await flush();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(focused()).toBe("opener");
    expect(calls).toContain("release_overlay");
  });

  it("Escape closes only the innermost dialog; focus falls back when the opener is gone", async () => {
    act(() => root.render(<Page inner removeOpener />));
    const opener = document.querySelector<HTMLElement>('[data-testid="opener"]')!;
    opener.focus();
    act(() => opener.click());
    await flush();
    const openInner = document.querySelector<HTMLElement>('[data-testid="open-inner"]')!;
    openInner.focus();
    act(() => openInner.click());
    await flush();
    expect(focused()).toBe("inner-ok");
    await tab();
    expect(focused()).toBe("dialog-close");
    expect(document.activeElement!.closest('[aria-label="Inner"]')).not.toBeNull();
    await escape();
    await flush();
    expect(document.querySelectorAll('[role="dialog"]').length).toBe(1);
    expect(focused()).toBe("open-inner");
    await escape();
    await flush();
    expect(document.querySelectorAll('[role="dialog"]').length).toBe(0);
    expect(focused()).toBe("fallback");
  });

  it("cycles through a list in both directions and enters it from outside at the near end", () => {
    const cases: [number | null, boolean, number | null][] = [
      [null, false, 0],
      [null, true, 2],
      [0, false, 1],
      [2, false, 0],
      [0, true, 2],
      [1, true, 0],
    ];
    const items = ["a", "b", "c"];
    for (const [at, back, want] of cases) {
      expect(next_in_cycle(items, at === null ? null : items[at], back)).toBe(want === null ? null : items[want]);
    }
    expect(next_in_cycle([], null, false)).toBeNull();
  });
});
