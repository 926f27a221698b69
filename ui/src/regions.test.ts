import { afterEach, describe, expect, it } from "vitest";
import {
  browser_region_environment,
  centred_position,
  clamp_panel_position,
  editable_target,
  install_focus_rules,
  keyboard_view,
  is_editable_element,
  panel_height,
  panel_style,
  placed_position,
  start_region_reporter,
  stored_position,
  type Rect,
  type RegionEnvironment,
} from "./regions";

/** A scripted browser: elements with rectangles, a manual frame queue, clock and timer. */
function fakeEnv() {
  const rects = new Map<string, Rect>();
  let order: string[] = [];
  const frames: (() => void)[] = [];
  let clock = 0;
  let mutation: (() => void) | null = null;
  let listener: (() => void) | null = null;
  let interval: (() => void) | null = null;
  const resize = new Map<string, () => void>();
  const ended: string[] = [];
  const env: RegionEnvironment<string> = {
    elements: () => order.slice(),
    rect: (el) => rects.get(el)!,
    observeMutations: (cb) => ((mutation = cb), () => (mutation = null)),
    observeResize: (el, cb) => (resize.set(el, cb), () => (ended.push(el), resize.delete(el))),
    listen: (cb) => ((listener = cb), () => (listener = null)),
    requestFrame: (cb) => void frames.push(cb),
    every: (_ms, cb) => ((interval = cb), () => (interval = null)),
    now: () => clock,
  };
  return {
    env,
    set(list: [string, Rect][]) {
      order = list.map(([k]) => k);
      for (const [k, r] of list) rects.set(k, r);
    },
    frame() {
      const f = frames.splice(0);
      f.forEach((fn) => fn());
      return f.length;
    },
    advance: (ms: number) => (clock += ms),
    mutate: () => mutation?.(),
    event: () => listener?.(),
    tickTimer: () => interval?.(),
    resizeOf: (el: string) => resize.get(el)?.(),
    get observed() {
      return [...resize.keys()];
    },
    ended,
    get stoppedAll() {
      return mutation === null && listener === null && interval === null;
    },
  };
}

const R = (x: number, y: number, w: number, h: number, r = 0): Rect => ({ x, y, w, h, r });

describe("the browser's side of the reporter", () => {
  // A long answer's text is most of the page: searched, or woken for at each of its changes and
  // at each key typed into a field, it made typing slow while an answer streamed.
  it("neither searches an answer's text nor wakes for changes inside it or for typing", async () => {
    document.body.innerHTML =
      '<div data-interactive id="panel"><div data-region-inert id="text"><p>An answer</p><span data-interactive id="inside"></span></div>' +
      '<input id="field"></div><button data-interactive id="after"></button>';
    const env = browser_region_environment(document);
    expect(env.elements().map((e) => e.id)).toEqual(["panel", "after"]);
    let woken = 0;
    const stop = env.observeMutations(() => woken++);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const text = document.getElementById("text")!;
    text.appendChild(document.createElement("p")).textContent = "more of the answer";
    text.firstElementChild!.setAttribute("class", "grown");
    document.getElementById("field")!.setAttribute("value", "typed");
    await settle();
    expect(woken).toBe(0);
    // A change beside the answer may move a control: the reporter looks again.
    document.getElementById("panel")!.appendChild(document.createElement("p"));
    await settle();
    expect(woken).toBe(1);
    stop();
    document.body.innerHTML = "";
  });
});

