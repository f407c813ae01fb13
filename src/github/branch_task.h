// A branch name and a task title for new work, written by the product web API from the user's prompt. The page
// creates a worktree on that branch, so a name that git would not take as a branch is refused here.
#pragma once
#include <string>

#include "core/json_read.h"
#include "core/result.h"
#include "github/product_api_calls.h"

namespace github {

// The answer of "/git/branch-task"; other members are ignored.
struct BranchTaskResponse {
  std::string branch_name;
  std::string task_title;
};

// The answer of `generate_branch_task`: {"branchName", "taskTitle"}, both trimmed and not empty.
struct BranchTask {
  std::string branch_name;
  std::string task_title;
  bool operator==(const BranchTask&) const = default;
};

// `generate_branch_task` {prompt}. The token is asked for first. Errors: the token's text, "Prompt is required
// to generate a branch and task title.", the call's failure texts ("Failed to connect to branch-task API: ...",
// "Branch-task API returned <status>: <body>", "Failed to read branch-task API response: ...", "Failed to parse
// branch-task API response: ... (body: ...)"), "No branch name was generated", "No task title was generated",
// and "The generated branch name is not a valid git branch name: <name>".
Result<BranchTask> generate_branch_task(const AccessToken& token, const std::string& prompt);

}  // namespace github

JSON_READ_TYPE(github::BranchTaskResponse);
JSON_READ_TYPE(github::BranchTask);
