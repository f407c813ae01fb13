/*
 * Replaces gh by a shell script that talks to the test through files in a temporary folder.
 * reply() writes the answer for a command under "replies", the script looks it up by the same key
 * and records its own run under "runs", and runs() reads those records back. PATH is narrowed to
 * the folder's "bin" for as long as the FakeGh lives, so it has to exist before the code under
 * test starts gh.
 */
#include "support/fake_gh.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "platform/process.h"

namespace ghtest {

namespace fs = std::filesystem;

namespace {

// The script lies in "bin", so two dirname steps lead from its own path to the temporary folder.
// It sets a system PATH for itself, since the one it inherits holds just gh and git and would not
// find date, mv or cat. Run names start with the time in nanoseconds, so sorting them gives the
// order of the runs, and the shell's pid keeps two runs of the same instant apart.
constexpr const char* kScript = R"SH(#!/bin/sh
export PATH=/usr/bin:/bin
dir=$(dirname "$(dirname "$0")")
run="$dir/runs/$(date +%s%N)-$$"
# Each record is written under a temporary name and renamed, so a reader never sees one half written;
# the arguments come last since runs() lists runs by them.
{
  for v in GH_PROMPT_DISABLED GH_PAGER GH_FORCE_TTY CLICOLOR_FORCE; do
    eval "set_=\${$v+x}"
    if [ -n "$set_" ]; then eval "printf '%s=%s\n' $v \"\$$v\""; else printf '%s=<unset>\n' $v; fi
  done
  printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)"
  printf 'cwd=%s\n' "$(pwd -P)"
} > "$run.env.tmp"
mv "$run.env.tmp" "$run.env"
for a in "$@"; do printf '%s\0' "$a"; done > "$run.args.tmp"
mv "$run.args.tmp" "$run.args"
key=$(printf '%s_%s' "$1" "$2" | tr -c 'A-Za-z0-9' '_')
r="$dir/replies/$key"
if [ ! -f "$r.code" ]; then
  echo "fake gh: no reply for $key" >&2
  exit 1
fi
if [ -f "$r.sleep" ]; then
  echo $$ > "$run.pid.tmp"
  mv "$run.pid.tmp" "$run.pid"
  sleep "$(cat "$r.sleep")"
fi
cat "$r.out"
cat "$r.err" >&2
exit "$(cat "$r.code")"
)SH";

// Must give the same key as the tr call in the script, or the reply is not found: {"pr", "view"}
// becomes "pr_view", and {"status"} alone becomes "status_". An empty command throws from at().
std::string key_of(const Args& command) {
  std::string key = command.at(0) + "_" + (command.size() > 1 ? command[1] : "");
  for (char& c : key) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return key;
}

}  // namespace

FakeGh::FakeGh(bool installed) {
  fs::create_directories(dir_ / "runs");
  fs::create_directories(dir_ / "replies");
  fs::create_directories(dir_ / "bin");
  if (installed) {
    testkit::write_file(dir_ / "bin" / "gh", kScript);
    fs::permissions(dir_ / "bin" / "gh", fs::perms::owner_all);
  }
  const char* old_path = std::getenv("PATH");
  // The old value is copied, and git looked up in it, before path_ replaces the variable.
  const std::string path_value = old_path ? old_path : "/usr/bin:/bin";
  // Only git is kept from the old PATH, beside the fake: a real gh is never reached.
  auto git = process::find_executable("git", path_value);
  if (!git) throw std::runtime_error("git is not on PATH");
  fs::create_symlink(*git, dir_ / "bin" / "git");
  path_.set("PATH", (dir_ / "bin").string());
}

void FakeGh::reply(const Args& command, const Reply& reply) {
  const fs::path base = dir_ / "replies" / key_of(command);
  testkit::write_file(fs::path(base.string() + ".out"), reply.out);
  testkit::write_file(fs::path(base.string() + ".err"), reply.err);
  if (reply.sleep_seconds) testkit::write_file(fs::path(base.string() + ".sleep"), std::to_string(*reply.sleep_seconds));
  // The script takes a reply as present once its ".code" file exists, so that file is written
  // last, after the output it goes with.
  testkit::write_file(fs::path(base.string() + ".code"), std::to_string(reply.code));
}

std::vector<Run> FakeGh::runs() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "runs")) {
    // The script renames the arguments into place after the environment, so a run listed here has
    // its ".env" file already. The ".tmp" names have another extension and are passed over.
    if (entry.path().extension() == ".args") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Run> out;
  for (const auto& name : names) {
    Run run;
    const std::string args = testkit::read_file(dir_ / "runs" / (name + ".args"));
    // Each argument ends with a NUL, which keeps empty arguments and those with newlines whole:
    // "a", NUL, NUL reads as {"a", ""}.
    for (size_t start = 0; start < args.size();) {
      const size_t end = args.find('\0', start);
      run.args.push_back(args.substr(start, end - start));
      start = end + 1;
    }
    const std::string env = testkit::read_file(dir_ / "runs" / (name + ".env"));
    for (size_t start = 0; start < env.size();) {
      size_t end = env.find('\n', start);
      if (end == std::string::npos) end = env.size();
      const std::string line = env.substr(start, end - start);
      // Split at the first equals sign only, so a value may hold more of them.
      if (const size_t eq = line.find('='); eq != std::string::npos) run.env[line.substr(0, eq)] = line.substr(eq + 1);
      start = end + 1;
    }
    const fs::path pid = dir_ / "runs" / (name + ".pid");
    // The script writes the pid after the arguments, so a run that sleeps can be listed for a
    // moment without one.
    if (fs::exists(pid)) run.pid = std::stoi(testkit::read_file(pid));
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace ghtest
