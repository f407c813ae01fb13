// The one way gh is run (environment, standard input, single arguments, the time limit), and the runs of gh that
// other modules make through it, against a fake gh.
#include <gtest/gtest.h>

#include <signal.h>

#include "support/fake_gh.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/augment.h"
#include "sync/gh.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;

TEST(GhRun, NeverPromptsPagesOrReadsATerminal) {
  // Settings of the user's that would make gh page or colour its output.
  testkit::ScopedEnv user_env{{"GH_PAGER", "less"}, {"GH_FORCE_TTY", "100"}, {"CLICOLOR_FORCE", "1"}};
  FakeGh gh;
  gh.reply({"api", "user"}, {.out = "octocat\n"});
  auto run = gh::run({.args = {"api", "user", "-q", ".login"}});
  ASSERT_TRUE(run.has_value()) << run.error();
  // The fake's output ends in a newline, which trimmed_output drops.
  EXPECT_EQ(gh::trimmed_output(*run), "octocat");

  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"api", "user", "-q", ".login"}));
  // The whole map is compared, so an extra or missing entry fails too. The user's pager is
  // replaced by cat, while the two forcing variables are removed altogether.
  EXPECT_EQ(runs[0].env, (std::map<std::string, std::string>{{"GH_PROMPT_DISABLED", "1"},
                                                             {"GH_PAGER", "cat"},
                                                             {"GH_FORCE_TTY", "<unset>"},
                                                             {"CLICOLOR_FORCE", "<unset>"},
                                                             {"stdin", "/dev/null"},
                                                             {"cwd", std::filesystem::current_path().string()}}));
}

TEST(GhRun, AHangingGhIsStoppedAtTheTimeLimit) {
  FakeGh gh;
  // The 60-second sleep is far longer than the 2.5-second limit below, so only the limit can end
  // this run early.
  gh.reply({"api", "user"}, {.out = "late", .sleep_seconds = 60});
  auto run = gh::run({.args = {"api", "user"}, .time_limit = std::chrono::milliseconds(2500)});
  ASSERT_FALSE(run.has_value()) << "the run ended by itself";
  EXPECT_EQ(run.error(), "GitHub CLI (gh) did not finish within 2.5 seconds and was stopped.");
  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].pid.has_value()) << "the fake never started to wait";
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this also requires that it was reaped.
  EXPECT_NE(::kill(*runs[0].pid, 0), 0) << "gh is still running";
  // Whole seconds are written without a fraction, unlike the 2500 ms above, which became "2.5".
  EXPECT_EQ(gh::timeout_text(gh::kTimeLimit), "GitHub CLI (gh) did not finish within 120 seconds and was stopped.");
}

TEST(GhRun, TheRepositorySetUpAsksGhThroughTheRunner) {
  testkit::ScopedEnv user_env{{"GH_PAGER", "less"}, {"GH_FORCE_TTY", "100"}};
  FakeGh gh;
  gh.reply({"api", "repos/octo/demo"}, {.out = "4242\n"});
  // The spaces and outer slashes go before the path is built, and the newline after 4242 goes from
  // the answer.
  EXPECT_EQ(augment::github_repo_id(" /octo/demo/ "), Result<std::string>("4242"));
  const auto runs = gh.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Args{"api", "repos/octo/demo", "--jq", ".id"}));
  // These values match those of a direct gh::run, although the user's settings above say
  // otherwise.
  EXPECT_EQ(runs[0].env.at("GH_PROMPT_DISABLED"), "1");
  EXPECT_EQ(runs[0].env.at("GH_PAGER"), "cat");
  EXPECT_EQ(runs[0].env.at("GH_FORCE_TTY"), "<unset>");
  EXPECT_EQ(runs[0].env.at("stdin"), "/dev/null");

  // A non-zero exit puts gh's error output, without its final newline, behind the name of the
  // failed call.
  gh.reply({"api", "repos/octo/gone"}, {.err = "HTTP 404: Not Found\n", .code = 1});
  EXPECT_EQ(augment::github_repo_id("octo/gone").error(), "task supervisor: gh api repos/octo/gone failed: HTTP 404: Not Found");
}

}  // namespace
