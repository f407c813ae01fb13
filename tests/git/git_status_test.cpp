#include <gtest/gtest.h>

#include "git/git_status.h"
#include "repo_fixture.h"

namespace {

using git::GitFileStatus;
using gittest::Repo;

git::GitStatus listing(const Repo& repo) {
  auto opened = git::open_repository(repo.path());
  EXPECT_TRUE(opened.has_value());
  auto status = git::direct_status_listing(opened->get());
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.value_or(git::GitStatus{});
}

std::string branch_name(const Repo& repo) {
  auto opened = git::open_repository(repo.path());
  return git::status_branch_name(opened->get());
}

TEST(DirectStatusListing, AFileAddedThenEditedIsStagedAddedUnstagedModifiedAndSummed) {
  Repo repo;
  repo.write("base.txt", "x\n");
  repo.commit_all("first");
  repo.write("new.txt", "1\n2\n3\n");
  repo.git({"add", "new.txt"});
  repo.write("new.txt", "1\nzwei\n3\n4\n");
  const auto status = listing(repo);
  EXPECT_EQ(status.staged_files, (std::vector<GitFileStatus>{{"new.txt", "A", 3, 0}}));
  EXPECT_EQ(status.unstaged_files, (std::vector<GitFileStatus>{{"new.txt", "M", 2, 1}}));
  EXPECT_EQ(status.files, (std::vector<GitFileStatus>{{"new.txt", "M", 5, 1}}));
  EXPECT_EQ(status.total_additions, 5);
  EXPECT_EQ(status.total_deletions, 1);
  EXPECT_TRUE(status.committed_files.empty());
  EXPECT_TRUE(status.pushed_files.empty());
}

TEST(DirectStatusListing, LettersAndCountsPerKindOfChange) {
  Repo repo;
  repo.write("edit.txt", "a\nb\n");
  repo.write("gone.txt", "1\n2\n3\n");
  repo.write("old.txt", "same\nsame\nsame\nsame\n");
  repo.write("a1.txt", "p\n");
  repo.write("a[1].txt", "q\n");
  repo.commit_all("first");
  repo.write("edit.txt", "a\nB\n");
  repo.remove("gone.txt");
  repo.git({"mv", "old.txt", "moved.txt"});
  repo.write("dir/untracked.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  repo.write("a1.txt", "p\np\np\n");
  repo.write("a[1].txt", "q\nq\n");
  const auto status = listing(repo);
  EXPECT_EQ(status.files, (std::vector<GitFileStatus>{
                              {"a1.txt", "M", 2, 0},
                              {"a[1].txt", "M", 1, 0},
                              {"dir/untracked.txt", "A", 10, 0},
                              {"edit.txt", "M", 1, 1},
                              {"gone.txt", "D", 0, 3},
                              {"old.txt", "R", 0, 4},
                          }));
  EXPECT_EQ(status.staged_files, (std::vector<GitFileStatus>{{"old.txt", "R", 0, 4}}));
  EXPECT_EQ(status.total_additions, 14);
  EXPECT_EQ(status.total_deletions, 8);
}

TEST(DirectStatusListing, BranchNames) {
  Repo unborn;
  EXPECT_EQ(branch_name(unborn), "unknown");
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(branch_name(repo), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(branch_name(repo), "HEAD");
}

TEST(StatusJson, KeysSortedAndEmptyListsPresent) {
  git::GitStatus status;
  status.branch_name = "main";
  status.files = {{"a.txt", "A", 2, 1}};
  status.total_additions = 2;
  status.total_deletions = 1;
  EXPECT_EQ(json_read::to_compact(status),
            R"({"branchName":"main","committedFiles":[],"files":[{"additions":2,"deletions":1,"path":"a.txt",)"
            R"("status":"A"}],"pushedFiles":[],"stagedFiles":[],"totalAdditions":2,"totalDeletions":1,)"
            R"("unstagedFiles":[]})");
}

}  // namespace

namespace {

TEST(DirectStatusListing, ALinkedWorktreeAndAGitFolderPath) {
  Repo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("base");
  const auto linked = repo.path().parent_path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "work", linked.string()});
  testkit::write_file(linked / "a.txt", "2\n");
  for (const auto& folder : {linked, repo.path() / ".git"}) {
    auto opened = git::open_repository(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto status = git::direct_status_listing(opened->get());
    ASSERT_TRUE(status.has_value()) << status.error();
    if (folder == linked) {
      EXPECT_EQ(status->files, (std::vector<GitFileStatus>{{"a.txt", "M", 1, 1}}));
      EXPECT_EQ(git::status_branch_name(opened->get()), "work");
    } else {
      EXPECT_TRUE(status->files.empty());
    }
  }
}

}  // namespace
