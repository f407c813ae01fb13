/*
 * Opens a pull request with gh and records it for the workspace. Both commands first gather a
 * PrSource (root, GitHub name, branch), turn it into a PrSubmission with the texts and base
 * branch, and end in submit_pr_with_details. They differ in where the texts come from: one pushes
 * and has them generated from the commits, the other takes the caller's. After gh succeeds, the
 * address is dug out of its output, and its number drives the lookup whose result is saved.
 */
#include "github/pr_create.h"

#include <charconv>
#include <vector>

#include "core/git_libgit2.h"
#include "core/text.h"
#include "git/base_branch.h"
#include "git/git.h"
#include "sync/gh.h"
#include "github/github_repo.h"
#include "github/pr_details.h"
#include "github/pr_merge.h"

namespace github {

namespace {

// The slash on each side keeps "/pulls" from matching and puts the number, if there is one, right
// after the marker.
constexpr std::string_view kPullMarker = "/pull/";

// The workspace's repository, its GitHub name and the branch HEAD is on.
struct PrSource {
  GitHubTarget target;
  std::string head_branch;
  std::vector<git::GitLogEntry> ahead;  // filled only when asked for
};

// The repository is opened once for both the branch and the commits. The result holds plain values
// and no libgit2 handle, so it can outlive this call.
Result<PrSource> pr_source(const types::WorkspaceEntry& entry, bool with_ahead_commits) {
  auto target = github_target(entry);
  if (!target) return fail(target.error());
  auto repo = libgit2::open_repository(target->root);
  if (!repo) return fail(repo.error());
  auto branch = current_branch_name(repo->get());
  if (!branch) return fail(branch.error());
  PrSource source{std::move(*target), std::move(*branch), {}};
  if (with_ahead_commits) {
    auto ahead = collect_ahead_commits(repo->get(), kPrCommitLimit);
    if (!ahead) return fail(ahead.error());
    source.ahead = std::move(ahead->entries);
  }
  return source;
}

// The base is the caller's, else the repository's default branch as git knows it (gh's own choice, GitHub's
// default branch, is left only where none is found).
PrSubmission submission_from(AppState& state, const std::string& workspace_id, PrSource source,
                             std::string title, std::string body, const std::optional<std::string>& base_branch,
                             std::optional<bool> draft) {
  std::optional<std::string> base = base_branch;
  // A blank base counts as none given. The lookup may ask the remote, so it runs only in this
  // case; when it finds nothing, `base` stays absent or blank and submit_pr_with_details leaves
  // "--base" out.
  if (!base || text::trim(*base).empty()) {
    if (git::BaseBranch found = git::find_base_branch(state, source.target.root, git::RemoteQuery::MayAskRemote); found.found()) base = found.branch;
  }
  return PrSubmission{.base_branch = std::move(base),
                      .repo_root = std::move(source.target.root),
                      .repo = std::move(source.target.repo),
                      .head_branch = std::move(source.head_branch),
                      .title = std::move(title),
                      .body = std::move(body),
                      .db_path = state.db_path,
                      .workspace_id = workspace_id,
                      .draft = draft.value_or(false)};
}

}  // namespace

std::optional<std::string> extract_pr_url_from_gh_output(std::string_view out, std::string_view err) {
  // The newline between the two streams keeps an unfinished last line of the first from running
  // into the first line of the second. The views below point into this string, which is why the
  // result is returned as a copy.
  const std::string output = text::to_utf8_lossy(out) + "\n" + text::to_utf8_lossy(err);
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, newline));
    // Without a newline this was the last line, and `rest` must become empty: `newline + 1` would
    // wrap to 0 and repeat the same line forever.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.find(kPullMarker) == std::string_view::npos) continue;
    const auto start = line.find("http");
    if (start == std::string_view::npos) continue;
    std::string_view candidate = line.substr(start);
    // Cuts at whichever stop comes first, so an address in brackets ending "/pull/12)" loses the
    // ")".
    candidate = candidate.substr(0, std::min(text::find_white_space(candidate), candidate.find_first_of("\")")));
    // The marker is tested again because the line may hold it outside the address, before "http"
    // or after the cut. Such a line is passed over and the search goes on.
    if (candidate.find(kPullMarker) != std::string_view::npos) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_pull_request_number_from_url(std::string_view url) {
  const auto marker = url.find(kPullMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view after = url.substr(marker + kPullMarker.size());
  std::uint64_t number = 0;
  // from_chars stops at the first character that is not a digit, so "/pull/12/files" gives 12.
  // With "/pull/new" it reads nothing and reports an error, as it does for a number too large for
  // 64 bits.
  const auto [end, error] = std::from_chars(after.data(), after.data() + after.size(), number);
  if (error != std::errc() || end == after.data()) return std::nullopt;
  return number;
}

GhPrJson gh_pr_json_from_url_and_title(const std::string& url, const std::string& title) {
  return GhPrJson{url, parse_pull_request_number_from_url(url).value_or(0), "OPEN", title};
}

Result<BranchPullRequestInfo> submit_pr_with_details(const PrSubmission& submission) {
  std::vector<std::string> args = {"pr",     "create", "--repo",  submission.repo, "--head", submission.head_branch,
                                   "--title", submission.title};
  if (!submission.body.empty()) args.insert(args.end(), {"--body", submission.body});
  if (submission.base_branch) {
    // Trimmed here too, so " main " is passed as "main" and a blank value adds no option.
    const std::string_view base = text::trim(*submission.base_branch);
    if (!base.empty()) args.insert(args.end(), {"--base", std::string(base)});
  }
  if (submission.draft) args.push_back("--draft");

  auto run = gh::run({.args = std::move(args), .cwd = submission.repo_root});
  if (!run) return fail(run.error());
  // A gh that could not be run was answered above; this is a gh that ran and reported failure.
  if (!run->success()) return fail(gh::failure_text(*run));
  // From here on the pull request exists on GitHub, and the errors below do not close it again.
  // The two texts for a missing address therefore say that it was created.
  const auto url = extract_pr_url_from_gh_output(run->out, run->err);
  if (!url) {
    const std::string printed = gh::trimmed_output(*run);
    if (!printed.empty()) return fail("Pull request was created but could not parse URL from: " + printed);
    return fail("Pull request was created but gh did not return a URL.");
  }

  const auto number = parse_pull_request_number_from_url(*url);
  // A failed lookup is an error, but one that finds nothing is not: the record is then built from
  // the address and the submitted title.
  auto found = gh_pr_view_json(number, submission.repo_root, submission.repo, submission.head_branch);
  if (!found) return fail(found.error());
  const GhPrJson pr = *found ? std::move(**found) : gh_pr_json_from_url_and_title(*url, submission.title);
  // A view into the submission's body, valid through the save because the caller's submission
  // outlives this call. It stays absent for an empty body.
  std::optional<std::string_view> description;
  if (!submission.body.empty()) description = submission.body;
  return save_branch_pr(submission.db_path, submission.workspace_id, pr, description);
}

Result<BranchPullRequestInfo> create_github_pull_request(AppState& state, const AccessToken& token,
                                                         const std::string& workspace_id,
                                                         const std::optional<std::string>& base_branch,
                                                         std::optional<bool> draft) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  // The commits are collected before the push, because the push brings the upstream level with the
  // branch and would leave none to describe.
  auto source = pr_source(*entry, true);
  if (!source) return fail(source.error());
  // A refused push ends the command before any text is generated. If the generation fails
  // afterwards, the branch stays pushed.
  if (auto pushed = git::push_with_upstream(source->target.root); !pushed) return fail(pushed.error());
  auto details = build_pr_details(token, state.db_path, workspace_id, source->ahead);
  if (!details) return fail(details.error());
  return submit_pr_with_details(submission_from(state, workspace_id, std::move(*source), std::move(details->title),
                                                std::move(details->description), base_branch, draft));
}

Result<BranchPullRequestInfo> create_pull_request_with_details(AppState& state, const std::string& workspace_id,
                                                               const std::string& title,
                                                               const std::string& description,
                                                               const std::optional<std::string>& base_branch,
                                                               std::optional<bool> draft) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto source = pr_source(*entry, false);
  if (!source) return fail(source.error());
  // Trimming turns a description of only white space into an empty one, so neither "--body" nor a
  // saved description results from it.
  return submit_pr_with_details(submission_from(state, workspace_id, std::move(*source),
                                                std::string(text::trim(title)), std::string(text::trim(description)),
                                                base_branch, draft));
}

}  // namespace github
