/*
 * Builds the commit log of one repository as a single record. repository_log opens the repository
 * once and passes that handle through three steps: counting the commits HEAD reaches, listing the
 * newest of them, and comparing the branch with its upstream or, when it has none, with a base
 * branch. Counting and listing both run on time_walk and walk_ids, so they share one order and one
 * way of reporting errors. Each step fills its part of the same GitLogResponse, and a step that
 * fails ends the whole answer with its error, so no half-filled log is returned.
 */
#include "git/git_log.h"

#include "core/git_utils.h"
#include "git/base_branch.h"
#include "git/workspace_repo.h"
#include "core/text.h"

#include <fmt/format.h>

using json_read::field;

JSON_READ_DEFINE_RECORD(git::GitLogEntry, "GitLogEntry",
                        field<&git::GitLogEntry::sha>("sha"),
                        field<&git::GitLogEntry::summary>("summary"),
                        field<&git::GitLogEntry::author>("author"),
                        field<&git::GitLogEntry::timestamp>("timestamp"))

JSON_READ_DEFINE_RECORD(git::GitLogResponse, "GitLogResponse",
                        field<&git::GitLogResponse::total>("total"),
                        field<&git::GitLogResponse::entries>("entries"),
                        field<&git::GitLogResponse::ahead>("ahead"),
                        field<&git::GitLogResponse::behind>("behind"),
                        field<&git::GitLogResponse::ahead_entries>("aheadEntries"),
                        field<&git::GitLogResponse::behind_entries>("behindEntries"),
                        field<&git::GitLogResponse::upstream>("upstream"),
                        field<&git::GitLogResponse::base>("base"),
                        field<&git::GitLogResponse::no_base>("noBase"))

namespace git {

namespace {

using Revwalk = libgit2::Libgit2Ptr<git_revwalk, git_revwalk_free>;

// libgit2 hands out commit text as raw C strings that can be null or in another encoding. Both
// cases become an empty string, so an entry's summary and author are valid UTF-8.
std::string utf8_or_empty(const char* text) {
  if (text == nullptr || !text::is_valid_utf8(text)) return {};
  return text;
}

// A walk sorted by commit time, newest first, from `start` (HEAD when none) with `hidden` left out.
Result<Revwalk> time_walk(git_repository* repo, const git_oid* start, const git_oid* hidden) {
  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, repo); rc != 0) return fail(libgit2::error_text(rc));
  Revwalk walk(raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME); rc != 0) return fail(libgit2::error_text(rc));
  // Without a start, a repository with no commits fails here because HEAD does not yet lead to a
  // commit. That makes the log of a new repository an error, not an empty list.
  int rc = start != nullptr ? git_revwalk_push(walk.get(), start) : git_revwalk_push_head(walk.get());
  if (rc != 0) return fail(libgit2::error_text(rc));
  // Hiding a commit also hides its ancestors. Starting at the local tip and hiding the remote tip
  // therefore yields just the commits the remote lacks.
  if (hidden != nullptr) {
    if (rc = git_revwalk_hide(walk.get(), hidden); rc != 0) return fail(libgit2::error_text(rc));
  }
  return walk;
}

// Calls `each` with every commit id the walk yields until it answers false.
template <class Each>
Result<void> walk_ids(git_revwalk* walk, Each each) {
  git_oid oid;
  int rc = 0;
  while ((rc = git_revwalk_next(&oid, walk)) == 0) {
    // A stop asked for by the callback counts as success. A callback that stops because of an
    // error has to carry that error out itself.
    if (!each(oid)) return {};
  }
  // GIT_ITEROVER is the normal end of a walk; other nonzero codes are real failures.
  if (rc != GIT_ITEROVER) return fail(libgit2::error_text(rc));
  return {};
}

// Visits the whole history behind HEAD, so the cost grows with the number of commits and the
// caller's limit does not shorten it.
Result<int64_t> count_commits(git_repository* repo) {
  auto walk = time_walk(repo, nullptr, nullptr);
  if (!walk) return fail(walk.error());
  int64_t total = 0;
  auto done = walk_ids(walk->get(), [&](const git_oid&) {
    ++total;
    return true;
  });
  if (!done) return fail(done.error());
  return total;
}

// A branch without upstream: what it has that the base branch lacks, which a push would bring to the remote.
Result<void> add_base_part(git_repository* repo, uint32_t limit, const BaseBranch& base, GitLogResponse& log) {
  const auto local = head_commit_id(repo);
  // With no HEAD commit or no remote name there is nothing to compare, and both base and no_base
  // stay unset.
  if (!local || base.remote.empty()) return {};
  const auto tip = base_tip(repo, base);
  // A missing tip is an answer, not an error: the counts stay 0 and no_base tells the user either
  // to fetch the known base branch or why no base branch was found.
  if (!tip) {
    log.no_base = base.found() ? fmt::format("{} has not been fetched yet: run `git fetch {}`.", base.tracking_name(),
                                             base.remote)
                               : no_base_branch_text(base);
    return {};
  }
  log.base = base.tracking_name();
  auto counted = ahead_behind(repo, *local, *tip);
  if (!counted) return fail(counted.error());
  // Just the ahead side is filled in. The behind count from the same comparison is dropped, so
  // behind stays 0 and behind_entries stays empty.
  log.ahead = static_cast<int64_t>(counted->ahead);
  auto ahead_entries = newest_entries(repo, &*local, &*tip, limit);
  if (!ahead_entries) return fail(ahead_entries.error());
  log.ahead_entries = std::move(*ahead_entries);
  return {};
}

