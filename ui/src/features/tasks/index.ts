// What the rest of the page may use of tasks: the supervisor, the Checklist panel and a workspace's task.
export { useTaskSupervisor, type TaskSupervisor } from "./useTaskSupervisor";
export { ChecklistPanel } from "./ChecklistPanel";
export { lookUpTask } from "./taskLookup";
export { HandoffToggle } from "./HandoffToggle";
