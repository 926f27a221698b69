import { useEffect, useState } from "react";
import { load_app_flags, overlayCommands, persistent_state, PERSISTENT_DEFAULTS, type AppFlags } from "./bridge";

type Defaults = typeof PERSISTENT_DEFAULTS;

/** Every stored page setting, owned here and handed to the screens. */
function usePageSettings() {
  const use = <K extends keyof Defaults>(key: K) => persistent_state<Defaults[K]>(key, PERSISTENT_DEFAULTS[key]);
  return {
    theme: use("cvl.theme"),
    zoom: use("cvl.zoom"),
    privateMode: use("cvl.private.v2"),
    pos: use("cvl.pos"),
    anchor: use("cvl.anchor"),
    consent: use("cvl.consent.v1"),
    sort: use("cvl.sort"),
    opacity: use("cvl.opacity"),
    fontScale: use("cvl.fontScale"),
    useMic: use("cvl.useMic.v1"),
    devices: use("cvl.devices"),
    shortcuts: use("cvl.shortcuts.v1"),
    presentation: use("cvl.presentation.v1"),
  };
}

type FlagsState = { state: "loading" } | { state: "ready"; flags: AppFlags } | { state: "failed" };

export function OverlayApp() {
  const settings = usePageSettings();
  const [theme] = settings.theme;
  const [flags, setFlags] = useState<FlagsState>({ state: "loading" });
  const [lastAction, setLastAction] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    load_app_flags().then(
      (f) => live && setFlags({ state: "ready", flags: f }),
      () => live && setFlags({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => overlayCommands.onPress((action) => setLastAction(action)), []);

  useEffect(() => {
    const dark = theme === "dark" || (theme === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches);
    if (dark) document.documentElement.setAttribute("data-theme", "dark");
    else document.documentElement.removeAttribute("data-theme");
  }, [theme]);

  return (
    <main className="panel" data-testid="overlay-panel" data-interactive="">
      <h1 data-testid="product-name">Velquin</h1>
      {flags.state === "loading" && <p data-testid="app-flags" data-state="loading">Starting…</p>}
      {flags.state === "failed" && (
        <p data-testid="app-flags" data-state="failed">
          Not connected to the Velquin app.
        </p>
      )}
      {flags.state === "ready" && (
        <dl data-testid="app-flags" data-state="ready">
          <dt>First-run notice</dt>
          <dd data-testid="first-run-notice">{flags.flags.first_run_notice ? "yes" : "no"}</dd>
          <dt>Seed sessions</dt>
          <dd data-testid="seed-sessions">
            {flags.flags.seed_sessions === null ? "none" : `${flags.flags.seed_sessions.length} characters`}
          </dd>
        </dl>
      )}
      {lastAction !== null && (
        <p data-testid="last-hotkey" data-state={lastAction}>
          Last shortcut: {lastAction}
        </p>
      )}
    </main>
  );
}
