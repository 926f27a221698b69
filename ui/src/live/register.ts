// Imported once by the page's entry to plug the live screens into the shell.
import { register_quit_step, register_shell_hook } from "../screens/slots";
import { register_live_screens } from "./LiveScreens";
import { useLiveResume } from "./resume";
import { end_live_session_before_quit, liveController } from "./runtime";

register_live_screens();
register_shell_hook((shell) => useLiveResume(shell, liveController));
register_quit_step(end_live_session_before_quit);
