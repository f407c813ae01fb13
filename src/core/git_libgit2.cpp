/*
 * Answers questions about a repository's HEAD, remotes, upstream and commit diffs, putting raw
 * libgit2 handles into owning pointers once a call succeeds. open_repository starts the library
 * and returns the handle that the other functions borrow; the trees, references and diffs they
 * return still depend on it, so the caller keeps it open while using them. Configuration reads use
 * a snapshot taken for that call. Functions returning a Result pass failures through error_text,
 * while those returning a plain optional answer none both for a failure and for something absent.
 * The error text comes from libgit2's last error on the thread, so it is built before further
 * libgit2 calls.
 */
#include "core/git_libgit2.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/text.h"

namespace libgit2 {

// git_libgit2_init counts its calls, so the once flag keeps this function's share at one. Threads
// that arrive during the first call wait until the library is ready.
void ensure_initialized() {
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

// The codes are negative, so a switch serves here where the classes use an array index. A code
// without a case reads "GenericError", but error_text still prints its number.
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

// The message belongs to libgit2 and can be replaced by a later failure on this thread, so a
// converted copy is returned. Bytes that are not UTF-8 are converted too, not refused.
std::string last_message() {
  const git_error* last = git_error_last();
  if (last == nullptr || last->message == nullptr) return "an unknown git error occurred";
  return text::to_utf8_lossy(last->message);
}

// Call this straight after the failing libgit2 call on the same thread. Message and class come
// from the stored error, the code from the caller: class 2 with code -3 ends in "; class=Os (2);
// code=NotFound (-3)", while class 0 with code -1 gives the bare message.
std::string error_text(int code) {
  std::string message = last_message();
  const git_error* last = git_error_last();
  const int klass = last != nullptr ? last->klass : GIT_ERROR_NONE;
  if (klass != GIT_ERROR_NONE) {
    // The range check keeps a class number that the array does not cover, such as 36, from
    // indexing past its end; that one reads "Unknown (36)".
    const std::string_view name = klass > 0 && klass < static_cast<int>(kClassNames.size())
                                      ? kClassNames[static_cast<size_t>(klass)]
                                      : std::string_view("Unknown");
    message += fmt::format("; class={} ({})", name, klass);
  }
  if (code != GIT_ERROR) message += fmt::format("; code={} ({})", code_name(code), code);
  return message;
}

Result<Repository> open_repository(const std::filesystem::path& path) {
  // Has to precede git_repository_open, as libgit2 needs its start-up before other calls. The
  // functions below that take a repository do not start the library themselves.
  ensure_initialized();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path.c_str()); rc != 0) return fail(error_text(rc));
  return Repository(raw);
}