describe("region reporter", () => {
  it("sends once per frame, skips zero-sized elements and unchanged rectangles", async () => {
    const f = fakeEnv();
    const sent: Rect[][] = [];
    f.set([["panel", R(10, 10, 490, 648, 12)], ["hidden", R(0, 0, 0, 20)]]);
    const stop = start_region_reporter(async (r) => void sent.push(r), f.env);
    f.event();
    f.event();
    expect(f.frame()).toBe(1);
    expect(sent).toEqual([[R(10, 10, 490, 648, 12)]]);
    // Sub-pixel jitter below the rounding sends nothing; a real move does.
    f.set([["panel", R(10.001, 10, 490, 648, 12)]]);
    f.tickTimer();
    f.frame();
    expect(sent).toHaveLength(1);
    f.set([["panel", R(40, 10, 490, 648, 12)]]);
    f.resizeOf("panel");
    f.frame();
    expect(sent).toHaveLength(2);
    stop();
    expect(f.stoppedAll).toBe(true);
    expect(f.ended).toContain("panel");
  });

  it("an empty page sends an empty list once; a dialog layer grows and shrinks the list", async () => {
    const f = fakeEnv();
    const sent: Rect[][] = [];
    start_region_reporter(async (r) => void sent.push(r), f.env);
    f.frame();
    f.tickTimer();
    f.frame();
    expect(sent).toEqual([[]]);
    f.set([["panel", R(0, 0, 100, 100)], ["backdrop", R(0, 0, 1000, 800)]]);
    f.mutate();
    f.frame();
    expect(f.observed.sort()).toEqual(["backdrop", "panel"]);
    f.set([["panel", R(0, 0, 100, 100)]]);
    f.mutate();
    f.frame();
    expect(f.observed).toEqual(["panel"]);
    expect(sent.map((s) => s.length)).toEqual([0, 2, 1]);
  });

  it("a backdrop's rectangle says so, and a change of that alone is sent", async () => {
    const f = fakeEnv();
    const sent: Rect[][] = [];
    const layer = R(0, 0, 1000, 800);
    f.set([["layer", layer], ["card", R(290, 200, 420, 300, 20)]]);
    start_region_reporter(async (r) => void sent.push(r), f.env);
    f.frame();
    f.set([["layer", { ...layer, backdrop: true }], ["card", R(290, 200, 420, 300, 20)]]);
    f.mutate();
    f.frame();
    expect(sent).toEqual([
      [layer, R(290, 200, 420, 300, 20)],
      [{ ...layer, backdrop: true }, R(290, 200, 420, 300, 20)],
    ]);
  });

  it("the one-second timer reads the rectangles without waking the page's rendering", () => {
    const f = fakeEnv();
    const sent: Rect[][] = [];
    f.set([["panel", R(10, 10, 490, 648, 12)]]);
    start_region_reporter(async (r) => void sent.push(r), f.env);
    f.frame();
    f.tickTimer();
    expect(f.frame()).toBe(0);
    expect(sent).toHaveLength(1);
    // A change no event told of (a late layout shift) is sent by the timer itself.
    f.set([["panel", R(10, 30, 490, 648, 12)]]);
    f.tickTimer();
    expect(f.frame()).toBe(0);
    expect(sent).toEqual([[R(10, 10, 490, 648, 12)], [R(10, 30, 490, 648, 12)]]);
  });

  it("a frame that never comes is requested again after a second", () => {
    const f = fakeEnv();
    start_region_reporter(async () => {}, f.env);
    f.event();
    f.event();
    f.advance(999);
    f.event();
    f.advance(1);
    f.event();
    expect(f.frame()).toBe(2);
  });

  it("a failed send is retried by the next measurement", async () => {
    const f = fakeEnv();
    let fail = true;
    const sent: Rect[][] = [];
    f.set([["panel", R(1, 2, 3, 4)]]);
    start_region_reporter(async (r) => {
      if (fail) throw "no window";
      sent.push(r);
    }, f.env);
    f.frame();
    await Promise.resolve();
    await Promise.resolve();
    fail = false;
    f.tickTimer();
    f.frame();
    expect(sent).toEqual([[R(1, 2, 3, 4)]]);
  });
});

describe("editable elements and focus", () => {
  afterEach(() => (document.body.innerHTML = ""));
  it.each([
    ["<input>", true],
    ['<input type="number">', true],
    ['<input type="password">', true],
    ['<input type="checkbox">', false],
    ["<button>x</button>", false],
    ["<textarea></textarea>", true],
    ["<select></select>", true],
    ['<div contenteditable="true"></div>', true],
    ["<div></div>", false],
  ])("%s editable: %s", (html, want) => {
    document.body.innerHTML = html;
    expect(is_editable_element(document.body.firstElementChild)).toBe(want);
  });

  it("finds the editable ancestor; nothing for non-elements", () => {
    document.body.innerHTML = '<div contenteditable="true"><b id="in">x</b></div><p id="out"></p>';
    expect(editable_target(document.getElementById("in"))).toBe(document.body.firstElementChild);
    expect(editable_target(document.getElementById("out"))).toBeNull();
    expect(editable_target(null)).toBeNull();
    expect(is_editable_element(document.createTextNode("t"))).toBe(false);
  });

  it("focus moves between fields without a release; leaving the fields releases", () => {
    document.body.innerHTML = '<input id="a"><input id="b"><button id="c">c</button>';
    const calls: string[] = [];
    const stop = install_focus_rules(() => calls.push("focus"), () => calls.push("release"));
    const [a, b, c] = ["a", "b", "c"].map((id) => document.getElementById(id)!);
    a.focus();
    b.focus();
    expect(calls).toEqual([]);
    c.focus();
    expect(calls).toEqual(["release"]);
    window.dispatchEvent(new Event("blur"));
    expect(calls).toEqual(["release", "release"]);
    // Synthesised presses never ask for focus.
    a.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(calls).toHaveLength(2);
    stop();
  });

  it("a dialog and the session detail are keyboard views; in them a button pressed after typing keeps the keyboard", () => {
    document.body.innerHTML =
      '<div role="dialog" aria-modal="true" tabindex="-1" id="d"><input id="f"><button id="b">b</button><p id="t">text</p></div>' +
      '<div data-keyboard-view="" id="v"><button id="vb">x</button></div><div role="dialog" id="plain"><button id="pb">y</button></div><input id="g"><button id="out">o</button>';
    const el = (id: string) => document.getElementById(id)!;
    expect(["b", "t", "d", "vb", "pb", "out"].map((id) => keyboard_view(el(id))?.id ?? null)).toEqual(["d", "d", "d", "v", null, null]);
    expect(keyboard_view(null)).toBeNull();
    const calls: string[] = [];
    const stop = install_focus_rules(() => calls.push("focus"), () => calls.push("release"));
    el("f").focus();
    el("b").focus();
    el("d").focus();
    expect(calls).toEqual([]);
    // Out of the dialog the keys stay until it closes (its close gives them back); a text field
    // of the page's own still lets them go when left for a button.
    el("out").focus();
    expect(calls).toEqual([]);
    el("g").focus();
    el("out").focus();
    expect(calls).toEqual(["release"]);
    stop();
  });
});

