// The issue and pull-request lists with their totals, and a pull request's diff, through a fake gh.
#include <gtest/gtest.h>

#include "print_result.h"

#include <thread>

#include "support/fake_gh.h"
#include "git/git_commands.h"
#include "github/github_lists.h"
#include "github_fixture.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;
using ghtest::GitHubWorkspace;
using github::GitHubIssue;
using github::GitHubPullRequest;
using github::GitHubPullRequestAuthor;

class GitHubLists : public ::testing::Test {
 protected:
  FakeGh gh;
  GitHubWorkspace ws;
};

// The list and the total come from two gh runs, in that order. The total of 120 beside two listed
// issues shows that it is not the length of the list, which gh is asked to limit to 50. The extra
// "state" key in the first item must be ignored.
TEST_F(GitHubLists, IssuesAreListedWithTheSearchTotal) {
  gh.reply({"issue", "list"}, {.out = R"([{"number":7,"title":"Crash","url":"https://github.com/octo/hello/issues/7",)"
                                      R"("updatedAt":"2024-05-01T10:00:00Z","state":"OPEN"},)"
                                      R"({"number":3,"title":"Typo","url":"u3","updatedAt":"t3"}])"});
  gh.reply({"api", "/search/issues?q=repo:octo/hello+is:issue+is:open"}, {.out = "120\n"});
  auto issues = github::get_github_issues(ws.state, "w1");
  ASSERT_TRUE(issues.has_value()) << issues.error();
  EXPECT_EQ(issues->total, 120u);
  EXPECT_EQ(issues->issues, (std::vector<GitHubIssue>{
                                {7, "Crash", "https://github.com/octo/hello/issues/7", "2024-05-01T10:00:00Z"},
                                {3, "Typo", "u3", "t3"}}));
  EXPECT_EQ(json_read::to_compact(issues->issues[1]), R"({"number":3,"title":"Typo","url":"u3","updatedAt":"t3"})");

  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (Args{"issue", "list", "--repo", "octo/hello", "--limit", "50", "--json",
                                "number,title,url,updatedAt"}));
  EXPECT_EQ(runs[1].args, (Args{"api", "/search/issues?q=repo:octo/hello+is:issue+is:open", "--jq", ".total_count"}));
  // gh has to run inside the workspace folder even though --repo already names the repository.
  for (const auto& run : runs) EXPECT_EQ(run.env.at("cwd"), ws.repo.path().string());
}

// The numbers 9, 8 and 2 must come back in the order gh gave them, and the total stays 0 although
// three pull requests are listed: a readable total is never corrected from the list.
TEST_F(GitHubLists, PullRequestsKeepGhsOrderAndTheReportedTotal) {
  gh.reply({"pr", "list"},
           {.out = R"([{"number":9,"title":"Draft","url":"u9","updatedAt":"a","createdAt":"b","body":"",)"
                   R"("headRefName":"feature/x","baseRefName":"main","isDraft":true,"author":null},)"
                   R"({"number":8,"title":"No author","url":"u8","updatedAt":"a","createdAt":"b","body":"text",)"
                   R"("headRefName":"h","baseRefName":"main","isDraft":false},)"
                   R"({"number":2,"title":"Bot","url":"u2","updatedAt":"a","createdAt":"b","body":"",)"
                   R"("headRefName":"h2","baseRefName":"main","isDraft":false,)"
                   R"("author":{"id":"X","is_bot":true,"login":"app/bot","name":""}}])"});
  // The search index may lag behind the list: its number is answered as it is.
  gh.reply({"api", "/search/issues?q=repo:octo/hello+is:pr+is:open"}, {.out = "0"});
  auto prs = github::get_github_pull_requests(ws.state, "w1");
  ASSERT_TRUE(prs.has_value()) << prs.error();
  EXPECT_EQ(prs->total, 0u);
  ASSERT_EQ(prs->pull_requests.size(), 3u);
  EXPECT_EQ(prs->pull_requests[0],
            (GitHubPullRequest{9, "Draft", "u9", "a", "b", "", "feature/x", "main", true, std::nullopt}));
  // This item has no author key at all, while the first has "author":null; both read as no author.
  EXPECT_EQ(prs->pull_requests[1].author, std::nullopt);
  EXPECT_EQ(prs->pull_requests[2].author, (GitHubPullRequestAuthor{"app/bot", ""}));
  // gh's author object has no avatar, so avatarUrl is written as an empty string and the key is
  // kept. The id, is_bot and name keys are dropped.
  EXPECT_EQ(json_read::to_compact(prs->pull_requests[2]),
            R"({"number":2,"title":"Bot","url":"u2","updatedAt":"a","createdAt":"b","body":"","headRefName":"h2",)"
            R"("baseRefName":"main","isDraft":false,"author":{"login":"app/bot","avatarUrl":""}})");
  // An empty answer still writes both keys, so a reader of the JSON finds an array and not null.
  EXPECT_EQ(json_read::to_compact(github::GitHubPullRequestsResponse{}), R"({"total":0,"pullRequests":[]})");

  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args,
            (Args{"pr", "list", "--repo", "octo/hello", "--state", "open", "--limit", "50", "--json",
                  "number,title,url,updatedAt,createdAt,body,headRefName,baseRefName,isDraft,author"}));
  EXPECT_EQ(runs[1].args, (Args{"api", "/search/issues?q=repo:octo/hello+is:pr+is:open", "--jq", ".total_count"}));
}

