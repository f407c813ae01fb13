// The end of every git run when the program ends: nothing started for a git operation (git, the hooks it runs
// and what they start, a worktree's set-up commands) outlives the program.
#pragma once
#include <stop_token>

namespace git {

// Ends every git run of run_git and run_git_network with its process group, and every one started afterwards:
// called once when the program ends, after the grace its commands get. Runs that take the token below end too.
void end_all_runs();
// The token that end_all_runs stops, for other children of a git operation (a worktree's set-up commands).
std::stop_token program_stop_token();

}  // namespace git
