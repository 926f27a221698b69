// Imported once by the page's entry to plug the live screens into the shell.
import { register_shell_hook } from "../screens/slots";
import { register_live_screens } from "./LiveScreens";
import { useLiveResume } from "./resume";
import { liveController } from "./runtime";

register_live_screens();
register_shell_hook((shell) => useLiveResume(shell, liveController));