// One leading plus sign is accepted, but a second one, or a plus without digits, is not. The
// largest value is 2^64 - 1, which is 18446744073709551615; the next number up would overflow and
// gives nullopt instead of wrapping to 0.
TEST(SearchTotal, OnlyAnUnsignedDecimalCounts) {
  struct Case {
    std::string_view output;
    std::optional<std::uint64_t> total;
  };
  for (const auto& [output, total] : std::initializer_list<Case>{
           {"42", 42},
           {"+42", 42},
           {"0", 0},
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", std::nullopt},
           {"-1", std::nullopt},
           {"1.5", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"++1", std::nullopt},
           {"null", std::nullopt},
       }) {
    EXPECT_EQ(github::parse_search_total(output), total) << output;
  }
}

// A total can be lost in three ways: gh fails, prints a negative number, or prints nothing. In
// each case the command still succeeds and answers 1, the length of the list.
TEST_F(GitHubLists, ATotalThatCannotBeHadIsTheNumberListed) {
  gh.reply({"issue", "list"}, {.out = R"([{"number":1,"title":"a","url":"u","updatedAt":"t"}])"});
  for (const ghtest::Reply& total : {ghtest::Reply{.err = "API rate limit exceeded", .code = 1},
                                     ghtest::Reply{.out = "-5"}, ghtest::Reply{.out = ""}}) {
    gh.reply({"api", "/search/issues?q=repo:octo/hello+is:issue+is:open"}, total);
    auto issues = github::get_github_issues(ws.state, "w1");
    ASSERT_TRUE(issues.has_value()) << issues.error();
    EXPECT_EQ(issues->total, 1u) << total.out << total.err;
  }
  gh.reply({"issue", "list"}, {.out = "[]\n"});
  gh.reply({"api", "/search/issues?q=repo:octo/hello+is:issue+is:open"}, {.out = "5"});
  // The fallback depends on whether the total can be read, not on the list: an empty list beside a
  // reported 5 keeps the 5.
  EXPECT_EQ(github::get_github_issues(ws.state, "w1").value(), (github::GitHubIssuesResponse{5, {}}));
}

