// A write-only API key field: the key goes to the backend, and the page only learns whether one is
// stored. "Save key" shows while the field holds text; "Clear saved key" while a key is stored.
import { useId } from "react";
import { errorText } from "../../bridge/errors";
import { Button } from "../../components/Button";
import { toast } from "../../services/toaster";
import type { AgentApiKey } from "./useAgentApiKey";

export function ApiKeyField({
  label,
  sample,
  apiKey,
  text,
  onTextChange,
}: {
  label: string;
  sample: string;
  apiKey: AgentApiKey;
  text: string;
  onTextChange: (text: string) => void;
}) {
  const id = useId();
  const save = async (value: string | null) => {
    try {
      await apiKey.save(value);
      onTextChange("");
    } catch (error) {
      toast.error("Failed to save the key", { description: errorText(error) });
    }
  };
  return (
    <div className="space-y-2">
      <label htmlFor={id} className="block text-xs font-medium text-zinc-300">
        {label}
      </label>
      <div className="flex flex-wrap items-center gap-2">
        <input
          id={id}
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={text}
          disabled={apiKey.isLoading}
          placeholder={apiKey.configured ? "Paste a new key to replace" : `${sample}…`}
          onChange={(event) => onTextChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || text.trim() === "" || apiKey.isSaving) return;
            event.preventDefault();
            void save(text.trim());
          }}
          className="h-8 min-w-0 flex-1 rounded-md border border-zinc-700 bg-zinc-950 px-2.5 font-mono text-sm outline-none placeholder:text-zinc-600 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
        />
        {text.trim() !== "" && (
          <Button variant="primary" disabled={apiKey.isSaving} onClick={() => void save(text.trim())}>
            {apiKey.isSaving ? "Saving..." : "Save key"}
          </Button>
        )}
        {apiKey.configured && (
          <Button disabled={apiKey.isSaving || apiKey.isLoading} onClick={() => void save(null)}>
            Clear saved key
          </Button>
        )}
      </div>
    </div>
  );
}
