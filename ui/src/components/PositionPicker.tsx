// Anchors the overlay to one of six places of the window. The layer is drawn over the panel, so
// that the centre zones (which the panel covers in most windows) can be reached; Escape or a
// press between the zones closes it. Its dimmed layer is a backdrop: drawn only where the screen
// blends the window with the desktop, while the zones' sketches always are.
import { cx, useEscape } from "./ui";
import type { Anchor } from "../regions";

const ZONES: Anchor[] = [
  { v: "top", h: "left" },
  { v: "top", h: "center" },
  { v: "top", h: "right" },
  { v: "bottom", h: "left" },
  { v: "bottom", h: "center" },
  { v: "bottom", h: "right" },
];

export function PositionPicker({ value, onPick, onClose }: { value: Anchor | null; onPick: (a: Anchor) => void; onClose: () => void }) {
  useEscape(onClose);
  return (
    <div
      data-testid="position-picker"
      data-interactive=""
      data-backdrop=""
      data-menu-root=""
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      className="fixed inset-0 z-30 grid grid-cols-3 grid-rows-2 gap-3 bg-black/55 p-3 backdrop-blur-[2px]"
    >
      {ZONES.map((z) => {
        const on = value?.v === z.v && value?.h === z.h;
        const justify = z.h === "left" ? "items-start" : z.h === "right" ? "items-end" : "items-center";
        return (
          <button
            key={`${z.v}-${z.h}`}
            type="button"
            data-testid={`zone-${z.v}-${z.h}`}
            aria-label={`Move to ${z.v} ${z.h}`}
            onClick={() => onPick(z)}
            className={cx(
              "flex flex-col gap-2 rounded-2xl border-2 p-3",
              z.v === "bottom" ? "flex-col-reverse" : "",
              justify,
              on ? "border-primary bg-primary/10" : "border-white/20 hover:bg-white/10",
            )}
          >
            {/* The sketches are drawn also where the dimmed layer is not (no compositing manager). */}
            <span data-interactive="" className="h-10 w-1/2 rounded-lg bg-white/70" />
            <span data-interactive="" className="h-[62%] max-h-[62%] w-1/3 rounded-lg bg-white/40" />
          </button>
        );
      })}
    </div>
  );
}
