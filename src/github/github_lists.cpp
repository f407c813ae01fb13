/*
 * Runs gh in the workspace's repository to list issues and pull requests and to fetch one pull
 * request's diff. Both lists go through list_with_total, which resolves the repository, reads gh's
 * JSON into records and then makes a second gh call for the search total. A failed listing is
 * returned as an error, while a failed count leaves the number of listed items in place. The diff
 * lookup resolves the repository the same way but hands gh's plain text to the file splitter.
 */
#include "github/github_lists.h"

#include <charconv>

#include "core/text.h"
#include "git/diff_split.h"
#include "sync/gh.h"
#include "github/github_repo.h"

using json_read::field;
using json_read::required;

// gh prints just the fields named after "--json", so these keys and the field list in
// get_github_issues must change together. The same holds for GitHubPullRequest and
// get_github_pull_requests.
JSON_READ_DEFINE_RECORD(github::GitHubIssue, "GitHubIssue",
                        required<&github::GitHubIssue::number>("number"),
                        required<&github::GitHubIssue::title>("title"),
                        required<&github::GitHubIssue::url>("url"),
                        required<&github::GitHubIssue::updated_at>("updatedAt"))

JSON_READ_DEFINE_RECORD(github::GitHubIssuesResponse, "GitHubIssuesResponse",
                        field<&github::GitHubIssuesResponse::total>("total"),
                        field<&github::GitHubIssuesResponse::issues>("issues"))

JSON_READ_DEFINE_RECORD(github::GitHubPullRequestAuthor, "GitHubPullRequestAuthor",
                        required<&github::GitHubPullRequestAuthor::login>("login"),
                        field<&github::GitHubPullRequestAuthor::avatar_url>("avatarUrl"))

JSON_READ_DEFINE_RECORD(github::GitHubPullRequest, "GitHubPullRequest",
                        required<&github::GitHubPullRequest::number>("number"),
                        required<&github::GitHubPullRequest::title>("title"),
                        required<&github::GitHubPullRequest::url>("url"),
                        required<&github::GitHubPullRequest::updated_at>("updatedAt"),
                        required<&github::GitHubPullRequest::created_at>("createdAt"),
                        required<&github::GitHubPullRequest::body>("body"),
                        required<&github::GitHubPullRequest::head_ref_name>("headRefName"),
                        required<&github::GitHubPullRequest::base_ref_name>("baseRefName"),
                        required<&github::GitHubPullRequest::is_draft>("isDraft"),
                        field<&github::GitHubPullRequest::author>("author"))

JSON_READ_DEFINE_RECORD(github::GitHubPullRequestsResponse, "GitHubPullRequestsResponse",
                        field<&github::GitHubPullRequestsResponse::total>("total"),
                        field<&github::GitHubPullRequestsResponse::pull_requests>("pullRequests"))

