/*
 * Produces the title and description of a pull request by sending the commits and what the
 * database knows of the task to the product web API. Data flows from work_ids through
 * gather_pr_api_body into generate_pull_request_content, and build_pr_details joins the last two
 * for callers that already have the commits. The database part is best effort and sends empty
 * texts for what it cannot find, while a token, request or parse failure is returned as an error.
 */
#include "github/pr_details.h"

#include <fmt/format.h>

#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/text.h"
#include "db/branches.h"
#include "github/pr_merge.h"
#include "sessions/task_db.h"

// Only the title is required of the answer: without the key the read fails, while a blank title
// passes here and is refused after trimming.
JSON_READ_DEFINE_RECORD(github::PrDetails, "PrDetails", json_read::field<&github::PrDetails::title>("title"),
                        json_read::field<&github::PrDetails::description>("description"))
JSON_READ_DEFINE_RECORD(github::GeneratePrResponse, "GeneratePrResponse",
                        json_read::required<&github::GeneratePrResponse::title>("title"),
                        json_read::field<&github::GeneratePrResponse::description>("description"),
                        json_read::field<&github::GeneratePrResponse::body>("body"))

namespace github {

namespace {

// What the body says of the work: empty texts for whatever cannot be found.
struct WorkIds {
  std::string repo_id;
  std::string task_id;
  std::string task_summary;
};

WorkIds task_ids(db::Connection& conn, const std::string& workspace_id, const task::TaskContext& context) {
  WorkIds ids;
  ids.task_id = context.task.id;
  auto prompt = task::db::get_task_prompt(conn, context.task.id);
  // Falls back to the task's title in three cases: the prompt could not be read, there is none, or
  // it is empty.
  ids.task_summary = prompt && *prompt && !(*prompt)->empty() ? **prompt : context.task.title;
  for (const auto& repo : context.repos) {
    if (repo.workspace_id == workspace_id) {
      ids.repo_id = repo.repo_id;
      return ids;
    }
  }
  // Reached when no repository of the task is tied to this workspace. With repositories for w1 and
  // w2, workspace w2 gets its own id above, and w3 gets that of w1, the first.
  if (!context.repos.empty()) ids.repo_id = context.repos.front().repo_id;
  return ids;
}

// Tries the task first, then the workspace's branch row. Errors are swallowed at each step, so a
// database problem makes the request poorer but does not stop it.
WorkIds work_ids(const std::filesystem::path& db_path, const std::string& workspace_id) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return {};
  auto context = task::db::get_task_by_workspace(*conn, workspace_id);
  if (context && *context) return task_ids(*conn, workspace_id, **context);
  auto branch = db::branches::find_branch_by_workspace(*conn, workspace_id);
  if (!branch || !*branch || (*branch)->empty()) return {};
  auto repo_id = db::branches::get_repo_id_by_branch_id(*conn, **branch);
  // Without a task only the repository is known; the task id and summary stay empty.
  return WorkIds{.repo_id = repo_id.value_or("")};
}

}  // namespace

nlohmann::json gather_pr_api_body(const std::filesystem::path& db_path, const std::string& workspace_id,
                                  const std::vector<git::GitLogEntry>& commits) {
  const WorkIds ids = work_ids(db_path, workspace_id);
  // Made an array explicitly because a default json value is null, and an empty commit list must
  // be sent as [].
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& commit : commits) {
    listed.push_back(
        {{"author", commit.author}, {"sha", commit.sha}, {"summary", commit.summary}, {"timestamp", commit.timestamp}});
  }
  // A braced list becomes a JSON object only while each of its elements is a pair starting with a
  // string; an element of another shape would turn the whole list into an array.
  return {{"commits", std::move(listed)},
          {"ids", {{"repo_id", ids.repo_id}, {"task_id", ids.task_id}}},
          {"task_summary", ids.task_summary}};
}

Result<PrDetails> generate_pull_request_content(const AccessToken& token, const nlohmann::json& body) {
  auto bearer = token();
  if (!bearer) return fail(bearer.error());
  auto answer = post_for_text(*bearer, "/git/pr", body,
                              {.connect = "Failed to connect to PR API: ",
                               .returned = "PR API returned ",
                               .read = "Failed to read PR API response: "});
  if (!answer) return fail(answer.error());
  auto parsed = json_read::read_text<GeneratePrResponse>(*answer);
  if (!parsed) return fail(fmt::format("Failed to parse PR API response: {} (body: {})", parsed.error(), *answer));
  PrDetails details{std::string(text::trim(parsed->title)), {}};
  if (details.title.empty()) return fail("No PR title was generated");
  // `body` is used only when `description` is absent, so a description that is present but empty
  // wins over it.
  details.description = std::string(text::trim(parsed->description.value_or(parsed->body.value_or(""))));
  return details;
}

Result<PrDetails> build_pr_details(const AccessToken& token, const std::filesystem::path& db_path,
                                   const std::string& workspace_id, const std::vector<git::GitLogEntry>& commits) {
  return generate_pull_request_content(token, gather_pr_api_body(db_path, workspace_id, commits));
}

Result<PrDetails> generate_pull_request_details(AppState& state, const AccessToken& token,
                                                const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto root = git_utils::resolve_git_root(*entry);
  if (!root) return fail(root.error());
  std::vector<git::GitLogEntry> commits;
  {
    // The handle lives only inside this block, so the repository is released before the web
    // request. The commits are moved out to survive it.
    auto repo = libgit2::open_repository(*root);
    if (!repo) return fail(repo.error());
    auto ahead = collect_ahead_commits(repo->get(), kPrCommitLimit);
    if (!ahead) return fail(ahead.error());
    commits = std::move(ahead->entries);
  }
  return build_pr_details(token, state.db_path, workspace_id, commits);
}

}  // namespace github
