// The program's one libgit2 adapter: library start-up, owning handles, the error text and the few reads that
// several modules share.
// A repository handle is opened from a path and freed when it goes out of scope. The one exception is the
// status's handle that git/repo_handles.h keeps per workspace between calls, used only under that repository
// folder's lock; no other handle outlives the call that opened it.
#pragma once
#include <git2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace libgit2 {

// Starts libgit2 once per process; safe to call from any thread, any number of times.
void ensure_initialized();

template <class T, void (*Free)(T*)>
struct Libgit2Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Libgit2Ptr = std::unique_ptr<T, Libgit2Deleter<T, Free>>;

using Repository = Libgit2Ptr<git_repository, git_repository_free>;
using Reference = Libgit2Ptr<git_reference, git_reference_free>;
using Object = Libgit2Ptr<git_object, git_object_free>;
using Commit = Libgit2Ptr<git_commit, git_commit_free>;
using Tree = Libgit2Ptr<git_tree, git_tree_free>;
using Index = Libgit2Ptr<git_index, git_index_free>;
using Diff = Libgit2Ptr<git_diff, git_diff_free>;
using Patch = Libgit2Ptr<git_patch, git_patch_free>;
using StatusList = Libgit2Ptr<git_status_list, git_status_list_free>;
using Remote = Libgit2Ptr<git_remote, git_remote_free>;
using Config = Libgit2Ptr<git_config, git_config_free>;
using ConfigIterator = Libgit2Ptr<git_config_iterator, git_config_iterator_free>;

// libgit2's message of the last failure on this thread, without class and code;
// "an unknown git error occurred" when there is none.
std::string last_message();

// The text of the libgit2 failure that `code` reports:
// "<message>; class=<Class> (<n>); code=<Code> (<n>)", the class part left out for no class and the
// code part for the generic error (-1).
std::string error_text(int code);

// Opens the repository exactly at `path` (its top folder or its .git folder); parent folders are
// not searched. The error is the libgit2 error text.
Result<Repository> open_repository(const std::filesystem::path& path);

// The names of the repository's remotes in byte order, as `git_remote_list` gives them, leaving out names that
// are not valid UTF-8 (they could not be shown or sent as JSON). Read from
// the configuration directly: libgit2 1.5's own listing leaks memory on every configuration entry
// that is not a remote URL (its PCRE2 match data is not freed when a match fails).
Result<std::vector<std::string>> remote_names(git_repository* repo);

// The URL of remote `name` exactly as the configuration holds it (no insteadOf rewriting); none when
// it has none or it is not valid UTF-8. Read from the configuration for the same reason as remote_names.
Result<std::optional<std::string>> remote_url(git_repository* repo, const std::string& name);

// The tree HEAD points at; none when HEAD cannot be read or peeled (a repository without commits).
std::optional<Tree> head_tree(git_repository* repo);

// The short name of HEAD ("main", "feature/x", "HEAD" when detached); none when HEAD cannot be read
// or the name is not valid UTF-8.
std::optional<std::string> head_short_name(git_repository* repo);

// The local branch that HEAD is on; none when HEAD cannot be read, is detached or its short name is
// not valid UTF-8.
std::optional<std::string> head_branch_name(git_repository* repo);

// The upstream reference of the branch HEAD is on; none for an unborn or detached HEAD or a branch
// without upstream. A failure to look the branch up answers the libgit2 error text.
Result<std::optional<Reference>> head_upstream(git_repository* repo);

// The tree of the commit that the current branch's upstream points at; none for an unborn or
// detached HEAD, a branch without upstream, or any failure on the way.
std::optional<Tree> resolve_upstream_tree(git_repository* repo);

// The diff of `commit` against its first parent (against an empty tree when it has none, or the
// parent's tree cannot be read), with `options` (libgit2's defaults when none). The error is the
// libgit2 error text.
Result<Diff> diff_against_first_parent(git_repository* repo, git_commit* commit,
                                       const git_diff_options* options = nullptr);

}  // namespace libgit2