// Walks the whole configuration and picks out the remote names from the keys. The iterator is
// declared after the snapshot it walks and is therefore freed before it.
Result<std::vector<std::string>> remote_names(git_repository* repo) {
  git_config* config_raw = nullptr;
  if (int rc = git_repository_config_snapshot(&config_raw, repo); rc != 0) return fail(error_text(rc));
  Config config(config_raw);
  git_config_iterator* iter_raw = nullptr;
  if (int rc = git_config_iterator_new(&iter_raw, config.get()); rc != 0) return fail(error_text(rc));
  ConfigIterator iter(iter_raw);
  std::vector<std::string> names;
  git_config_entry* entry = nullptr;
  int rc = 0;
  // The entry belongs to the iterator and is good only until the next step, so names are copied
  // out of it. The loop ends on a nonzero code, which is GIT_ITEROVER at the regular end.
  while ((rc = git_config_next(&entry, iter.get())) == 0) {
    // "remote.<name>.url" or "remote.<name>.pushurl"; the name itself may hold dots.
    std::string_view key(entry->name);
    if (!key.starts_with("remote.")) continue;
    key.remove_prefix(7);
    for (std::string_view suffix : {".url", ".pushurl"}) {
      // Requiring more than the suffix leaves out a remote with an empty name. "remote.a.b.url"
      // has become "a.b.url" here and yields "a.b"; "remote.a.fetch" matches neither suffix.
      if (key.size() > suffix.size() && key.ends_with(suffix)) {
        const std::string_view name = key.substr(0, key.size() - suffix.size());
        if (text::is_valid_utf8(name)) names.emplace_back(name);
        break;
      }
    }
  }
  // Another code means that the walk broke off, so the names found so far are dropped and the
  // error is reported.
  if (rc != GIT_ITEROVER) return fail(error_text(rc));
  // A remote with several addresses, or with both a url and a pushurl, was added more than once.
  // unique drops only neighbours that are equal, hence the sort first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<Tree> head_tree(git_repository* repo) {
  git_reference* head_raw = nullptr;
  // This call also fails when HEAD names a branch that has no commit yet, which is how a new
  // repository comes to answer none.
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  git_object* tree_raw = nullptr;
  // Peeling follows the reference through its commit to the tree. Since GIT_OBJECT_TREE was asked
  // for, the object is a tree and the cast below holds.
  if (git_reference_peel(&tree_raw, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  return Tree(reinterpret_cast<git_tree*>(tree_raw));
}

namespace {

// HEAD's short name when it is valid UTF-8 (and, with `branch_only`, HEAD is on a local branch).
std::optional<std::string> head_name(git_repository* repo, bool branch_only) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) != 0) return std::nullopt;
  Reference head(head_raw);
  // A detached HEAD is not a branch and stops here; without `branch_only` it goes on and its short
  // name is "HEAD".
  if (branch_only && !git_reference_is_branch(head.get())) return std::nullopt;
  // The name points into the reference, which is freed on return, so a copy is handed out.
  const char* name = git_reference_shorthand(head.get());
  if (name == nullptr || !text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> head_short_name(git_repository* repo) { return head_name(repo, false); }

std::optional<std::string> head_branch_name(git_repository* repo) { return head_name(repo, true); }

namespace {

// Reads one value as bytes without a UTF-8 check, which is left to the caller. A key that is not
// set and a failed read both answer none. The buffer is released on either path, after its content
// was copied.
std::optional<std::string> config_string(git_config* config, const std::string& name) {
  git_buf buf = GIT_BUF_INIT;
  std::optional<std::string> value;
  if (git_config_get_string_buf(&buf, config, name.c_str()) == 0) value.emplace(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return value;
}

// The reference that local branch `branch` follows, found from the configuration as git finds it:
// branch.<name>.merge mapped through the fetch refspecs of branch.<name>.remote ("." is this
// repository). libgit2's own upstream lookup reads the remote's URL rewrites with a regular
// expression and leaks memory on every call in 1.5, which a status poll every few seconds cannot
// afford.
std::optional<std::string> upstream_ref_name(git_repository* repo, const std::string& branch) {
  git_config* config_raw = nullptr;
  if (git_repository_config_snapshot(&config_raw, repo) != 0) return std::nullopt;
  Config config(config_raw);
  const auto remote = config_string(config.get(), "branch." + branch + ".remote");
  const auto merge = config_string(config.get(), "branch." + branch + ".merge");
  // Both settings are needed: the remote tells whose refspecs apply, and merge names the branch on
  // that remote's side.
  if (!remote || !merge || remote->empty() || merge->empty()) return std::nullopt;
  // With "." the branch follows another one in this same repository, so the merge name is already
  // a local reference and needs no mapping.
  if (*remote == ".") return merge;
  std::vector<std::string> fetch_specs;
  git_config_get_multivar_foreach(
      config.get(), ("remote." + *remote + ".fetch").c_str(), nullptr,
      [](const git_config_entry* entry, void* payload) {
        // The entry lasts only for this callback, so its value is copied. Returning 0 lets the
        // iteration go on to the next refspec.
        static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value);
        return 0;
      },
      &fetch_specs);
  for (const auto& text : fetch_specs) {
    git_refspec* spec = nullptr;
    if (git_refspec_parse(&spec, text.c_str(), 1) != 0) continue;
    std::optional<std::string> name;
    if (git_refspec_src_matches(spec, merge->c_str())) {
      git_buf buf = GIT_BUF_INIT;
      if (git_refspec_transform(&buf, spec, merge->c_str()) == 0) name.emplace(buf.ptr, buf.size);
      git_buf_dispose(&buf);
    }
    // Freed by hand before the return below, because the refspec has no owning pointer here.
    git_refspec_free(spec);
    if (name) return name;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> remote_url(git_repository* repo, const std::string& name) {
  git_config* config_raw = nullptr;
  if (int rc = git_repository_config_snapshot(&config_raw, repo); rc != 0) return fail(error_text(rc));
  Config config(config_raw);
  // An unset URL and a failed read of the key look the same here; only a failed snapshot is
  // reported as an error.
  auto url = config_string(config.get(), "remote." + name + ".url");
  if (url && !text::is_valid_utf8(*url)) return std::nullopt;
  return url;
}

// Goes from HEAD's branch name through the configuration to the reference itself. The result has
// two layers: the outer one carries an error, the inner one is empty when there is no upstream.
Result<std::optional<Reference>> head_upstream(git_repository* repo) {
  const auto branch_name = head_branch_name(repo);
  if (!branch_name) return std::nullopt;
  git_reference* branch_raw = nullptr;
  // The looked-up branch is not used further; the call is there so that a branch that cannot be
  // read becomes an error and not "no upstream". Its handle is therefore freed at once.
  if (int rc = git_branch_lookup(&branch_raw, repo, branch_name->c_str(), GIT_BRANCH_LOCAL); rc != 0) {
    return fail(error_text(rc));
  }
  git_reference_free(branch_raw);
  const auto name = upstream_ref_name(repo, *branch_name);
  if (!name) return std::nullopt;
  git_reference* upstream_raw = nullptr;
  // The configuration may name a tracking reference that does not exist, for example before the
  // first fetch; that counts as no upstream.
  if (git_reference_lookup(&upstream_raw, repo, name->c_str()) != 0) return std::nullopt;
  return Reference(upstream_raw);
}

std::optional<Tree> resolve_upstream_tree(git_repository* repo) {
  auto upstream = head_upstream(repo);
  // Tests the Result first and then the optional inside it, so an error and a missing upstream
  // both end as none.
  if (!upstream || !*upstream) return std::nullopt;
  // Null for a symbolic reference, which names another reference and not an object; it is not
  // followed here.
  const git_oid* target = git_reference_target(upstream->value().get());
  if (target == nullptr) return std::nullopt;
  git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, repo, target) != 0) return std::nullopt;
  Commit commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit.get()) != 0) return std::nullopt;
  return Tree(tree_raw);
}

// A merge commit is compared with parent 0 only, so the diff shows what the merge brought into
// that line of history.
Result<Diff> diff_against_first_parent(git_repository* repo, git_commit* commit, const git_diff_options* options) {
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, commit); rc != 0) return fail(error_text(rc));
  Tree tree(tree_raw);
  std::optional<Tree> parent_tree;
  git_commit* parent_raw = nullptr;
  // A parent that cannot be loaded is treated like no parent, as in a shallow clone where the
  // history is cut off.
  if (git_commit_parentcount(commit) > 0 && git_commit_parent(&parent_raw, commit, 0) == 0) {
    Commit parent(parent_raw);
    git_tree* parent_tree_raw = nullptr;
    if (git_commit_tree(&parent_tree_raw, parent.get()) == 0) parent_tree.emplace(parent_tree_raw);
  }
  git_diff* diff_raw = nullptr;
  // A null old tree stands for an empty one, so the files of a first commit appear as added.
  if (int rc = git_diff_tree_to_tree(&diff_raw, repo, parent_tree ? parent_tree->get() : nullptr, tree.get(), options);
      rc != 0) {
    return fail(error_text(rc));
  }
  return Diff(diff_raw);
}

}  // namespace libgit2
