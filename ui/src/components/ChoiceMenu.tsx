// The menu half of a split button: a chevron that opens a list of choices, one of them checked.
import { ChevronDown } from "lucide-react";
import { DropdownMenu } from "radix-ui";

export function ChoiceMenu<T extends string>({
  label,
  value,
  choices,
  onChoose,
  disabled,
  triggerClassName,
  compact = false,
}: {
  label: string;
  value: T;
  choices: Array<{ value: T; label: string }>;
  onChoose: (value: T) => void;
  disabled?: boolean;
  triggerClassName: string;
  // The smaller size, for a split button inside a row of text.
  compact?: boolean;
}) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild disabled={disabled}>
        <button type="button" aria-label={label} className={`flex ${compact ? "h-6 w-5" : "h-7 w-6"} items-center justify-center rounded-r-md border-l outline-none disabled:opacity-50 ${triggerClassName}`}>
          <ChevronDown size={12} aria-hidden />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={4} className="z-50 min-w-40 rounded-md border border-zinc-700 bg-zinc-900 p-1 text-sm shadow-lg">
          <DropdownMenu.RadioGroup value={value} onValueChange={(chosen) => onChoose(chosen as T)}>
            {choices.map((choice) => (
              <DropdownMenu.RadioItem
                key={choice.value}
                value={choice.value}
                className="cursor-default rounded px-2 py-1 text-zinc-200 outline-none data-[highlighted]:bg-zinc-700 data-[state=checked]:font-medium"
              >
                {choice.label}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