// Fills the upstream part of `log`; a branch without upstream, a detached or unreadable HEAD and
// symbolic references leave it empty.
Result<void> add_upstream_part(git_repository* repo, uint32_t limit, const std::optional<BaseBranch>& base,
                               GitLogResponse& log) {
  auto upstream = libgit2::head_upstream(repo);
  if (!upstream) return {};
  // Two kinds of absence are kept apart: a failed lookup has already returned above, while a
  // lookup that succeeded and found no upstream goes on to the base branch, if one was given.
  if (!*upstream) return base ? add_base_part(repo, limit, *base, log) : Result<void>{};
  git_reference* upstream_ref = upstream->value().get();
  // The full reference name is used when the short one is missing or not valid UTF-8. If neither
  // can be used, upstream stays unset but the comparison below still runs.
  if (const char* short_name = git_reference_shorthand(upstream_ref); short_name && text::is_valid_utf8(short_name)) {
    log.upstream = short_name;
  } else if (const char* full = git_reference_name(upstream_ref); full && text::is_valid_utf8(full)) {
    log.upstream = full;
  }
  const auto local = head_commit_id(repo);
  const git_oid* remote = git_reference_target(upstream_ref);
  // A symbolic upstream reference has no direct target, so the comparison is skipped; the upstream
  // name set above stays in the log.
  if (!local || remote == nullptr) return {};

  auto counted = ahead_behind(repo, *local, *remote);
  if (!counted) return fail(counted.error());
  // The counts are not cut by the limit, the lists are: with 50 unpushed commits and a limit of
  // 40, ahead is 50 and ahead_entries holds 40.
  log.ahead = static_cast<int64_t>(counted->ahead);
  log.behind = static_cast<int64_t>(counted->behind);
  auto ahead_entries = newest_entries(repo, &*local, remote, limit);
  if (!ahead_entries) return fail(ahead_entries.error());
  auto behind_entries = newest_entries(repo, remote, &*local, limit);
  if (!behind_entries) return fail(behind_entries.error());
  log.ahead_entries = std::move(*ahead_entries);
  log.behind_entries = std::move(*behind_entries);
  return {};
}

}  // namespace

// The summary and author name point into memory owned by the commit. They are copied into strings,
// so the entry stays valid after the commit is freed. The extra byte in the buffer holds the
// terminating zero of the full id.
GitLogEntry commit_to_entry(git_commit* commit) {
  char sha[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(sha, sizeof sha, git_commit_id(commit));
  const git_signature* author = git_commit_author(commit);
  return GitLogEntry{
      .sha = sha,
      .summary = utf8_or_empty(git_commit_summary(commit)),
      .author = utf8_or_empty(author != nullptr ? author->name : nullptr),
      .timestamp = static_cast<int64_t>(git_commit_time(commit)),
  };
}

std::optional<git_oid> head_commit_id(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  libgit2::Reference head(raw);
  const git_oid* id = git_reference_target(head.get());
  // The id belongs to the reference, which is freed on return, so it is answered by value and not
  // as a pointer.
  if (id == nullptr) return std::nullopt;
  return *id;
}

Result<std::vector<GitLogEntry>> newest_entries(git_repository* repo, const git_oid* start, const git_oid* hidden,
                                                uint32_t limit) {
  std::vector<GitLogEntry> entries;
  // A zero limit must end here, because the walk below tests the limit only after adding an entry
  // and would return one commit.
  if (limit == 0) return entries;
  auto walk = time_walk(repo, start, hidden);
  if (!walk) return fail(walk.error());
  // walk_ids reports a stopped walk as success, so a failed commit lookup is kept here and checked
  // after the walk.
  std::optional<std::string> error;
  auto done = walk_ids(walk->get(), [&](const git_oid& oid) {
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &oid); rc != 0) {
      error = libgit2::error_text(rc);
      return false;
    }
    libgit2::Commit commit(raw);
    entries.push_back(commit_to_entry(commit.get()));
    // With a limit of 3, the third entry makes the size 3, the test 3 < 3 is false, and the walk
    // stops without asking for a fourth id.
    return entries.size() < limit;
  });
  if (!done) return fail(done.error());
  if (error) return fail(*error);
  return entries;
}

Result<AheadBehind> ahead_behind(git_repository* repo, const git_oid& local, const git_oid& remote) {
  size_t ahead = 0;
  size_t behind = 0;
  if (int rc = git_graph_ahead_behind(&ahead, &behind, repo, &local, &remote); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  return AheadBehind{ahead, behind};
}

Result<GitLogResponse> repository_log(const std::filesystem::path& repo_path, uint32_t limit,
                                      const std::optional<BaseBranch>& base) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  GitLogResponse log;
  // The count walks from HEAD whatever the limit is, so a repository without commits fails here
  // even with a limit of 0.
  auto total = count_commits(repo->get());
  if (!total) return fail(total.error());
  log.total = *total;
  auto entries = newest_entries(repo->get(), nullptr, nullptr, limit);
  if (!entries) return fail(entries.error());
  log.entries = std::move(*entries);
  auto upstream = add_upstream_part(repo->get(), limit, base, log);
  if (!upstream) return fail(upstream.error());
  return log;
}

Result<GitLogResponse> get_git_log(AppState& state, const std::string& workspace_id, std::optional<uint32_t> limit) {
  // A poll: the base branch comes from local references, never from the remote.
  std::optional<BaseBranch> base;
  // A workspace or git root that cannot be resolved leaves base unset and is not an error at this
  // point; the lookup below decides whether the command fails.
  if (auto entry = state.workspace(workspace_id)) {
    if (auto root = git_utils::resolve_git_root(*entry)) base = find_base_branch(state, *root, RemoteQuery::LocalOnly);
  }
  auto found = lookup_workspace_repo(state, workspace_id);
  if (!found) return fail(found.error());
  return repository_log(found->repo_path, limit.value_or(kDefaultLogLimit), base);
}

}  // namespace git
