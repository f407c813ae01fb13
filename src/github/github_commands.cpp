#include "github/github_commands.h"

#include "github/gh_account.h"
#include "github/github_lists.h"
#include "github/pr_merge.h"
#include "github/pull_request.h"
#include "shell/api/commands.h"

namespace git {

namespace {

// A pull request as the page receives it: the four fields, or null for none.
commands::Value pr_value(const std::optional<BranchPullRequestInfo>& info) {
  return info ? db::branches::to_json(*info) : commands::Value(nullptr);
}

}  // namespace

void register_github_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  registry.add("is_gh_cli_installed", body([](AppState&) { return is_gh_cli_installed(); }));
  registry.add("get_user_name", body([](AppState&) { return get_user_name(); }));
  registry.add("get_gh_cli_github_profile", body([](AppState&) { return get_gh_cli_github_profile(); }));
  registry.add("get_github_issues", body(get_github_issues, required<std::string>("workspaceId")));
  registry.add("get_github_pull_requests", body(get_github_pull_requests, required<std::string>("workspaceId")));
  registry.add("get_github_pull_request_diff", body(get_github_pull_request_diff, required<std::string>("workspaceId"),
                                                    required<std::uint64_t>("prNumber")));
  registry.add("get_workspace_pull_request",
               body(
                   [](AppState& state, const std::string& workspace_id,
                      std::optional<bool> refresh) -> Result<commands::Value> {
                     auto found = get_workspace_pull_request(state, workspace_id, refresh);
                     if (!found) return fail(found.error());
                     return pr_value(*found);
                   },
                   required<std::string>("workspaceId"), optional<bool>("refresh")));
  registry.add("get_pull_request_readiness", body(get_pull_request_readiness, required<std::string>("workspaceId")));
  registry.add("merge_github_pull_request", body(merge_github_pull_request, required<std::string>("workspaceId"),
                                                 optional<std::string>("mergeMethod")));
  registry.add("mark_branch_merged", body(mark_branch_merged, required<std::string>("workspaceId")));
}

}  // namespace git
