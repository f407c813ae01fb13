// A fake `gh` for the GitHub tests: a small shell script put first on PATH that records each run's
// arguments, environment, standard input and working directory, and answers from replies the test
// sets per command (its first two arguments). A run without a reply fails with a message on stderr.
//
//   FakeGh gh;
//   gh.reply({"pr", "view"}, {.out = R"({"url":"u","number":7,"state":"OPEN","title":"t"})"});
//   ... code under test ...
//   EXPECT_EQ(gh.runs().at(0).args, (Args{"pr", "view", ...}));
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ghtest {

using Args = std::vector<std::string>;

struct Reply {
  std::string out;
  std::string err;
  int code = 0;
  std::optional<int> sleep_seconds;  // waits this long before answering
};

struct Run {
  Args args;
  std::map<std::string, std::string> env;  // the gh variables below, "stdin" and "cwd"; "<unset>" when unset
  std::optional<int> pid;                  // recorded by runs that sleep
};

class FakeGh {
 public:
  // With `installed` false PATH holds only git: gh cannot be found.
  explicit FakeGh(bool installed = true);

  // What runs whose first two arguments are `command` answer.
  void reply(const Args& command, const Reply& reply);
  // Every run so far, oldest first.
  std::vector<Run> runs() const;

 private:
  testkit::TempDir dir_;
  testkit::ScopedEnv path_;
};

}  // namespace ghtest
