// Draws the context menus that views request with popupContextMenu, at the pointer's position.
import { DropdownMenu } from "radix-ui";
import { useEffect, useState } from "react";
import { onContextMenuRequest, type ContextMenuRequest } from "../bridge/shell";

export function ContextMenuHost() {
  const [request, setRequest] = useState<ContextMenuRequest | null>(null);
  useEffect(() => onContextMenuRequest(setRequest), []);
  if (!request) return null;
  return (
    <DropdownMenu.Root open modal={false} onOpenChange={(open) => !open && setRequest(null)}>
      <DropdownMenu.Trigger asChild>
        <span aria-hidden className="pointer-events-none fixed h-0 w-0" style={{ left: request.x, top: request.y }} />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="start"
          sideOffset={2}
          className="z-50 min-w-40 rounded-md border border-zinc-700 bg-zinc-900 p-1 text-sm shadow-lg"
        >
          {request.items.map((item, index) =>
            "separator" in item ? (
              <DropdownMenu.Separator key={index} className="my-1 h-px bg-zinc-700" />
            ) : (
              <DropdownMenu.Item
                key={index}
                disabled={item.disabled}
                onSelect={item.action}
                className="cursor-default rounded px-2 py-1 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-zinc-700"
              >
                {item.text}
              </DropdownMenu.Item>
            ),
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
