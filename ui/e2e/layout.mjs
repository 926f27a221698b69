// Layout checks the browser tests share: the overlay window's sizes and what is cut off or sticks out.

// The overlay window's smallest size (800 x 600, where it starts) and its largest (a 4K monitor
// less a 12 px margin), each at the ends of the page's size setting (70 % to 160 %).
export const SIZES = [
  { name: "smallest", zoom: 1, viewport: { width: 800, height: 600 } },
  { name: "smallest-zoomed", zoom: 1.6, viewport: { width: 800, height: 600 } },
  { name: "largest-small-text", zoom: 0.7, viewport: { width: 3816, height: 2136 } },
  { name: "largest", zoom: 1.6, viewport: { width: 3816, height: 2136 } },
];

/** Elements cut off or sticking out of `root`, or `root` itself outside the window. */
export function overflowProblems(page, rootSelector) {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    if (!root) return [`${sel} is not shown`];
    const r = root.getBoundingClientRect();
    const problems = [];
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      problems.push(`${sel} leaves the window: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)} in ${innerWidth}x${innerHeight}`);
    const name = (el) => el.getAttribute("data-testid") || `${el.tagName.toLowerCase()} "${(el.textContent || "").trim().slice(0, 30)}"`;
    for (const el of root.querySelectorAll("*")) {
      if (el instanceof SVGElement) continue;
      const cs = getComputedStyle(el);
      if (cs.display === "none" || cs.display === "contents" || cs.visibility === "hidden") continue;
      // Kept for screen readers or tests only, in a one-pixel box.
      if (el.clientWidth <= 1 && el.clientHeight <= 1 && cs.overflow !== "visible") continue;
      const scrollsX = cs.overflowX === "auto" || cs.overflowX === "scroll";
      const scrollsY = cs.overflowY === "auto" || cs.overflowY === "scroll";
      const ellipsis = cs.textOverflow === "ellipsis";
      if (!scrollsX && !ellipsis && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) problems.push(`${name(el)} is wider than its box (${el.scrollWidth} > ${el.clientWidth})`);
      if (!scrollsY && (cs.overflowY === "hidden" || cs.overflowY === "clip") && el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 1)
        problems.push(`${name(el)} is cut off at the bottom (${el.scrollHeight} > ${el.clientHeight})`);
      const b = el.getBoundingClientRect();
      if (b.width > 0 && (b.right > r.right + 1 || b.left < r.left - 1)) problems.push(`${name(el)} sticks out sideways`);
    }
    return problems;
  }, rootSelector);
}