namespace github {

namespace {

// One list of the workspace's repository: the items gh lists and the search total of their kind
// ("issue" or "pr"), or the number of items when the total cannot be had.
template <class Item>
Result<std::pair<std::uint64_t, std::vector<Item>>> list_with_total(AppState& state, const std::string& workspace_id,
                                                                     std::vector<std::string> list_args,
                                                                     std::string_view kind) {
  // Callers must pass list_args with the two command words first, such as "issue" and "list",
  // because the insertion below counts on them.
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto target = github_target(*entry);
  if (!target) return fail(target.error());

  // The repository goes after "--repo", third of the list's arguments.
  list_args.insert(list_args.begin() + 2, {"--repo", target->repo});
  // For issues the command now reads: issue list --repo owner/name --limit and so on. The
  // arguments are moved away here and cannot be reused for the second call.
  auto listed = gh::run({.args = std::move(list_args), .cwd = target->root});
  if (!listed) return fail(listed.error());
  if (!listed->success()) return fail(gh::failure_text(*listed));
  auto items = json_read::read_text<std::vector<Item>>(listed->out);
  if (!items) return fail(items.error());

  // The fallback is set first, and must be read before the items are moved out at the end. With 30
  // items listed and 412 reported, the total becomes 412; if the count fails or cannot be parsed,
  // it stays 30.
  std::uint64_t total = items->size();
  auto counted = gh::run({.args = {"api", search_total_path(target->repo, kind), "--jq", ".total_count"},
                         .cwd = target->root});
  if (counted && counted->success()) {
    if (auto reported = parse_search_total(gh::trimmed_output(*counted))) total = *reported;
  }
  return std::pair{total, std::move(*items)};
}

}  // namespace

Result<GitHubIssuesResponse> get_github_issues(AppState& state, const std::string& workspace_id) {
  auto listed = list_with_total<GitHubIssue>(
      state, workspace_id,
      {"issue", "list", "--limit", std::string(kGitHubListLimit), "--json", "number,title,url,updatedAt"}, "issue");
  if (!listed) return fail(listed.error());
  return GitHubIssuesResponse{listed->first, std::move(listed->second)};
}

Result<GitHubPullRequestsResponse> get_github_pull_requests(AppState& state, const std::string& workspace_id) {
  // The state is spelled out to agree with the "is:open" that search_total_path puts in its query;
  // otherwise items and total would count different things. For issues, gh lists open ones by
  // default.
  auto listed = list_with_total<GitHubPullRequest>(
      state, workspace_id,
      {"pr", "list", "--state", "open", "--limit", std::string(kGitHubListLimit), "--json",
       "number,title,url,updatedAt,createdAt,body,headRefName,baseRefName,isDraft,author"},
      "pr");
  if (!listed) return fail(listed.error());
  return GitHubPullRequestsResponse{listed->first, std::move(listed->second)};
}

Result<std::vector<GitHubPullRequestDiff>> get_github_pull_request_diff(AppState& state,
                                                                        const std::string& workspace_id,
                                                                        std::uint64_t pr_number) {
  // Zero is refused before the workspace lookup, so no gh process is started for it.
  if (pr_number == 0) return fail(std::string(kBadPullRequestNumber));
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto target = github_target(*entry);
  if (!target) return fail(target.error());
  // Color codes would become part of the lines that the splitter has to recognize, so they are
  // turned off.
  auto run = gh::run({.args = {"pr", "diff", std::to_string(pr_number), "--repo", target->repo, "--color", "never"},
                     .cwd = target->root});
  if (!run) return fail(run.error());
  if (!run->success()) return fail(gh::failure_text(*run));
  // A diff carries file content in whatever encoding the file has, so invalid bytes are replaced
  // before the text is split.
  return parse_pr_diff(text::to_utf8_lossy(run->out));
}

// Builds one query for both kinds, since the issue search also covers pull requests. For
// "owner/name" and "pr" the result is "/search/issues?q=repo:owner/name+is:pr+is:open". Spaces
// become "+", and other characters are passed through unescaped.
std::string search_total_path(std::string_view repo, std::string_view kind) {
  std::string query = "repo:" + std::string(repo) + " is:" + std::string(kind) + " is:open";
  for (char& c : query) {
    if (c == ' ') c = '+';
  }
  return "/search/issues?q=" + query;
}

// Accepts digits with at most one leading plus sign: "+42" gives 42, while "", "+", "-1", "++4"
// and "42x" give none.
std::optional<std::uint64_t> parse_search_total(std::string_view trimmed_output) {
  if (trimmed_output.starts_with('+')) trimmed_output.remove_prefix(1);
  if (trimmed_output.empty()) return std::nullopt;
  for (char c : trimmed_output) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = trimmed_output.data() + trimmed_output.size();
  auto [ptr, ec] = std::from_chars(trimmed_output.data(), end, value);
  // The digits are already checked, so this catches overflow: 18446744073709551616 is one too
  // large for 64 bits and gives none, which makes list_with_total keep its item count.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<GitHubPullRequestDiff> parse_pr_diff(std::string_view text) {
  std::vector<GitHubPullRequestDiff> out;
  // The reference is not const so that the strings can be moved out of the split files instead of
  // copied.
  for (auto& file : diff_split::split_files(text)) {
    out.push_back({std::move(file.path), std::move(file.status), std::move(file.diff)});
  }
  return out;
}

}  // namespace github
