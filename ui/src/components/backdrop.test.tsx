// What the dialogs report of themselves to the native side: their dimmed layer as a backdrop,
// which takes the mouse but is drawn only where the screen blends the window with the desktop,
// and the dialog's own card, which is always drawn.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { ModalFrame } from "./ui";
import { PositionPicker } from "./PositionPicker";
import { browser_region_environment } from "../regions";

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  (window as unknown as { __VELQUIN__: unknown }).__VELQUIN__ = { invoke: () => Promise.resolve(null), listen: () => () => {} };
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __VELQUIN__?: unknown }).__VELQUIN__;
});

/** The reported elements, each by its test id or role and whether it counts as a backdrop. */
function reported() {
  const env = browser_region_environment(document);
  return env.elements().map((el) => [
    (el as HTMLElement).dataset.testid ?? el.getAttribute("role") ?? el.tagName.toLowerCase(),
    env.rect(el).backdrop === true,
  ]);
}

describe("dialog rectangles", () => {
  it("a dialog reports its backdrop as one and its card as drawn", () => {
    act(() =>
      root.render(
        <ModalFrame label="Before you start" onClose={() => {}}>
          <p>text</p>
        </ModalFrame>,
      ),
    );
    expect(reported()).toEqual([
      ["modal-backdrop", true],
      ["dialog", false],
    ]);
  });

  it("the position picker reports its layer as a backdrop and the zones' sketches as drawn", () => {
    act(() => root.render(<PositionPicker value={null} onPick={() => {}} onClose={() => {}} />));
    const list = reported();
    expect(list[0]).toEqual(["position-picker", true]);
    expect(list.slice(1)).toHaveLength(12);
    expect(list.slice(1).every(([, backdrop]) => backdrop === false)).toBe(true);
  });
});
