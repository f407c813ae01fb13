// One capture-phase keydown listener for the workbench's commands. Handlers and context are read on
// every press, so they always reflect the latest state. The focused element does not matter: the
// shortcuts also work while typing. The listener is in place once the workbench is on screen, so a
// shortcut pressed as it appears is not lost.

import { useLayoutEffect, useRef } from "react";
import { COMMANDS, commandApplies, isMacPlatform, resolveKeyPress, type CommandContext, type HandlerName } from "../../lib/keyboardCommands";

export type CommandHandlers = Partial<Record<HandlerName, () => void>>;

export function useKeyboardCommands(options: { handlers: CommandHandlers; context: CommandContext }): void {
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });
  useLayoutEffect(() => {
    const isMac = isMacPlatform();
    const onKeyDown = (event: KeyboardEvent) => {
      const key = resolveKeyPress(event, isMac);
      if (!key) return;
      const command = COMMANDS[key];
      const { handlers, context } = latest.current;
      if (!commandApplies(command, context)) return;
      event.preventDefault();
      handlers[command.route.handler]?.();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, []);
}
