// The three account commands, against a fake gh and against Debian's real gh where no network is needed.
#include <gtest/gtest.h>

#include "print_result.h"

#include <signal.h>

#include "support/fake_gh.h"
#include "sync/gh.h"
#include "github/gh_account.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using ghtest::Args;
using ghtest::FakeGh;
using github::GhCliGithubProfile;

// Without an executable the presence check answers false, while the two lookups return errors that
// carry the reason the start failed.
TEST(GhAccount, WithoutGhOnPath) {
  FakeGh gh(/*installed=*/false);
  EXPECT_FALSE(github::is_gh_cli_installed());
  auto user = github::get_user_name();
  ASSERT_FALSE(user.has_value());
  EXPECT_TRUE(user.error().starts_with("Failed to run gh: ")) << user.error();
  // The prefix alone would not help a user, so some reason has to follow it.
  EXPECT_GT(user.error().size(), std::string_view("Failed to run gh: ").size());
  auto profile = github::get_gh_cli_github_profile();
  ASSERT_FALSE(profile.has_value());
  // "Failed to run gh: " is 18 characters long, so substr(18) leaves the bare reason, which must
  // be the same behind both prefixes.
  EXPECT_EQ(profile.error(), "Failed to run GitHub CLI (gh): " + user.error().substr(18));
}

// The second reply replaces the first for the same arguments. With status 3 gh could be started
// but still counts as not installed.
TEST(GhAccount, PresenceIsTheExitStatusOfVersion) {
  FakeGh gh;
  gh.reply({"--version"}, {.out = "gh version 2.23.0\n"});
  EXPECT_TRUE(github::is_gh_cli_installed());
  gh.reply({"--version"}, {.code = 3});
  EXPECT_FALSE(github::is_gh_cli_installed());
  EXPECT_EQ(gh.runs().at(0).args, (Args{"--version"}));
}

// Gives one gh answer to both lookups, because they treat it differently. A non-zero exit is an
// error for the user name but an empty profile, still a success, for the profile lookup. A login
// that is the empty string also reads as no profile.
TEST(GhAccount, LoginAndProfileFromEachAnswerOfGh) {
  const std::string profile_args_jq = "{login: .login, avatar_url: .avatar_url, name: .name}";
  using Profile = Result<std::optional<GhCliGithubProfile>>;
  struct Case {
    std::string what;
    ghtest::Reply reply;
    Result<std::string> user;
    Profile profile;
  };
  const std::string no_user = "No GitHub username found. Please authenticate with 'gh auth login'.";
  // The fake does not apply the --jq filter, so where the answer is a JSON object the expected
  // user name is that whole text.
  const std::vector<Case> cases = {
      {"signed out", {.err = "  To get started with GitHub CLI, please run:  gh auth login\n", .code = 4},
       fail("To get started with GitHub CLI, please run:  gh auth login"), std::nullopt},
      {"failure told on stdout only", {.out = "oops\n", .code = 1}, fail("GitHub CLI command failed."), std::nullopt},
      {"success without output", {.out = " \n"}, fail(no_user), std::nullopt},
      {"profile with a null name", {.out = R"({"avatar_url":"https://a/1","login":"octo","name":null})" "\n"},
       "{\"avatar_url\":\"https://a/1\",\"login\":\"octo\",\"name\":null}",
       GhCliGithubProfile{"octo", "https://a/1", std::nullopt}},
      {"profile with a name", {.out = R"({"login":"octo","avatar_url":"u","name":"Octo Cat","id":1})"},
       R"({"login":"octo","avatar_url":"u","name":"Octo Cat","id":1})", GhCliGithubProfile{"octo", "u", "Octo Cat"}},
      {"empty login", {.out = R"({"login":"","avatar_url":"u"})"}, R"({"login":"","avatar_url":"u"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeGh gh;
    // The reply is keyed by the leading arguments "api user", so it also serves the profile call,
    // which adds --jq and a filter.
    gh.reply({"api", "user"}, c.reply);
    EXPECT_EQ(github::get_user_name(), c.user) << c.what;
    EXPECT_EQ(github::get_gh_cli_github_profile(), c.profile) << c.what;
    // Run 0 belongs to the user name lookup, so run 1 is the profile call; swapping the two
    // expectations above would break this index.
    EXPECT_EQ(gh.runs().at(1).args, (Args{"api", "user", "--jq", profile_args_jq})) << c.what;
  }
}

// Every reply here exits with zero, so the error comes from the content alone: text that is not
// JSON, a missing avatar_url, a numeric login, and an array. This differs from a failed gh run,
// which reads as no profile.
TEST(GhAccount, AProfileThatIsNotTheExpectedObjectIsAnError) {
  for (const std::string out : {"not json", R"({"login":"octo"})", R"({"login":1,"avatar_url":"u"})", "[]"}) {
    FakeGh gh;
    gh.reply({"api", "user"}, {.out = out});
    auto profile = github::get_gh_cli_github_profile();
    ASSERT_FALSE(profile.has_value()) << out;
    EXPECT_TRUE(profile.error().starts_with(
        "Unexpected gh output (expected JSON object with login and avatar_url): "))
        << profile.error();
  }
}

// A missing name is written as null and its key is kept.
TEST(GhAccount, AProfileReadsAsJsonWithSnakeCaseKeys) {
  EXPECT_EQ(json_read::to_compact(GhCliGithubProfile{"octo", "u", std::nullopt}),
            R"({"login":"octo","avatar_url":"u","name":null})");
}

// Debian's gh, without network: present, and signed out with an empty configuration.
class RealGh : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::isolate_git_environment();
    // std::getenv returns null for an unset PATH, which cannot become a string, so the empty
    // string stands in. Skipping in SetUp also keeps the test body from running.
    if (!process::find_executable("gh", std::getenv("PATH") ? std::getenv("PATH") : "")) {
      GTEST_SKIP() << "gh is not installed";
    }
  }
  // Has to be declared before env, whose initializer reads config.path(); members are initialized
  // in declaration order.
  testkit::TempDir config;
  // A token inherited from the surrounding environment would sign gh in despite the empty
  // configuration folder, so the token variables are cleared together with the host.
  testkit::ScopedEnv env{{"GH_CONFIG_DIR", config.path().string()},
                         {"GH_TOKEN", std::nullopt},
                         {"GITHUB_TOKEN", std::nullopt},
                         {"GH_ENTERPRISE_TOKEN", std::nullopt},
                         {"GITHUB_ENTERPRISE_TOKEN", std::nullopt},
                         {"GH_HOST", std::nullopt},
                         // gh words its signed-out hint for automation when these are set.
                         {"CI", std::nullopt},
                         {"GITHUB_ACTIONS", std::nullopt}};
};

TEST_F(RealGh, IsInstalled) { EXPECT_TRUE(github::is_gh_cli_installed()); }

TEST_F(RealGh, AnEmptyConfigurationReadsAsNotSignedIn) {
  auto status = gh::run({.args = {"auth", "status"}});
  // gh::run reports an error only through its Result; a command that ran and exited non-zero is
  // still a value, and its status has to be checked separately.
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_NE(gh::failure_text(*status).find("not logged in"), std::string::npos) << gh::failure_text(*status);

  auto user = github::get_user_name();
  ASSERT_FALSE(user.has_value());
  EXPECT_NE(user.error().find("gh auth login"), std::string::npos) << user.error();
  // The inner nullopt is wrapped in a Result by hand to say "succeeded, no profile", as opposed to
  // an error.
  EXPECT_EQ(github::get_gh_cli_github_profile(), (Result<std::optional<GhCliGithubProfile>>(std::nullopt)));
}

}  // namespace
