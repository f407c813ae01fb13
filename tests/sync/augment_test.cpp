// Repository ids and names of the repository set-up.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "sync/augment.h"

namespace {

TEST(RepositorySetUp, NamesAndGitHubIds) {
  EXPECT_EQ(augment::repo_name_for("/a/project"), "project");
  EXPECT_EQ(augment::repo_name_for("/"), "repo");
  // A path whose last part is no usable name falls back to "repo".
  EXPECT_EQ(augment::repo_name_for("/a/.."), "repo");
  EXPECT_EQ(augment::github_repo_id(" / ").error(), "task supervisor: owner/repo is required");
  // With no gh to be found, the padded id still passes the owner/repo check, and the error comes
  // from starting the program.
  testkit::ScopedEnv no_gh("PATH", "/nonexistent");
  const auto missing = augment::github_repo_id(" /octo/demo/ ");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("task supervisor: failed to run gh: ")) << missing.error();
}

}  // namespace
