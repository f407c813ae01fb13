/*
 * Keeps a branch row's pull-request fields in step with what gh reports. A lookup runs gh, parses
 * its output and hands the record to save_branch_pr, which writes the row and then starts its
 * sync. get_workspace_pull_request ties these together and falls back to the stored record when gh
 * has nothing to offer.
 */
#include "github/pull_request.h"

#include <limits>
#include <vector>

#include "sync/sync.h"
#include "core/git_libgit2.h"
#include "core/text.h"
#include "sync/gh.h"
#include "github/github_repo.h"

JSON_READ_DEFINE_RECORD(github::GhPrJson, "GhPrJson",
                        json_read::required<&github::GhPrJson::url>("url"),
                        json_read::required<&github::GhPrJson::number>("number"),
                        json_read::required<&github::GhPrJson::state>("state"),
                        json_read::required<&github::GhPrJson::title>("title"))

namespace github {

namespace {

// gh's number is unsigned but the row's is signed; the cast in save_branch_pr is lossless only up
// to this bound.
constexpr std::uint64_t kLargestStoredNumber = std::numeric_limits<std::int64_t>::max();

// A number the branch row can hold: 1 up to the largest signed 64-bit value.
bool storable(const GhPrJson& pr) { return pr.number >= 1 && pr.number <= kLargestStoredNumber; }

}  // namespace

Result<GhPrJson> parse_gh_pr_json(std::string_view output) {
  // `trimmed` is a view into this string, which therefore has to stay a named local until parsing
  // is done.
  const std::string decoded = text::to_utf8_lossy(output);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return fail("GitHub CLI returned an empty PR response.");
  // An object with the number 0 reads well but is not storable, so it falls through to the array
  // attempt and ends in the parse error.
  if (auto one = json_read::read_text<GhPrJson>(trimmed); one && storable(*one)) return std::move(*one);
  if (auto many = json_read::read_text<std::vector<GhPrJson>>(trimmed);
      many && !many->empty() && storable(many->front())) {
    return std::move(many->front());
  }
  return fail("Failed to parse GitHub PR response.");
}

Result<std::optional<GhPrJson>> gh_pr_view_json(std::optional<std::uint64_t> number,
                                                const std::filesystem::path& repo_root, const std::string& repo,
                                                const std::string& branch) {
  std::vector<std::string> args = {"pr", "view", "--repo", repo, "--json", "url,number,state,title"};
  if (number) {
    // Refused before gh is started, and as an error, unlike a number that gh does not know.
    if (*number == 0) return fail(std::string(kBadPullRequestNumber));
    args.push_back(std::to_string(*number));
  } else {
    args.insert(args.end(), {"--", branch});
  }
  auto run = gh::run({.args = std::move(args), .cwd = repo_root});
  if (!run) return fail(run.error());
  // None leaves the meaning to the caller: get_workspace_pull_request keeps the stored record,
  // mark_branch_merged marks the row itself, and merge_github_pull_request fails.
  if (!run->success()) return std::optional<GhPrJson>();
  auto pr = parse_gh_pr_json(run->out);
  if (!pr) return std::optional<GhPrJson>();
  return std::optional<GhPrJson>(std::move(*pr));
}

Result<BranchPullRequestInfo> save_branch_pr(const std::filesystem::path& db_path, const std::string& workspace_id,
                                             const GhPrJson& pr, std::optional<std::string_view> description) {
  // Checked again because a caller may pass a record that did not come from parse_gh_pr_json;
  // 9223372036854775808 would turn negative in the cast below.
  if (pr.number > kLargestStoredNumber) return fail(std::string(kBadPullRequestNumber));
  const auto number = static_cast<std::int64_t>(pr.number);
  {
    // The connection is gone by the end of this block, before the sync starts; a failed write
    // returns from here and starts none.
    auto conn = db::Connection::open(db_path);
    if (!conn) return fail(conn.error());
    auto updated = db::branches::update_branch_pull_request(*conn, workspace_id, number, pr.url, pr.state, pr.title,
                                                            description);
    if (!updated) return fail(updated.error());
  }
  record_sync::spawn_sync_branch_for_workspace(db_path, workspace_id);
  // Built from the arguments, not read back, so the answer is the same when no row matched.
  return BranchPullRequestInfo{number, pr.url, pr.state, pr.title};
}

Result<std::optional<BranchPullRequestInfo>> stored_pull_request(const std::filesystem::path& db_path,
                                                                 const std::string& workspace_id) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return fail(conn.error());
  return db::branches::get_branch_pull_request_by_workspace(*conn, workspace_id);
}

Result<std::uint64_t> positive_pr_number(std::int64_t stored) {
  if (stored < 1) return fail(std::string(kBadPullRequestNumber));
  return static_cast<std::uint64_t>(stored);
}

Result<std::optional<BranchPullRequestInfo>> get_workspace_pull_request(AppState& state,
                                                                        const std::string& workspace_id,
                                                                        std::optional<bool> refresh) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto stored = stored_pull_request(state.db_path, workspace_id);
  if (!stored) return fail(stored.error());
  // Returns before the repository is opened or gh started, which keeps ordinary reads local.
  if (*stored && !refresh.value_or(false)) return stored;

  // A repository without a GitHub remote has no pull request: that is an answer, not a failure.
  auto github = github_target_if_any(*entry);
  if (!github) return fail(github.error());
  if (!*github) return stored;
  // Points into `github`, which must stay alive and unmoved until the last use below.
  auto target = &**github;
  // Called on the spot, so the repository handle is released before gh runs.
  auto branch = [&]() -> Result<std::string> {
    auto repo = libgit2::open_repository(target->root);
    if (!repo) return fail(repo.error());
    return current_branch_name(repo->get());
  }();
  if (!branch) return fail(branch.error());

  // The stored number takes precedence over the branch, so a refresh follows the same pull request
  // after another branch is checked out.
  std::optional<std::uint64_t> number;
  if (*stored && (*stored)->pr_number) {
    auto positive = positive_pr_number(*(*stored)->pr_number);
    if (!positive) return fail(positive.error());
    number = *positive;
  }
  auto found = gh_pr_view_json(number, target->root, target->repo, *branch);
  if (!found) return fail(found.error());
  // A refresh that finds nothing, for example offline, keeps the stored record instead of clearing
  // it.
  if (!*found) return stored;
  auto saved = save_branch_pr(state.db_path, workspace_id, **found, std::nullopt);
  if (!saved) return fail(saved.error());
  return std::optional<BranchPullRequestInfo>(std::move(*saved));
}

}  // namespace github
