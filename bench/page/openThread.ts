// The routed backend of a page with one connected workspace whose thread "t1" is open and empty: what the
// page benchmarks that stream into a thread answer before their own additions.
import { workspaceRecord } from "../../ui/tests/browser/support/routed";

export const REPO = workspaceRecord("w1", "alpha", { connected: true });

export const openThreadHandlers = () => ({
  list_workspaces: () => [REPO],
  db_branch_history: () => ({ branch: null, sessions: [] }),
  db_branch_ensure: () => "b1",
  db_session_create: () => null,
  db_session_messages_replace: () => null,
  db_session_messages_update: () => null,
  db_session_get_stats: () => null,
  resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
  account_rate_limits: () => ({ result: {} }),
  prompts_list: () => [],
  get_git_status: () => ({ branchName: "main" }),
});
