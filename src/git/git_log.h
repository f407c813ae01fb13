// The commit log of a workspace's current branch: the newest commits, how many there are in all, and
// where the branch stands against its upstream
// (a branch never pushed: against its base branch). Read with libgit2 only; nothing is written.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/git_libgit2.h"
#include "core/json_read.h"
#include "core/result.h"
#include "api/state.h"
#include "git/base_branch.h"

namespace git {

// One commit as the log shows it.
struct GitLogEntry {
  std::string sha;      // full id, lower-case hexadecimal
  std::string summary;  // first paragraph of the message on one line; empty when absent or not UTF-8
  std::string author;   // author name; empty when not UTF-8
  int64_t timestamp = 0;  // committer time in seconds since the epoch, zone offset left out
  bool operator==(const GitLogEntry&) const = default;
};

// The answer of `get_git_log`.
struct GitLogResponse {
  int64_t total = 0;
  std::vector<GitLogEntry> entries;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitLogEntry> ahead_entries;
  std::vector<GitLogEntry> behind_entries;
  std::optional<std::string> upstream;  // e.g. "origin/main"; none without an upstream
  // Without an upstream: the base branch that `ahead` counts against ("origin/main"), or why there is none.
  std::optional<std::string> base;
  std::optional<std::string> no_base;
  bool operator==(const GitLogResponse&) const = default;
};

inline constexpr uint32_t kDefaultLogLimit = 40;

// The log entry of `commit`. Also serves the list of commits ahead of the upstream.
GitLogEntry commit_to_entry(git_commit* commit);

// The commit HEAD points at; none when HEAD cannot be read or points at nothing.
std::optional<git_oid> head_commit_id(git_repository* repo);

// At most `limit` commits, newest first by commit time, walked from `start` (HEAD when null) leaving out every
// commit `hidden` (when given) reaches. The one commit walk of the program. Fails with libgit2's text when the
// walk or one of its commits cannot be read.
Result<std::vector<GitLogEntry>> newest_entries(git_repository* repo, const git_oid* start, const git_oid* hidden,
                                                uint32_t limit);

// How many commits `local` has that `remote` lacks (ahead), and the reverse (behind).
struct AheadBehind {
  uint64_t ahead = 0;
  uint64_t behind = 0;
};
Result<AheadBehind> ahead_behind(git_repository* repo, const git_oid& local, const git_oid& remote);

// The log of the repository at `repo_path`, at most `limit` commits in each list. Fails with the
// libgit2 error text when the repository cannot be opened, HEAD cannot be walked (no commits yet),
// or the comparison with an existing upstream fails.
// A branch without upstream is compared with `base` when given.
Result<GitLogResponse> repository_log(const std::filesystem::path& repo_path, uint32_t limit,
                                      const std::optional<BaseBranch>& base = std::nullopt);

// `get_git_log` {workspaceId, limit?}: holds the workspace map until the answer is ready.
Result<GitLogResponse> get_git_log(AppState& state, const std::string& workspace_id, std::optional<uint32_t> limit);

}  // namespace git

JSON_READ_TYPE(git::GitLogEntry);
JSON_READ_TYPE(git::GitLogResponse);
