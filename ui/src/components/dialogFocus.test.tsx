// The modal keyboard pattern in a DOM: focus enters the dialog, Tab and Shift+Tab cycle inside it,
// Escape closes only the innermost dialog, and focus returns to the opener (or the fallback).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ModalFrame } from "./ui";
import { next_in_cycle, screen_focus_target } from "./dialogFocus";
import { useDismiss } from "./dismiss";
import { forget_view_focus, useViewFocus } from "./viewFocus";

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

describe("focus across screens, views and menus", () => {
  let root: Root;
  let host: HTMLElement;
  beforeEach(() => {
    installBridge();
    forget_view_focus();
    host = document.createElement("div");
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  // Three views in one panel, as the shell and the providers screen switch them.
  function Views() {
    const [view, setView] = useState<"list" | "form" | "wizard">("list");
    const [menu, setMenu] = useState(false);
    useDismiss(menu, "[data-menu-keep]", () => setMenu(false));
    useViewFocus(view, () => document.querySelector<HTMLElement>('[data-testid="panel"]'));
    return (
      <section data-testid="panel" data-view={view}>
        {view === "list" && (
          <div>
            <input data-testid="search" data-autofocus="" />
            <button data-testid="open-form" onClick={() => setView("form")}>
              form
            </button>
            <div data-menu-keep="">
              <button data-testid="more" aria-expanded={menu} onClick={() => setMenu((m) => !m)}>
                more
              </button>
              {menu && (
                <button data-testid="menu-wizard" onClick={() => (setMenu(false), setView("wizard"))}>
                  wizard
                </button>
              )}
            </div>
          </div>
        )}
        {view === "form" && (
          <div>
            <h2>Form</h2>
            <input data-testid="name" data-autofocus="" />
            <button data-testid="cancel" onClick={() => setView("list")}>
              cancel
            </button>
          </div>
        )}
        {view === "wizard" && (
          <div>
            <h2 data-testid="wizard-heading">Add a provider</h2>
            <button data-testid="wizard-cancel" onClick={() => setView("list")}>
              cancel
            </button>
          </div>
        )}
      </section>
    );
  }
  const press = async (id: string) => {
    const el = document.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
    el.focus();
    await act(async () => el.click());
  };

  it("a new view focuses its first field, else its heading; coming back focuses the control that left it", async () => {
    await act(async () => root.render(<Views />));
    await press("open-form");
    expect(focused()).toBe("name");
    await press("cancel");
    expect(focused()).toBe("open-form");
    // Left through a menu item, which is gone on the way back: its menu's button takes the focus.
    await press("more");
    await press("menu-wizard");
    expect(document.activeElement?.textContent).toBe("Add a provider");
    expect(document.activeElement?.getAttribute("tabindex")).toBe("-1");
    await press("wizard-cancel");
    expect(focused()).toBe("more");
  });

  it("Escape on an item of a menu closes it and gives focus to the menu's button, not the page's body", async () => {
    await act(async () => root.render(<Views />));
    await press("more");
    document.querySelector<HTMLElement>('[data-testid="menu-wizard"]')!.focus();
    await escape();
    await flush();
    expect(document.querySelector('[data-testid="menu-wizard"]')).toBeNull();
    expect(focused()).toBe("more");
  });

  it("a dialog that nothing on the page opened gives focus to the screen's first field when it closes", async () => {
    function Shell() {
      const [open, setOpen] = useState(true);
      return (
        <section data-testid="panel">
          <h2>Sessions</h2>
          <input data-testid="search" data-autofocus="" />
          {open && (
            <ModalFrame label="Before you start" onClose={() => setOpen(false)}>
              <button data-testid="accept" onClick={() => setOpen(false)}>
                I understand
              </button>
            </ModalFrame>
          )}
        </section>
      );
    }
    (document.activeElement as HTMLElement | null)?.blur();
    await act(async () => root.render(<Shell />));
    await flush();
    expect(focused()).toBe("dialog");
    await escape();
    await flush();
    expect(focused()).toBe("search");
    expect(screen_focus_target()?.dataset.testid).toBe("search");
  });
});
