// Where the notification column goes: free of the page's visible block.
import { describe, expect, it } from "vitest";
import { notification_place } from "./ui";

const CARD = { w: 360, h: 170 };

describe("notification_place", () => {
  it.each([
    ["no block", null, { w: 1896, h: 1056 }, { top: 16, right: 16 }],
    ["a panel in the middle", { x: 703, y: 204, w: 490, h: 648 }, { w: 1896, h: 1056 }, { top: 16, right: 16 }],
    // The live bar across the top of the smallest window: the card goes below the bar.
    ["the live bar across the top", { x: 7, y: 12, w: 785, h: 98 }, { w: 800, h: 600 }, { bottom: 16, right: 16 }],
    // The live bar in the top right corner of a large window: another corner.
    ["the live bar in the top right", { x: 1095, y: 12, w: 785, h: 98 }, { w: 1896, h: 1056 }, { bottom: 16, right: 16 }],
    // A tall block on the right: the left.
    ["a tall block on the right", { x: 1400, y: 0, w: 496, h: 1056 }, { w: 1896, h: 1056 }, { top: 16, left: 16 }],
    // A block in the middle of a small window that leaves the corners covered: below it.
    ["a block leaving only the space below", { x: 0, y: 0, w: 800, h: 300 }, { w: 800, h: 600 }, { bottom: 16, right: 16 }],
    ["a block over the middle rows", { x: 0, y: 150, w: 800, h: 200 }, { w: 800, h: 600 }, { bottom: 16, right: 16 }],
  ])("%s", (_what, block, viewport, want) => {
    expect(notification_place(CARD, block, viewport)).toEqual(want);
  });

  it("takes the bottom right corner when every place touches the block", () => {
    expect(notification_place(CARD, { x: 300, y: 150, w: 200, h: 300 }, { w: 800, h: 600 })).toEqual({ bottom: 16, right: 16 });
    expect(notification_place(CARD, { x: 0, y: 0, w: 800, h: 600 }, { w: 800, h: 600 })).toEqual({ bottom: 16, right: 16 });
  });
});
