// Lets GoogleTest show a Result as its value or its error text in failure messages.
#pragma once
#include <gtest/gtest.h>

#include <ostream>

#include "core/result.h"

// The value goes back through GoogleTest's own printer, so a Result of a record ends in the
// PrintTo overload of that record, which is looked up when the template is instantiated and may
// therefore stand further down.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  // The error is taken first, because a failed Result holds no value to dereference. The void case
  // needs `if constexpr`: there `*result` has no value to hand to PrintToString and would not
  // compile.
  if (!result) {
    *out << "error \"" << result.error() << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *out << "ok";
  } else {
    *out << ::testing::PrintToString(*result);
  }
}

#include "github/branch_task.h"
#include "github/gh_account.h"
#include "github/github_lists.h"
#include "github/pr_details.h"
#include "github/pr_merge.h"
#include "github/pull_request.h"

// The records of the GitHub module, shown in their JSON form.
namespace github {
// GoogleTest finds PrintTo by argument-dependent lookup, hence the overloads inside a namespace;
// `inline` lets several test sources include this header.
inline void PrintTo(const GhPrJson& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const GhCliGithubProfile& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const GitHubIssue& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const GitHubPullRequest& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const GitHubIssuesResponse& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const PullRequestReadiness& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const git::GitCommitDiff& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const PrDetails& v, std::ostream* out) { *out << json_read::to_compact(v); }
inline void PrintTo(const BranchTask& v, std::ostream* out) { *out << json_read::to_compact(v); }
}  // namespace github
namespace db::branches {
inline void PrintTo(const BranchPullRequestInfo& v, std::ostream* out) { *out << to_json(v).dump(); }
}  // namespace db::branches