// Unlike the total, the list is required, so its failure becomes the command's error. The text is
// taken from stderr, then from stdout, then from a fixed sentence. The row with status 137 prints
// "[]", which would parse as an empty list, yet the status is checked first and "[]" becomes the
// error text.
TEST_F(GitHubLists, FailuresOfTheListAreAnswered) {
  struct Case {
    std::string what;
    ghtest::Reply list;
    std::string error;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {"stderr first", {.out = "out", .err = " HTTP 404: Not Found \n", .code = 1}, "HTTP 404: Not Found"},
      {"stdout when stderr is empty", {.out = "could not resolve to a Repository\n", .code = 1},
       "could not resolve to a Repository"},
      {"nothing on either stream", {.code = 1}, "GitHub CLI command failed."},
      {"any non-zero status fails", {.out = "[]", .code = 137}, "[]"},
      {"not JSON", {.out = "Showing 2 of 2 issues"}, "syntax error"},
      {"an item without a title", {.out = R"([{"number":1,"url":"u","updatedAt":"t"}])"}, "missing field `title`"},
  };
  for (const auto& c : cases) {
    gh.reply({"issue", "list"}, c.list);
    auto issues = github::get_github_issues(ws.state, "w1");
    ASSERT_FALSE(issues.has_value()) << c.what;
    // The expected text may stand anywhere in the error, so words placed before the parser's
    // message do not matter.
    EXPECT_TRUE(issues.error().starts_with(c.error) || issues.error().find(c.error) != std::string::npos)
        << c.what << ": " << issues.error();
  }
  // Counts the runs made by the table above; the refusals below must leave this number unchanged,
  // which shows that each check comes before gh is started.
  const auto before = gh.runs().size();
  EXPECT_EQ(github::get_github_issues(ws.state, "nope").error(), "workspace not found");
  EXPECT_EQ(github::get_github_pull_requests(ws.state, "nope").error(), "workspace not found");
  EXPECT_EQ(github::get_github_pull_request_diff(ws.state, "nope", 1).error(), "workspace not found");
  // Another host, also one named where GitHub's owner should be (gh would contact that host).
  for (const std::string url : {"https://example.com/octo/hello.git", "https://github.com/evil.example/o/r"}) {
    // set-url replaces the address of the remote the fixture added, so origin stays the only
    // remote and cannot be passed over for another.
    ws.repo.git({"remote", "set-url", "origin", url});
    EXPECT_EQ(github::get_github_issues(ws.state, "w1").error(), "Remote is not a GitHub repository.") << url;
  }
  EXPECT_EQ(gh.runs().size(), before) << "gh ran although the command could not name its repository";
}

