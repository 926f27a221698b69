// After a reload during a call the native session is still running: the page takes it up again
// for the session that was live, instead of closing that session and losing the call.
import { useEffect, useRef } from "react";
import type { ShellApi } from "../screens/slots";
import { close_stale_live, span_start, type Session } from "../sessions";
import type { LiveController } from "./liveController";

let looked: () => void = () => {};
/**
 * Settles once the loaded page has looked for a session to take up again, and taken it up or found
 * none. A quit the page hears before then (it is loading again after its web process ended) waits
 * for this, so that it ends that session as the End choice does.
 */
export const resumeLooked: Promise<void> = new Promise<void>((ok) => (looked = ok));

/** The session to resume: of those loaded live, the one started last. */
export function resume_candidate(staleLive: readonly Session[] | undefined): Session | undefined {
  let best: Session | undefined;
  for (const s of staleLive ?? []) if (!best || (span_start(s) ?? 0) > (span_start(best) ?? 0)) best = s;
  return best;
}

export function useLiveResume(shell: ShellApi, controller: LiveController): void {
  const ref = useRef(shell);
  ref.current = shell;
  const tried = useRef(false);
  const phase = shell.sync.phase;
  useEffect(() => {
    if (tried.current || phase === "loading") return;
    tried.current = true;
    const stale = new Set((ref.current.sync.staleLive ?? []).map((s) => s.id));
    const pick = resume_candidate(ref.current.sync.staleLive);
    if (!pick) {
      looked();
      return;
    }
    controller.setEnv({ updateSessions: (change) => ref.current.sync.setSessions(change) });
    void controller.resume(pick).then((ok) => {
      // Sessions the load left live for this (the native side still ran one) and not taken up end.
      const now = Date.now();
      ref.current.sync.setSessions((list) =>
        list.some((s) => s.status === "live" && stale.has(s.id) && !(ok && s.id === pick.id))
          ? list.map((s) => (s.status === "live" && stale.has(s.id) && !(ok && s.id === pick.id) ? close_stale_live(s, now) : s))
          : list,
      );
      if (ok) {
        ref.current.setCurrentId(pick.id);
        ref.current.setScreen("live");
      }
      looked();
    }, looked);
  }, [phase, controller]);
}
