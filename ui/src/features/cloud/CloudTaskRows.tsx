// The sidebar's cloud task rows: the active tasks, then the finished ones as done, each with its status
// text, a cloud mark and the repository's name.
import { Cloud } from "lucide-react";
import { cloudRowTexts, isFinished, type CloudTask } from "./cloudModel";

export function CloudTaskRows({ tasks, selectedId, onSelect }: { tasks: CloudTask[]; selectedId: string | null; onSelect: (taskId: string) => void }) {
  const groups = [
    { label: "Cloud · active", list: tasks.filter((task) => !isFinished(task.status)) },
    { label: "Cloud · done", list: tasks.filter((task) => isFinished(task.status)) },
  ];
  return (
    <div className="px-2 pb-1">
      {groups.map(({ label, list }) =>
        list.length === 0 ? null : (
          <section key={label} aria-label={label}>
            <div className="px-1.5 pt-2 pb-1 text-[11px] font-medium tracking-wide text-zinc-500 uppercase">{label}</div>
            <ul className="space-y-px">
              {list.map((task) => {
                const texts = cloudRowTexts(task);
                return (
                  <li key={task.id}>
                    <button
                      type="button"
                      aria-current={task.id === selectedId ? "page" : undefined}
                      onClick={() => onSelect(task.id)}
                      className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                        task.id === selectedId ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
                      }`}
                    >
                      <span className="min-w-0 flex-1 truncate">{texts.title}</span>
                      <span className="shrink-0 text-xs text-zinc-400">{texts.status}</span>
                      <span className="flex shrink-0 items-center gap-1 text-xs text-zinc-500">
                        <Cloud size={11} aria-label="Cloud" /> {texts.repo}
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        ),
      )}
    </div>
  );
}