describe("panel placement", () => {
  it.each([
    [648, 1000, 1, 648],
    [648, 400, 1, 376],
    [648, 200, 1, 300],
    [396, 400, 2, 300],
    [200, 100, 1, 200],
    [648, 1000, 0, 648],
  ])("panel_height(%d, window %d, zoom %d) = %d", (target, h, z, want) => expect(panel_height(target, h, z)).toBe(want));

  it("centres, clamps and styles", () => {
    expect(centred_position({ w: 1490, h: 1648 }, { w: 490, h: 648 }, 1)).toEqual({ x: 500, y: 500 });
    expect(centred_position({ w: 1960, h: 1296 }, { w: 490, h: 648 }, 2)).toEqual({ x: 245, y: 0 });
    expect(clamp_panel_position({ x: 3000, y: -5 }, { w: 490, h: 648 }, { w: 1000, h: 800 }, 1)).toEqual({ x: 510, y: 0 });
    expect(clamp_panel_position({ x: 50, y: 50 }, { w: 2000, h: 900 }, { w: 1000, h: 800 }, 1)).toEqual({ x: 0, y: 0 });
    expect(panel_style(null, { x: 5, y: 6 }, 1.2)).toMatchObject({ left: 5, top: 6, zoom: 1.2 });
    expect(panel_style({ v: "bottom", h: "right" }, { x: 5, y: 6 }, 1)).toMatchObject({ bottom: 12, right: 12 });
    expect(panel_style({ v: "top", h: "center" }, { x: 5, y: 6 }, 1)).toMatchObject({ top: 12, left: 0, right: 0, marginLeft: "auto" });
  });
});

describe("wide blocks around the list's place", () => {
  // The 800 x 600 window, the list centred in it (490 wide at x 155).
  const win = { w: 800, h: 600 };
  const list = { x: 155, y: 12 };
  it.each([
    // [what, block size on screen, zoom, position, drawn at]
    ["the list itself", { w: 490, h: 576 }, 1, list, { x: 155, y: 12 }],
    ["the create screen keeps the list's centre", { w: 716, h: 576 }, 1, list, { x: 42, y: 12 }],
    ["the detail screen keeps 12 px on both sides", { w: 776, h: 576 }, 1, list, { x: 12, y: 12 }],
    ["the live bar, too wide for the margins, stays inside", { w: 785, h: 90 }, 1, list, { x: 7.5, y: 12 }],
    ["a list moved to the right edge: the wide block keeps its margin there", { w: 716, h: 576 }, 1, { x: 310, y: 12 }, { x: 72, y: 12 }],
    ["a list moved to the left edge", { w: 716, h: 576 }, 1, { x: 0, y: 12 }, { x: 12, y: 12 }],
    ["a block taller than the room left below", { w: 785, h: 500 }, 1, { x: 155, y: 300 }, { x: 7.5, y: 100 }],
    ["the bubble stays where the panel was", { w: 41, h: 41 }, 1, { x: 155, y: 12 }, { x: 155, y: 12 }],
    ["zoomed: sizes and room in unzoomed pixels", { w: 716 * 1.05, h: 500 }, 1.05, { x: 100, y: 10 }, { x: 12, y: 10 }],
    ["zoomed until the margins no longer fit", { w: 716 * 1.2, h: 500 }, 1.2, { x: 100, y: 10 }, { x: 0, y: 10 }],
  ])("%s", (_what, box, zoom, pos, drawn) => {
    const listWidth = Math.min(490, Math.floor((win.w - 24) / zoom));
    expect(placed_position(pos, box, win, zoom, listWidth)).toEqual(drawn);
    // A drag of the block, read back as the list's place, draws it where it was dragged to.
    const back = stored_position(drawn, box, zoom, listWidth);
    expect(placed_position(back, box, win, zoom, listWidth)).toEqual(drawn);
  });
});
