// Imported once by the page's entry to plug the meeting prompts into the shell.
import { register_shell_hook } from "../screens/slots";
import { end_live_session } from "../live/runtime";
import { useMeetingPrompts } from "./prompts";

register_shell_hook((shell) => useMeetingPrompts(shell, end_live_session));
