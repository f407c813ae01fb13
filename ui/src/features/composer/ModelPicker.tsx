// The agent and model picker under the composer: one section per agent, the selected model checked.
import { Check, ChevronDown } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { ProviderIcon } from "../../components/ProviderIcon";
import { FAMILY_LABELS } from "./models";
import type { ModelSelection } from "./useModelSelection";

export function ModelPicker({ selection, disabled }: { selection: ModelSelection; disabled: boolean }) {
  const selected = selection.selectedModel;
  const family = selected ? (selection.sections.find((section) => section.models.includes(selected))?.family ?? selection.family) : selection.family;
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild disabled={disabled}>
        <button
          type="button"
          aria-label="Select agent and model"
          className="flex h-7 items-center gap-1.5 rounded-md px-2 text-xs text-zinc-300 outline-none hover:bg-zinc-800 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
        >
          <ProviderIcon provider={family} size={13} />
          <span className="max-w-40 truncate">{selected?.displayName ?? "Select model"}</span>
          <ChevronDown size={12} aria-hidden className="text-zinc-500" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          side="top"
          align="start"
          sideOffset={6}
          aria-label="Models"
          className="z-50 max-h-[min(480px,var(--radix-dropdown-menu-content-available-height))] w-72 overflow-y-auto rounded-lg border border-zinc-700 bg-zinc-900 p-1 shadow-xl"
        >
          {selection.sections.map((section, index) => (
            <DropdownMenu.Group key={section.family}>
              {index > 0 && <DropdownMenu.Separator className="my-1 h-px bg-zinc-800" />}
              <DropdownMenu.Label className="flex items-center gap-1.5 px-2 pt-1.5 pb-1 text-[11px] font-medium tracking-wide text-zinc-500 uppercase">
                <ProviderIcon provider={section.family} size={12} />
                {FAMILY_LABELS[section.family]}
              </DropdownMenu.Label>
              {section.models.map((model) => (
                <DropdownMenu.Item
                  key={model.id}
                  onSelect={() => selection.selectModel(model.id)}
                  className="flex cursor-default items-start gap-2 rounded-md px-2 py-1.5 outline-none data-[highlighted]:bg-zinc-800"
                >
                  <span className="min-w-0 flex-1">
                    <span className="block text-sm text-zinc-100">{model.displayName}</span>
                    {model.description && model.description !== model.displayName && <span className="block truncate text-xs text-zinc-500">{model.description}</span>}
                  </span>
                  {model.id === selection.selectedModelId && <Check size={14} aria-label="Selected" className="mt-0.5 shrink-0 text-zinc-200" />}
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Group>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
