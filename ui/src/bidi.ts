// Text of the user's or of the outside world (session titles, file paths, server words) put into a
// sentence of the page's own: isolated, so that a direction control in it (a right-to-left
// override, an embedding) cannot reverse or reorder the words around it.

// The isolate controls: one inside the text could end the isolate early and let an override out.
const ISOLATE_CONTROLS = /[\u2066-\u2069]/g;

/** `text` as one isolated run (first strong isolate ... pop directional isolate), whatever it holds. */
export function isolate(text: string): string {
  return `\u2068${text.replace(ISOLATE_CONTROLS, "")}\u2069`;
}
