// Beside the model picker: the plan-mode switch of this thread and the access mode of the next messages,
// both shown as they are and switchable (the access shortcut cycles the same mode).
import { Check, ChevronDown, ListChecks, ShieldCheck, ShieldAlert, ShieldQuestion } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import type { AccessMode } from "../../bridge/types";
import { Tooltip } from "../../components/Tooltip";
import type { ModelSelection } from "./useModelSelection";

export const ACCESS_MODES: Array<{ mode: AccessMode; label: string; detail: string; icon: typeof ShieldCheck }> = [
  { mode: "read-only", label: "Read only", detail: "The agent reads files and asks before changing anything.", icon: ShieldCheck },
  { mode: "current", label: "Ask for approval", detail: "The agent works in the worktree and asks before riskier steps.", icon: ShieldQuestion },
  { mode: "full-access", label: "Full access", detail: "The agent edits files and runs commands without asking.", icon: ShieldAlert },
];

export function ComposerModes({ selection, disabled, accessShortcut }: { selection: ModelSelection; disabled: boolean; accessShortcut?: string }) {
  const access = ACCESS_MODES.find((entry) => entry.mode === selection.accessMode) ?? ACCESS_MODES[1];
  const AccessIcon = access.icon;
  return (
    <>
      <Tooltip
        content={
          selection.planBlocked ? "Plan mode is off while Handoff is on" : selection.planMode ? "Plan mode on: the agent plans before it changes anything" : "Plan mode off"
        }
      >
        <button
          type="button"
          aria-label="Plan mode"
          aria-pressed={selection.planMode}
          disabled={disabled || selection.planBlocked}
          onClick={() => selection.setPlanMode(!selection.planMode)}
          className={`flex h-7 items-center gap-1 rounded-md px-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
            selection.planMode ? "bg-sky-500/15 text-sky-300" : "text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
          }`}
        >
          <ListChecks size={13} aria-hidden />
          Plan
        </button>
      </Tooltip>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild disabled={disabled}>
          <button
            type="button"
            aria-label={`Access mode: ${access.label}`}
            title={accessShortcut ? `Access mode (${accessShortcut})` : "Access mode"}
            className={`flex h-7 items-center gap-1 rounded-md px-2 text-xs outline-none hover:bg-zinc-800 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
              access.mode === "full-access" ? "text-amber-300" : "text-zinc-400"
            }`}
          >
            <AccessIcon size={13} aria-hidden />
            {access.label}
            <ChevronDown size={12} aria-hidden className="text-zinc-500" />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            side="top"
            align="start"
            sideOffset={6}
            aria-label="Access modes"
            className="z-50 w-72 rounded-lg border border-zinc-700 bg-zinc-900 p-1 shadow-xl"
          >
            {ACCESS_MODES.map(({ mode, label, detail, icon: Icon }) => (
              <DropdownMenu.Item
                key={mode}
                onSelect={() => selection.setAccessMode(mode)}
                className="flex cursor-default items-start gap-2 rounded-md px-2 py-1.5 text-sm text-zinc-200 outline-none data-[highlighted]:bg-zinc-800"
              >
                <Icon size={14} aria-hidden className="mt-0.5 shrink-0 text-zinc-400" />
                <span className="min-w-0 flex-1">
                  <span className="block">{label}</span>
                  <span className="block text-xs text-zinc-500">{detail}</span>
                </span>
                {mode === selection.accessMode && <Check size={14} aria-label="Selected" className="mt-0.5 shrink-0" />}
              </DropdownMenu.Item>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </>
  );
}
