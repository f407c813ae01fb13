// A tooltip on any element, optionally with a keyboard command's caps beside its text.
import { Tooltip as RadixTooltip } from "radix-ui";
import type { ReactNode } from "react";
import type { CommandKey } from "../lib/keyboardCommands";
import { KeyCaps } from "./KeyCaps";

export function Tooltip({ content, command, children }: { content: ReactNode; command?: CommandKey; children: ReactNode }) {
  return (
    <RadixTooltip.Root>
      <RadixTooltip.Trigger asChild>{children}</RadixTooltip.Trigger>
      <RadixTooltip.Portal>
        <RadixTooltip.Content
          sideOffset={6}
          className="z-50 flex items-center rounded-md border border-zinc-700 bg-zinc-900 px-2 py-1 text-xs text-zinc-200 shadow-lg"
        >
          {content}
          {command && <KeyCaps command={command} />}
        </RadixTooltip.Content>
      </RadixTooltip.Portal>
    </RadixTooltip.Root>
  );
}
