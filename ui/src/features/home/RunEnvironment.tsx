// Under the home composer while cloud features are on: where the next task runs ("Local": a worktree here;
// "Cloud": a cloud run of the chosen agent on the repository's GitHub remote).
import { Cloud, Laptop } from "lucide-react";

export type RunEnvironment = "local" | "cloud";
export type CloudAgent = "opencode" | "codex" | "claude";

export const CLOUD_AGENTS: Array<{ value: CloudAgent; label: string }> = [
  { value: "opencode", label: "OpenCode" },
  { value: "codex", label: "Codex" },
  { value: "claude", label: "Claude Code" },
];

const OPTIONS: Array<{ value: RunEnvironment; label: string; icon: typeof Cloud }> = [
  { value: "local", label: "Local", icon: Laptop },
  { value: "cloud", label: "Cloud", icon: Cloud },
];

export function RunEnvironmentSwitch(props: {
  value: RunEnvironment;
  onChange: (value: RunEnvironment) => void;
  agent: CloudAgent;
  onAgent: (agent: CloudAgent) => void;
  disabled: boolean;
}) {
  return (
    <>
      <div role="radiogroup" aria-label="Run environment" className="flex rounded-md border border-zinc-800 p-0.5">
        {OPTIONS.map(({ value, label, icon: Icon }) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={props.value === value}
            disabled={props.disabled}
            onClick={() => props.onChange(value)}
            className={`flex h-6 items-center gap-1 rounded px-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
              props.value === value ? "bg-zinc-800 text-zinc-100" : "text-zinc-400 hover:text-zinc-100"
            }`}
          >
            <Icon size={12} aria-hidden />
            {label}
          </button>
        ))}
      </div>
      {props.value === "cloud" && (
        <select
          aria-label="Select agent"
          value={props.agent}
          disabled={props.disabled}
          onChange={(event) => props.onAgent(event.target.value as CloudAgent)}
          className="h-7 rounded-md border border-zinc-800 bg-zinc-900 px-2 text-xs text-zinc-200 outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
        >
          {CLOUD_AGENTS.map((agent) => (
            <option key={agent.value} value={agent.value}>
              {agent.label}
            </option>
          ))}
        </select>
      )}
    </>
  );
}