// The fake gh sleeps for three seconds, which leaves a window in which the command is certainly
// waiting for it. The main thread polls until the fake has recorded its process id, then tests the
// mutex while the command thread is still inside the call.
TEST_F(GitHubLists, TheWorkspaceMapIsFreeWhileGhRuns) {
  gh.reply({"issue", "list"}, {.out = "[]", .sleep_seconds = 3});
  gh.reply({"api", "/search/issues?q=repo:octo/hello+is:issue+is:open"}, {.out = "0"});
  std::thread command([&] { EXPECT_TRUE(github::get_github_issues(ws.state, "w1").has_value()); });
  while (gh.runs().empty() || !gh.runs()[0].pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // try_lock answers at once; a plain lock would wait until gh had finished and then succeed even
  // if the mutex had been held all along.
  const bool free = ws.state.workspaces_mutex.try_lock();
  if (free) ws.state.workspaces_mutex.unlock();
  // This must stay an EXPECT: an ASSERT would return before the join, and destroying a joinable
  // std::thread ends the whole program.
  EXPECT_TRUE(free) << "the workspace map stays locked across the gh run";
  command.join();
}

// Makes one change of each kind, reads it through the local diff while it is staged, then commits
// it and feeds git's own diff of that commit through the pull-request path. Both have to give the
// same text for each file.
TEST_F(GitHubLists, ThePullRequestDiffIsCutLikeTheLocalDiffOfTheSameChange) {
  ws.repo.write("old name.txt", "one\ntwo\nthree\nfour\nfive\n");
  // The length is given because the content starts with a zero byte, where a plain literal would
  // end: 3 control bytes and the 6 letters of "binary" make 9. The zero byte also makes git treat
  // the file as binary.
  ws.repo.write("bin.dat", std::string("\0\1\2binary", 9));
  ws.repo.write("crlf.txt", "a\r\nb\r\nc\r\n");
  ws.repo.write("gone.txt", "bye\n");
  ws.repo.commit_all("base");
  ws.repo.git({"mv", "old name.txt", "new name.txt"});
  // Five of the six lines are unchanged, which keeps the files similar enough for git to report a
  // rename with an edit and not a deletion and an addition.
  ws.repo.write("new name.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  ws.repo.write("bin.dat", std::string("\0\1\3binary", 9));
  ws.repo.write("crlf.txt", "a\r\nB\r\nc\r\n");
  // The name is "ä" in UTF-8. By default git writes such a path in diff headers as quoted octal
  // escapes, while the expected path below holds the raw bytes, so the reader has to undo the
  // quoting.
  ws.repo.write("\xc3\xa4.txt", "umlaut\n");
  ws.repo.remove("gone.txt");
  ws.repo.git({"add", "-A"});

  // Has to be read before the commit below, after which the working tree would show no changes.
  auto local = git::get_git_diffs(ws.state, "w1");
  ASSERT_TRUE(local.has_value()) << local.error();
  // What GitHub sends for the same change once it is committed and opened as a pull request.
  ws.repo.commit("change");
  // HEAD~1 is the "base" commit, so this covers exactly the files changed since then and not the
  // fixture's first commit.
  gh.reply({"pr", "diff"}, {.out = ws.repo.git({"diff", "--no-color", "HEAD~1", "HEAD"}) + "\n"});

  auto remote = github::get_github_pull_request_diff(ws.state, "w1", 12);
  ASSERT_TRUE(remote.has_value()) << remote.error();
  EXPECT_EQ(gh.runs().at(0).args, (Args{"pr", "diff", "12", "--repo", "octo/hello", "--color", "never"}));

  // Keyed by path, so the two sides are compared whatever order their files come in.
  std::map<std::string, std::string> local_files, remote_files, statuses;
  for (const auto& file : *local) local_files[file.path] = file.diff;
  for (const auto& file : *remote) {
    remote_files[file.path] = file.diff;
    statuses[file.path] = file.status;
  }
  EXPECT_EQ(remote_files, local_files);
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"bin.dat", "M"},
                                                          {"crlf.txt", "M"},
                                                          {"gone.txt", "D"},
                                                          {"new name.txt", "R"},
                                                          {"\xc3\xa4.txt", "A"}}));
  for (const auto& [path, diff] : remote_files) {
    EXPECT_TRUE(diff.starts_with("diff --git ")) << path;
    // crlf.txt has lines ending in "\r\n", so this shows that the carriage returns are removed
    // from the diff text.
    EXPECT_EQ(diff.find('\r'), std::string::npos) << path;
  }
}

// Zero is refused before gh is started, which the empty run list shows. Any other number reaches
// gh, whose stderr is answered trimmed.
TEST_F(GitHubLists, ThePullRequestDiffRefusesNumberZeroAndAnswersGhsFailure) {
  EXPECT_EQ(github::get_github_pull_request_diff(ws.state, "w1", 0).error(),
            "Pull request number must be a positive integer.");
  EXPECT_TRUE(gh.runs().empty());
  gh.reply({"pr", "diff"}, {.err = "could not find pull request #99\n", .code = 1});
  EXPECT_EQ(github::get_github_pull_request_diff(ws.state, "w1", 99).error(), "could not find pull request #99");
  // A default reply exits with zero and prints nothing; that is a pull request without changes, an
  // empty list and not an error.
  gh.reply({"pr", "diff"}, {});
  EXPECT_EQ(github::get_github_pull_request_diff(ws.state, "w1", 99).value(), std::vector<github::GitHubPullRequestDiff>{});
}

}  // namespace
