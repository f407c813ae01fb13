// A card shown while the pointer rests on (or the focus is in) its trigger.
import { HoverCard as RadixHoverCard } from "radix-ui";
import type { ReactNode } from "react";

export function HoverCard({ trigger, children, onOpen }: { trigger: ReactNode; children: ReactNode; onOpen?: () => void }) {
  return (
    <RadixHoverCard.Root openDelay={250} closeDelay={100} onOpenChange={(open) => open && onOpen?.()}>
      <RadixHoverCard.Trigger asChild>{trigger}</RadixHoverCard.Trigger>
      <RadixHoverCard.Portal>
        <RadixHoverCard.Content
          sideOffset={6}
          align="start"
          className="z-50 max-w-sm rounded-md border border-zinc-700 bg-zinc-900 p-3 text-xs text-zinc-200 shadow-lg"
        >
          {children}
        </RadixHoverCard.Content>
      </RadixHoverCard.Portal>
    </RadixHoverCard.Root>
  );
}
