// The small mark beside each coding agent's name.
import { Asterisk, Code2, Hexagon } from "lucide-react";

const ICONS = { codex: Hexagon, claude: Asterisk, opencode: Code2 } as const;
const COLOURS = { codex: "text-zinc-100", claude: "text-orange-400", opencode: "text-sky-400" } as const;

export function ProviderIcon({ provider, size = 16 }: { provider: keyof typeof ICONS; size?: number }) {
  const Icon = ICONS[provider];
  return <Icon size={size} aria-hidden className={`shrink-0 ${COLOURS[provider]}`} />;
}
