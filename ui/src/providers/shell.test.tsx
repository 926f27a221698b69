// The Providers screen as the shell shows it: the header's pill, the wizard over it, and Back.
import { afterEach, beforeEach, expect, it } from "vitest";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { byTestId, click, until } from "../testing/dom";
import { installProviderNative } from "../testing/providerNative";
import "./register";
import { OverlayApp } from "../OverlayApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  host = document.createElement("div");
  host.id = "root";
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __VELQUIN__?: unknown }).__VELQUIN__;
});

it("the shell's Providers pill shows the screen and Back returns to the sessions", async () => {
  installProviderNative();
  root = createRoot(host);
  await act(async () => root.render(<OverlayApp />));
  await until(() => byTestId("providers-pill") !== null, "the shell");
  await click("providers-pill");
  await until(() => byTestId("screen-providers") !== null, "the providers screen");
  await click("providers-add");
  expect(byTestId("wizard")!.getAttribute("data-step")).toBe("task");
  await click("wz-cancel");
  await click("providers-back");
  await until(() => byTestId("panel")!.getAttribute("data-screen") === "list", "the session list");
}, 20_000);
