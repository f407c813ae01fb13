// The one way the program runs the GitHub command-line client `gh`, and the texts its failures become.
// gh is found on PATH and run without a shell, standard input from /dev/null, in a session of its own,
// with prompts and the pager off and a time limit, so that a gh waiting on the network or on a
// terminal can never hold a command for ever. The user signs in to gh outside the program; no GitHub
// token passes through here.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace gh {

// Every gh run that may talk to GitHub ends after this long.
inline constexpr std::chrono::seconds kTimeLimit{120};
// `gh --version` reads nothing from the network.
inline constexpr std::chrono::seconds kProbeTimeLimit{10};

// The start-failure prefix of every gh run but the profile lookup's.
inline constexpr std::string_view kStartFailure = "Failed to run gh: ";

struct Call {
  std::vector<std::string> args;  // each passed to gh as one argument
  std::filesystem::path cwd;      // the repository root; empty: the program's own folder
  std::chrono::milliseconds time_limit = kTimeLimit;
};

// Runs gh to its end and answers the run, whatever its exit status. Fails with `start_failure`
// followed by the system's text when gh cannot be started, and with timeout_text when it ran out
// of time (it is then stopped with everything it started).
Result<process::Output> run(const Call& call, std::string_view start_failure = kStartFailure);

// "GitHub CLI (gh) did not finish within <n> seconds and was stopped."
std::string timeout_text(std::chrono::milliseconds time_limit);

// The text of an unsuccessful run: trimmed standard error, else trimmed standard output, else `fallback`.
std::string failure_text(const process::Output& run, std::string_view fallback = "GitHub CLI command failed.");

// Trimmed standard error, else "GitHub CLI command failed."; standard output is not consulted.
std::string stderr_failure_text(const process::Output& run);

// Standard output decoded as UTF-8 (ill-formed bytes replaced) and trimmed.
std::string trimmed_output(const process::Output& run);

}  // namespace gh
