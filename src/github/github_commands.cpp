/*
 * Binds command names to their handlers, together with the names and types of the arguments they
 * take. Functions whose parameters already line up are passed directly. Lambdas adapt the others:
 * they leave out the state or an unused session id, supply a token, or turn a result into a JSON
 * value.
 */
#include "github/github_commands.h"

#include "github/branch_task.h"
#include "github/commit_message.h"
#include "github/gh_account.h"
#include "github/github_lists.h"
#include "github/pr_comments.h"
#include "github/pr_create.h"
#include "github/pr_details.h"
#include "github/pr_merge.h"
#include "github/pull_request.h"
#include "api/commands.h"

namespace github {

namespace {

// A pull request as the page receives it: the four fields, or null for none.
commands::Value pr_value(const std::optional<BranchPullRequestInfo>& info) {
  // The null is wrapped explicitly because both branches of the conditional need a common type.
  return info ? db::branches::to_json(*info) : commands::Value(nullptr);
}

}  // namespace

// Argument descriptors pair with the handler's parameters by position, after the state. Two
// neighbours of the same type can be swapped without a compile error, for example "sessionId" and
// "baseBranch" in create_github_pull_request, so change both lists together.
void register_commands(commands::Registry& registry) {
  using commands::body;
  using commands::optional;
  using commands::required;
  // Each call asks for the token afresh (access_token_of), when its own steps reach the product web API.
  registry.add("is_gh_cli_installed", body([](AppState&) { return is_gh_cli_installed(); }));
  // The lambda only bridges the signatures: the handler is called with the state, while
  // get_user_name takes no parameters.
  registry.add("get_user_name", body([](AppState&) { return get_user_name(); }));
  registry.add("get_gh_cli_github_profile", body([](AppState&) { return get_gh_cli_github_profile(); }));
  registry.add("get_github_issues", body(get_github_issues, required<std::string>("workspaceId")));
  registry.add("get_github_pull_requests", body(get_github_pull_requests, required<std::string>("workspaceId")));
  // The unsigned type does not rule out 0; get_github_pull_request_diff refuses that itself,
  // before it looks up the workspace.
  registry.add("get_github_pull_request_diff", body(get_github_pull_request_diff, required<std::string>("workspaceId"),
                                                    required<std::uint64_t>("prNumber")));
  // The return type is written out because the two returns have different types, an error and a
  // JSON value, from which the lambda could not deduce one.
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
  // "sessionId" is declared and holds its place among the parameters, but the handler leaves it
  // unnamed and does not use it.
  registry.add("create_github_pull_request",
               body(
                   [](AppState& state, const std::string& workspace_id, const std::optional<std::string>&,
                               const std::optional<std::string>& base_branch, std::optional<bool> draft) {
                     // The token source is made inside the lambda, from the state of the current
                     // call, so nothing about a signed-in user is fixed at registration.
                     return create_github_pull_request(state, access_token_of(state), workspace_id, base_branch, draft);
                   },
                   required<std::string>("workspaceId"), optional<std::string>("sessionId"),
                   optional<std::string>("baseBranch"), optional<bool>("draft")));
  // Bound directly and without a token source: title and description arrive as required arguments
  // here instead of being generated.
  registry.add("create_pull_request_with_details",
               body(create_pull_request_with_details, required<std::string>("workspaceId"),
                    required<std::string>("title"), required<std::string>("description"),
                    optional<std::string>("baseBranch"), optional<bool>("draft")));
  registry.add("generate_pull_request_details",
               body(
                   [](AppState& state, const std::string& workspace_id, const std::optional<std::string>&) {
                     // As with create_github_pull_request, the session id is accepted and dropped;
                     // the workspace alone selects what is described.
                     return generate_pull_request_details(state, access_token_of(state), workspace_id);
                   },
                   required<std::string>("workspaceId"), optional<std::string>("sessionId")));
  // Takes no workspace, as the text is made from the prompt alone; the state serves just to reach
  // the token.
  registry.add("generate_branch_task",
               body([](AppState& state,
                                const std::string& prompt) { return generate_branch_task(access_token_of(state), prompt); },
                    required<std::string>("prompt")));
  registry.add("generate_commit_message",
               body(
                   [](AppState& state, const std::string& workspace_id) {
                     // What is passed is a callable, not a token. The generator invokes it after
                     // it has found a diff with text, so a clean workspace never needs a sign-in.
                     return github::generate_commit_message(state, access_token_of(state), workspace_id);
                   },
                   required<std::string>("workspaceId")));
  registry.add("get_github_pull_request_comments",
               body(
                   [](AppState& state, const std::string& workspace_id, std::uint64_t pr_number) {
                     return get_github_pull_request_comments(state, access_token_of(state), workspace_id, pr_number);
                   },
                   required<std::string>("workspaceId"), required<std::uint64_t>("prNumber")));
}

}  // namespace github
