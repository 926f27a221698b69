// Imported once by the page's entry to plug the live screens into the shell.
import { register_live_screens } from "./LiveScreens";

register_live_screens();
