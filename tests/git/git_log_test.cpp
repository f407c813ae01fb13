/*
 * Builds real repositories with known commits and checks what git::get_git_log reports for
 * workspace w1. The shas returned by each commit call are the expected values, so a wrong order, a
 * missing commit or a miscounted side shows up directly. The first test makes local and remote
 * histories diverge, the second takes the upstream away, and the last goes through the page's
 * `call` to pin error texts and the JSON.
 */
#include <gtest/gtest.h>

#include "git/git_log.h"
#include "workspace_repo_fixture.h"

namespace {

using git::GitLogEntry;
using git2test::WorkspaceRepo;

// Keeps the order of the entries, so one comparison checks both which commits are listed and that
// the newest comes first.
std::vector<std::string> shas(const std::vector<GitLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.sha);
  return out;
}

using GitLog = WorkspaceRepo;

TEST_F(GitLog, AheadAndBehindTheUpstream) {
  repo_.write("a.txt", "a\n");
  const std::string base = repo_.commit_all("base");
  add_origin_and_push();
  auto other = other_clone();
  other.write("remote.txt", "r\n");
  const std::string remote = other.commit_all("remote work");
  other.git({"push", "--quiet", "origin", "main"});
  // The other clone's push moves main only in the remote. Without this fetch origin/main here
  // would still name base, and behind would be 0 instead of 1.
  repo_.git({"fetch", "--quiet", "origin"});
  const std::string first = repo_.commit("local one");
  const std::string second = repo_.commit("local two\n\nwith a body\nof two lines");

  auto log = git::get_git_log(*state_, "w1", std::nullopt);
  ASSERT_TRUE(log.has_value()) << log.error();
  // Counts what HEAD reaches: base, first and second. The fetched remote commit lies only on
  // origin/main, so it raises behind but not total.
  EXPECT_EQ(log->total, 3);
  EXPECT_EQ(shas(log->entries), (std::vector<std::string>{second, first, base}));
  EXPECT_EQ(log->entries[0].summary, "local two");
  EXPECT_EQ(log->entries[0].author, "Test User");
  // The newest of three commits in this repository is dated 120 seconds after 1704067200, the time
  // the last test expects for a lone first commit.
  EXPECT_EQ(log->entries[0].timestamp, 1'704'067'200 + 2 * 60);
  EXPECT_EQ(log->ahead, 2);
  EXPECT_EQ(log->behind, 1);
  EXPECT_EQ(shas(log->ahead_entries), (std::vector<std::string>{second, first}));
  EXPECT_EQ(shas(log->behind_entries), (std::vector<std::string>{remote}));
  EXPECT_EQ(log->upstream, "origin/main");

  // A limit of 0 empties the lists but still counts.
  auto counted = git::get_git_log(*state_, "w1", 0);
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(counted->entries.empty() && counted->ahead_entries.empty() && counted->behind_entries.empty());
  EXPECT_EQ(counted->total, 3);
  EXPECT_EQ(counted->ahead, 2);
  EXPECT_EQ(counted->behind, 1);
  // The limit cuts each list from its newest end, so both keep second and drop the older commits.
  auto one = git::get_git_log(*state_, "w1", 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(shas(one->entries), (std::vector<std::string>{second}));
  EXPECT_EQ(shas(one->ahead_entries), (std::vector<std::string>{second}));
}

TEST_F(GitLog, WithoutUpstreamOrOnADetachedHeadTheUpstreamPartIsEmpty) {
  const std::string first = repo_.commit("one");
  repo_.commit("two");
  const std::string third = repo_.commit("three");
  auto log = git::get_git_log(*state_, "w1", std::nullopt);
  ASSERT_TRUE(log.has_value()) << log.error();
  EXPECT_EQ(log->total, 3);
  EXPECT_EQ(log->entries.size(), 3u);
  EXPECT_EQ(log->entries.front().sha, third);
  EXPECT_EQ(log->upstream, std::nullopt);
  EXPECT_EQ(log->ahead, 0);

  // From here main has an upstream, so the missing upstream below comes from the detached HEAD and
  // not from a missing remote.
  add_origin_and_push();
  repo_.git({"checkout", "--quiet", "--detach", first});
  auto detached = git::get_git_log(*state_, "w1", std::nullopt);
  ASSERT_TRUE(detached.has_value()) << detached.error();
  EXPECT_EQ(shas(detached->entries), (std::vector<std::string>{first}));
  EXPECT_EQ(detached->upstream, std::nullopt);
}

TEST_F(GitLog, ErrorsAndTheAnswerAsThePageSeesIt) {
  // Must run before the first commit: main has no commit to point to yet, and the lookup of its
  // reference fails.
  EXPECT_EQ(call("get_git_log", {{"workspaceId", "w1"}}),
            "reference 'refs/heads/main' not found; class=Reference (4)");
  EXPECT_EQ(call("get_git_log", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(call("get_git_log", {{"workspaceId", "lost"}}), "Git root not found: sub");
  EXPECT_EQ(call("get_git_log", {{"workspaceId", "w1"}, {"limit", -1}}),
            "invalid args `limit` for command `get_git_log`: invalid value: integer `-1`, expected u32");

  const std::string sha = repo_.commit("only");
  // A null limit is accepted like an absent one. With no upstream the counts are 0, the lists are
  // empty and the name is null.
  EXPECT_EQ(call("get_git_log", {{"workspaceId", "w1"}, {"limit", nullptr}}),
            R"({"total":1,"entries":[{"sha":")" + sha +
                R"(","summary":"only","author":"Test User","timestamp":1704067200}],"ahead":0,"behind":0,)"
                R"("aheadEntries":[],"behindEntries":[],"upstream":null,"base":null,"noBase":null})");
}

}  // namespace
