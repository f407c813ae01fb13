/*
 * Turns a prompt into a checked branch name and task title by way of the product web API. Checks
 * run from cheap to costly: a blank prompt stops before the request, and the name is put to git's
 * own rules only after the answer has been parsed, trimmed and found not empty.
 */
#include "github/branch_task.h"

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_branches.h"

JSON_READ_DEFINE_RECORD(github::BranchTaskResponse, "BranchTaskResponse",
                        json_read::required<&github::BranchTaskResponse::branch_name>("branch_name"),
                        json_read::required<&github::BranchTaskResponse::task_title>("task_title"))
JSON_READ_DEFINE_RECORD(github::BranchTask, "BranchTask", json_read::field<&github::BranchTask::branch_name>("branchName"),
                        json_read::field<&github::BranchTask::task_title>("taskTitle"))

namespace github {

Result<BranchTask> generate_branch_task(const AccessToken& token, const std::string& prompt) {
  auto bearer = token();
  if (!bearer) return fail(bearer.error());
  const std::string trimmed(text::trim(prompt));
  if (trimmed.empty()) return fail("Prompt is required to generate a branch and task title.");
  auto answer = post_for_text(*bearer, "/git/branch-task", {{"prompt", trimmed}},
                              {.connect = "Failed to connect to branch-task API: ",
                               .returned = "Branch-task API returned ",
                               .read = "Failed to read branch-task API response: "});
  if (!answer) return fail(answer.error());
  auto parsed = json_read::read_text<BranchTaskResponse>(*answer);
  if (!parsed) {
    // The raw body goes into the error next to the reader's message, so an unexpected answer can
    // be diagnosed from the text alone.
    return fail(fmt::format("Failed to parse branch-task API response: {} (body: {})", parsed.error(), *answer));
  }
  // Trimming comes before the emptiness checks, so a name of blanks counts as none, and git judges
  // exactly the text that is returned.
  BranchTask task{std::string(text::trim(parsed->branch_name)), std::string(text::trim(parsed->task_title))};
  if (task.branch_name.empty()) return fail("No branch name was generated");
  if (task.task_title.empty()) return fail("No task title was generated");
  // Two failures are kept apart: an error means the check itself did not work, false means the
  // name was refused.
  auto valid = git::is_valid_branch_name(task.branch_name);
  if (!valid) return fail(valid.error());
  if (!*valid) return fail("The generated branch name is not a valid git branch name: " + task.branch_name);
  return task;
}

}  // namespace github
