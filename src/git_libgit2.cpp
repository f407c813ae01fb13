/*
 * Starts libgit2, opens repositories and reads what HEAD points to. Opening starts the library
 * first, and the HEAD helpers work on a handle that is already open. Each raw object goes into its
 * owning wrapper right after the call that made it succeeds, so the early returns that follow free
 * it. Only opening reports an error text; the HEAD helpers answer none for every failure.
 */
#include "git_libgit2.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>

#include "git_text.h"

namespace git {

// May be called from any thread and any number of times: callers that arrive during the first call
// wait until the library is ready.
void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

namespace {

// libgit2's error class constants without their prefix, by class number.
constexpr std::array<std::string_view, 36> kClassNames = {
    "None",     "NoMemory",  "Os",        "Invalid",    "Reference",  "Zlib",   "Repository",
    "Config",   "Regex",     "Odb",       "Index",      "Object",     "Net",    "Tag",
    "Tree",     "Indexer",   "Ssl",       "Submodule",  "Thread",     "Stash",  "Checkout",
    "FetchHead", "Merge",    "Ssh",       "Filter",     "Revert",     "Callback", "CherryPick",
    "Describe", "Rebase",    "Filesystem", "Patch",     "Worktree",   "Sha",    "Http",
    "Internal"};

std::string_view code_name(int code) {
  switch (code) {
    case GIT_ERROR: return "GenericError";
    case GIT_ENOTFOUND: return "NotFound";
    case GIT_EEXISTS: return "Exists";
    case GIT_EAMBIGUOUS: return "Ambiguous";
    case GIT_EBUFS: return "BufSize";
    case GIT_EUSER: return "User";
    case GIT_EBAREREPO: return "BareRepo";
    case GIT_EUNBORNBRANCH: return "UnbornBranch";
    case GIT_EUNMERGED: return "Unmerged";
    case GIT_ENONFASTFORWARD: return "NotFastForward";
    case GIT_EINVALIDSPEC: return "InvalidSpec";
    case GIT_ECONFLICT: return "Conflict";
    case GIT_ELOCKED: return "Locked";
    case GIT_EMODIFIED: return "Modified";
    case GIT_EAUTH: return "Auth";
    case GIT_ECERTIFICATE: return "Certificate";
    case GIT_EAPPLIED: return "Applied";
    case GIT_EPEEL: return "Peel";
    case GIT_EEOF: return "Eof";
    case GIT_EINVALID: return "Invalid";
    case GIT_EUNCOMMITTED: return "Uncommitted";
    case GIT_EDIRECTORY: return "Directory";
    case GIT_EMERGECONFLICT: return "MergeConflict";
    case GIT_PASSTHROUGH: return "Passthrough";
    case GIT_ITEROVER: return "IterOver";
    case GIT_RETRY: return "Retry";
    case GIT_EMISMATCH: return "HashsumMismatch";
    case GIT_EINDEXDIRTY: return "IndexDirty";
    case GIT_EAPPLYFAIL: return "ApplyFail";
    case GIT_EOWNER: return "Owner";
    default: return "GenericError";
  }
}

}  // namespace

// libgit2 keeps its last error per thread, so this must run on the thread of the failed call and
// before another libgit2 call replaces it. A missing file may end in "; class=Os (2);
// code=NotFound (-3)".
std::string libgit2_error_text(int code) {
  const git_error* last = git_error_last();
  std::string message = last != nullptr && last->message != nullptr
                            ? utf8_lossy(last->message)
                            : std::string("an unknown git error occurred");
  const int klass = last != nullptr ? last->klass : GIT_ERROR_NONE;
  if (klass != GIT_ERROR_NONE) {
    // The bounds check keeps a class number beyond the table, as a newer libgit2 might give, from
    // reading past its end.
    const std::string_view name = klass > 0 && klass < static_cast<int>(kClassNames.size())
                                      ? kClassNames[static_cast<size_t>(klass)]
                                      : std::string_view("Unknown");
    message += fmt::format("; class={} ({})", name, klass);
  }
  // The generic code says nothing beyond the message, so it is left out.
  if (code != GIT_ERROR) message += fmt::format("; code={} ({})", code_name(code), code);
  return message;
}

// Takes the repository's own folder: git_repository_open does not search the folders above it.
Result<Repository> open_repository(const std::filesystem::path& path) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path.c_str()); rc != 0) return fail(libgit2_error_text(rc));
  return Repository(raw);
}

// None on a branch without a commit, since git_repository_head fails there.
std::optional<Tree> head_tree(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  git_object* tree_raw = nullptr;
  if (git_reference_peel(&tree_raw, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  // The cast is valid because the peel asked for a tree, going from the reference through its
  // commit.
  return Tree(reinterpret_cast<git_tree*>(tree_raw));
}

// With a detached HEAD this answers "HEAD", where head_branch_name answers none.
std::optional<std::string> head_short_name(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  const char* name = git_reference_shorthand(head.get());
  // The name belongs to the reference, so it is copied before `head` frees it. A name that is not
  // valid UTF-8 counts as none.
  if (name == nullptr || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> head_branch_name(git_repository* repo) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  // Only a reference under refs/heads/ passes, which a detached HEAD is not.
  if (!git_reference_is_branch(head.get())) return std::nullopt;
  const char* name = git_reference_shorthand(head.get());
  if (name == nullptr || !is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace git
