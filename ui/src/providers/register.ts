// Imported once by the page's entry to plug the Providers screen into the shell.
import { createElement } from "react";
import { register_screen } from "../screens/slots";
import { ProvidersScreen } from "./ProvidersScreen";

export function register_providers_screen(): void {
  register_screen("providers", (shell) => createElement(ProvidersScreen, { onBack: () => shell.setScreen("list") }));
}

register_providers_screen();
