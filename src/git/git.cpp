/*
 * Starts git as a child process under several sets of rules, and picks the remote and branch that
 * a push goes to. The plain runners are layered: one starts the process, the next turns a failed
 * exit into an error text, and the text and checked variants build on that. Reading runs carry
 * settings that switch off hooks and filter drivers, while network runs add progress output and a
 * stall limit. Two process-wide stop sources, one for network runs, hand out the tokens that end
 * running git processes at shutdown. The push opens the repository through libgit2 to choose its
 * arguments, closes it, then goes through the network runner.
 */
#include "git/git.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/git_libgit2.h"
#include "core/text.h"
#include "git/program_runs.h"

namespace git {

namespace {

// Requested once when the program stops: every git run (and whatever its hooks started) ends with it.
std::stop_source& program_runs() {
  // Built on first use, which the language makes safe from several threads. A stop request cannot
  // be taken back, so a token taken afterwards already reads as stopped.
  static std::stop_source source;
  return source;
}

}  // namespace

std::stop_token program_stop_token() { return program_runs().get_token(); }

void end_all_runs() {
  // Network runs hang on a stop source of their own, so both sources must be asked; the second
  // request alone would leave a running fetch or push going.
  end_network_runs();
  program_runs().request_stop();
}

Result<process::Output> run_git(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                std::optional<std::string> input) {
  process::Options options;
  options.program = "git";
  options.args = args;
  options.cwd = repo_path;
  options.stop = program_stop_token();
  return process::run(options, std::move(input));
}

namespace {

// The names of the filter drivers the configuration defines ("filter.<name>.<key>"; a name may hold dots), as
// git itself reads the configuration, includes and all.
Result<std::vector<std::string>> filter_driver_names(const std::filesystem::path& repo_path) {
  // With --null each key ends in a NUL byte, so a driver name holding unusual characters still
  // comes out whole.
  auto listed = run_git(repo_path, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."});
  if (!listed) return fail(listed.error());
  // 1: no such key.
  if (!listed->success() && listed->exit_code != 1) return fail(git_failure_detail(listed->out, listed->err));
  std::vector<std::string> names;
  std::string_view rest(listed->out);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view key = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t last_dot = key.rfind('.');
    // "filter." takes positions 0 to 6, so a name needs its closing dot beyond position 7.
    // "filter.lfs.clean" has its last dot at 10 and gives the 3 characters "lfs"; "filter.clean"
    // has it at 6, names no driver and is skipped.
    if (!key.starts_with("filter.") || last_dot <= 7) continue;
    std::string name(key.substr(7, last_dot - 7));
    // A driver is listed once for each key it defines, so clean, smudge and required of one driver
    // would otherwise give its name three times.
    if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

namespace {

// Runs git with `settings` as its command-line configuration (through the environment rather than "-c key=value": a
// driver's name may hold "=", which "-c" would split on).
Result<process::Output> run_git_with_settings(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                              const std::vector<std::pair<std::string, std::string>>& settings,
                                              std::optional<std::string> input = std::nullopt) {
  process::Options options;
  options.program = "git";
  options.args = args;
  options.cwd = repo_path;
  // Git reads the pairs numbered from 0 up to this count, so the count and the numbering below
  // must agree. With the two hook settings and one driver there are 2 + 4 = 6 pairs, numbered 0 to
  // 5.
  options.env_add.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    options.env_add.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
    options.env_add.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
  }
  return process::run(options, std::move(input));
}

// The fsmonitor hook off and hooks pointed at nothing.
std::vector<std::pair<std::string, std::string>> no_hooks() {
  // core.fsmonitor can name a program to run, so it is set to false. /dev/null is no directory, so
  // no hook file can be found under it.
  return {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}};
}

}  // namespace

Result<process::Output> run_git_reading(const std::filesystem::path& repo_path, const std::vector<std::string>& args,
                                        std::optional<std::string> input) {
  auto drivers = filter_driver_names(repo_path);
  // Without the list of drivers their commands could not be switched off, so the requested command
  // is not run at all.
  if (!drivers) return fail(drivers.error());
  std::vector<std::pair<std::string, std::string>> settings = no_hooks();
  for (const auto& name : *drivers) {
    for (std::string_view key : {"clean", "smudge", "process"}) settings.emplace_back(fmt::format("filter.{}.{}", name, key), "");
    // Git treats a required filter that does not run as an error, so the flag is turned off
    // together with the commands.
    settings.emplace_back(fmt::format("filter.{}.required", name), "false");
  }
  return run_git_with_settings(repo_path, args, settings, std::move(input));
}

Result<process::Output> run_git_listing(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  return run_git_with_settings(repo_path, args, no_hooks());
}

std::string git_failure_detail(const std::string& out, const std::string& err) {
  // Standard error comes first because git explains failures there. A stream holding only
  // whitespace counts as empty and the next one is tried.
  for (const auto* stream : {&err, &out}) {
    std::string detail(text::trim(text::to_utf8_lossy(*stream)));
    if (!detail.empty()) return detail;
  }
  return "Git command failed.";
}

Result<std::string> run_git_bytes(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto run = run_git(repo_path, args);
  if (!run) return fail("Failed to run git: " + run.error());
  if (!run->success()) return fail(git_failure_detail(run->out, run->err));
  // The output is a member of the result, which a plain return would copy; the move avoids that
  // for large outputs.
  return std::move(run->out);
}

Result<std::string> run_git_text(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto bytes = run_git_bytes(repo_path, args);
  if (!bytes) return bytes;
  return std::string(text::trim(text::to_utf8_lossy(*bytes)));
}

Result<void> run_git_checked(const std::filesystem::path& repo_path, const std::vector<std::string>& args) {
  auto output = run_git_bytes(repo_path, args);
  if (!output) return fail(output.error());
  return {};
}

std::vector<std::string> pinned_diff_args(const std::vector<std::string>& args, bool big_files_as_binary) {
  // "-c" belongs to git itself and must stand before the subcommand. {"diff", "HEAD"} becomes the
  // "-c" settings, "diff", the pinned options, then "HEAD".
  std::vector<std::string> out = {"-c", "core.quotePath=true"};
  if (big_files_as_binary) out.insert(out.end(), {"-c", fmt::format("core.bigFileThreshold={}", kBigFileBytes)});
  auto rest = args.begin();
  if (rest != args.end()) out.push_back(*rest++);
  out.insert(out.end(), {"--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/"});
  // The caller's remaining arguments stay last, so a "--" and the paths after it are not followed
  // by options that git would read as paths.
  out.insert(out.end(), rest, args.end());
  return out;
}

namespace {

std::stop_source& network_runs() {
  // The process's: ended once, when the program stops, whatever state started each run.
  static std::stop_source source;
  return source;
}

// "Title: 12% (1/8)", "Title:  3, done." and the like: a title of letters and spaces that starts with a
// capital, then ":", spaces and a digit.
bool is_progress_report(std::string_view line) {
  // In "remote: Counting objects: 50% (1/2)" the first ": " belongs to the prefix. Once its 8
  // characters are gone, the colon is found at 16 and the value "5" at 18, so the line is a
  // report.
  if (line.starts_with("remote: ")) line.remove_prefix(8);
  line = text::trim(line);
  if (line.starts_with("Total ") || line.starts_with("Delta compression using up to ")) return true;
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0 || line.size() <= colon + 2) return false;
  // Keeps messages such as "error: 403" or "fatal: ...", which begin in lower case, out of the
  // match.
  if (line[0] < 'A' || line[0] > 'Z') return false;
  for (char c : line.substr(0, colon)) {
    if (c != ' ' && (c < 'A' || c > 'Z') && (c < 'a' || c > 'z')) return false;
  }
  const size_t value = line.find_first_not_of(' ', colon + 1);
  return value != std::string_view::npos && line[value] >= '0' && line[value] <= '9';
}

}  // namespace

std::string without_progress_lines(std::string_view err) {
  std::string out;
  while (!err.empty()) {
    // Git redraws a progress line with a carriage return, so one newline-ended line can hold many
    // reports. "Receiving objects: 50% (1/2)\rfatal: early EOF\n" leaves "fatal: early EOF\n". The
    // empty piece inside "\r\n" is dropped as blank.
    const size_t end = err.find_first_of("\r\n");
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    if (text::trim(line).empty() || is_progress_report(line)) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

Result<std::string> run_git_network(const std::filesystem::path& repo_path, std::vector<std::string> args,
                                    std::chrono::milliseconds stall_limit) {
  // Copied before the arguments are changed and moved away, since the messages below still name
  // it.
  const std::string subcommand = args.empty() ? std::string() : args.front();
  // Without a terminal git reports nothing while it transfers; its progress is what tells a slow remote
  // from a stalled one.
  if (subcommand == "pull" || subcommand == "push" || subcommand == "fetch" || subcommand == "clone") {
    args.insert(args.begin() + 1, "--progress");
  }
  process::Options options;
  options.program = "git";
  options.args = std::move(args);
  options.cwd = repo_path;
  options.stall_limit = stall_limit;
  options.stop = network_runs().get_token();
  auto run = process::run(options);
  if (!run) return fail("Failed to run git: " + run.error());
  // A run that was ended for stalling or quitting is told apart before its exit status is looked
  // at, so the user reads the real cause rather than a general git failure. A limit of 1500 ms is
  // shown as 1.5 seconds.
  if (run->stalled) {
    return fail(fmt::format("git {} made no progress for {:g} seconds and was stopped.", subcommand,
                            std::chrono::duration<double>(stall_limit).count()));
  }
  if (run->stopped) return fail(fmt::format("git {} was stopped because the program is quitting.", subcommand));
  // When standard error held nothing but progress, the filtered text is empty and the detail comes
  // from standard output or the fixed message.
  if (!run->success()) return fail(git_failure_detail(run->out, without_progress_lines(run->err)));
  return std::move(run->out);
}

void end_network_runs() { network_runs().request_stop(); }

std::optional<UpstreamPair> parse_upstream_ref(std::string_view name) {
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (name.starts_with(kRemotes)) name.remove_prefix(kRemotes.size());
  const size_t slash = name.find('/');
  // "origin/" has its slash at 6 and size 7, so the branch would be empty; "/x" has it at 0, so
  // the remote would be. Neither gives a pair.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  return UpstreamPair{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

namespace {

Result<std::optional<UpstreamPair>> upstream_of_head(git_repository* repo) {
  auto upstream = libgit2::head_upstream(repo);
  if (!upstream) return fail(upstream.error());
  if (!*upstream) return std::nullopt;
  // Borrowed from the result above, as is the name read from it; both stay valid until the return,
  // where parsing copies the parts into strings.
  git_reference* ref = upstream->value().get();
  const char* full = git_reference_name(ref);
  if (full == nullptr || !text::is_valid_utf8(full)) full = git_reference_shorthand(ref);
  if (full == nullptr) return std::nullopt;
  return parse_upstream_ref(full);
}

// default_remote_name on an open repository.
Result<std::string> default_remote_of(git_repository* repo) {
  auto chosen = chosen_remote_name(repo);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return fail("No git remote configured.");
  return std::move(**chosen);
}

// The arguments of the push: "push", remote, "HEAD:<branch>" to the upstream of HEAD's branch, else
// "push", "--set-upstream", remote, "HEAD" to the chosen remote.
Result<std::vector<std::string>> push_args(git_repository* repo) {
  auto upstream = upstream_of_head(repo);
  // A failed lookup is kept apart from having no upstream: taking it for none would push with
  // --set-upstream and change the branch's configuration.
  if (!upstream) return fail(upstream.error());
  if (*upstream) {
    auto& [remote, branch] = **upstream;
    // The pair (origin, feature/x) gives "push origin HEAD:feature/x", so the push reaches the
    // upstream even when the local branch has another name.
    return std::vector<std::string>{"push", std::move(remote), "HEAD:" + branch};
  }
  auto remote = default_remote_of(repo);
  if (!remote) return fail(remote.error());
  return std::vector<std::string>{"push", "--set-upstream", std::move(*remote), "HEAD"};
}

}  // namespace

Result<std::optional<UpstreamPair>> upstream_remote_and_branch(const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return upstream_of_head(repo->get());
}

std::optional<std::string> choose_remote_name(const std::vector<std::string>& names) {
  // A pass of its own, so that "origin" wins wherever it stands: {"backup", "origin"} gives
  // "origin", while {"backup", "fork"} falls to the second pass and gives "backup".
  for (const auto& name : names) {
    if (name == "origin") return name;
  }
  for (const auto& name : names) {
    if (!text::is_valid_utf8(name)) continue;
    // An empty name ends the search instead of being passed over, so {"", "fork"} gives none.
    if (name.empty()) break;
    return name;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> chosen_remote_name(git_repository* repo) {
  auto names = libgit2::remote_names(repo);
  // The outer result carries a failure to read the names; the optional inside it says whether
  // there was one to choose.
  if (!names) return fail(names.error());
  return choose_remote_name(*names);
}

Result<std::string> default_remote_name(const std::filesystem::path& repo_path) {
  auto repo = libgit2::open_repository(repo_path);
  if (!repo) return fail(repo.error());
  return default_remote_of(repo->get());
}

Result<void> push_with_upstream(const std::filesystem::path& repo_path) {
  // One handle answers the upstream and, without one, the remote; it is freed before git pushes.
  auto args = [&]() -> Result<std::vector<std::string>> {
    auto repo = libgit2::open_repository(repo_path);
    if (!repo) return fail(repo.error());
    return push_args(repo->get());
  }();
  if (!args) return fail(args.error());
  auto pushed = run_git_network(repo_path, std::move(*args));
  if (!pushed) return fail(pushed.error());
  return {};
}

}  // namespace git
