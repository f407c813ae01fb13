// A worktree that git has made but the workspace list does not hold yet, or that the list has dropped but git
// has not removed yet, is written down first in "worktree-journal.json" beside the list. A kill or quit in
// between leaves the note behind, and the next start finishes the job: git's worktrees and the program's list
// agree again, and no worktree stays registered (holding its branch) without the sidebar showing it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "api/state.h"

namespace workspaces::worktree_journal {

enum class Action { Add, Remove };

// The journal of the list at `workspaces_path`.
std::filesystem::path journal_path(const std::filesystem::path& workspaces_path);

// Notes in the journal at `journal`, in one write, that `folders` (worktrees of the repository at `parent_folder`)
// are being added or removed; fails, and the caller must not go on, when the notes cannot be written (the journal
// is then as it was).
Result<void> begin(const std::filesystem::path& journal, Action action,
                   const std::vector<std::filesystem::path>& folders, const std::filesystem::path& parent_folder);
// Drops the notes of `folders`, in one write: the list and git agree on them.
void end(const std::filesystem::path& journal, const std::vector<std::filesystem::path>& folders);

// At start: an unfinished removal is finished; an unfinished add whose folder the list does not hold is undone
// (it never reached the user). Each note is dropped once its folder is dealt with. Runs git; call it off the
// start path.
void resume(AppState& state);

}  // namespace workspaces::worktree_journal
