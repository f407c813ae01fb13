// The sidebar's cloud task rows, placed in its "In Progress" and "Done" groups: each with a cloud mark, its
// title, its status text and the repository's name.
import { Cloud } from "lucide-react";
import { cloudRowTexts, isFinished, type CloudTask } from "./cloudModel";

export function CloudTaskRows({ tasks, selectedId, onSelect }: { tasks: CloudTask[]; selectedId: string | null; onSelect: (taskId: string) => void }) {
  return (
    <>
      {tasks.map((task) => {
        const texts = cloudRowTexts(task);
        return (
          <li key={task.id} data-testid="cloud-task-row">
            <button
              type="button"
              aria-current={task.id === selectedId ? "page" : undefined}
              onClick={() => onSelect(task.id)}
              className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                task.id === selectedId ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
              }`}
            >
              <Cloud size={13} aria-label="Cloud" className="shrink-0 text-sky-400" />
              <span className="min-w-0 flex-1 truncate">{texts.title}</span>
              <span className="shrink-0 text-xs text-zinc-400">{texts.status}</span>
              <span className="shrink-0 truncate text-xs text-zinc-500">{texts.repo}</span>
            </button>
          </li>
        );
      })}
    </>
  );
}

// The tasks of one sidebar group: the running ones in "In Progress", the finished ones in "Done".
export function cloudTasksOfGroup(tasks: CloudTask[], group: "active" | "done"): CloudTask[] {
  return tasks.filter((task) => isFinished(task.status) === (group === "done"));
}
