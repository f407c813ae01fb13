/*
 * Wraps one process run of gh and turns its output into text. A start failure or a timeout becomes
 * an error here; a run that ended with a bad exit status comes back as a success, and the caller
 * picks one of the text helpers to describe it.
 */
#include "sync/gh.h"

#include <fmt/format.h>

#include "core/text.h"

namespace gh {

Result<process::Output> run(const Call& call, std::string_view start_failure) {
  process::Options options;
  options.program = "gh";
  options.args = call.args;
  options.cwd = call.cwd;
  // No prompt and no pager, whatever the user's gh configuration says.
  options.env_add = {{"GH_PROMPT_DISABLED", "1"}, {"GH_PAGER", "cat"}};
  // Both would make gh write terminal output (colours, a pager) into the pipes we parse.
  options.env_remove = {"GH_FORCE_TTY", "CLICOLOR_FORCE"};
  options.time_limit = call.time_limit;
  auto run = process::run(options);
  if (!run) return fail(std::string(start_failure) + run.error());
  if (run->timed_out) return fail(timeout_text(call.time_limit));
  return run;
}

std::string timeout_text(std::chrono::milliseconds time_limit) {
  // The limit is in milliseconds and shown in seconds without trailing zeros: 120000 gives "120",
  // 1500 gives "1.5".
  return fmt::format("GitHub CLI (gh) did not finish within {:g} seconds and was stopped.",
                     static_cast<double>(time_limit.count()) / 1000.0);
}

std::string failure_text(const process::Output& run, std::string_view fallback) {
  for (const auto* stream : {&run.err, &run.out}) {
    std::string detail(text::trim(text::to_utf8_lossy(*stream)));
    // A stream holding only white space counts as empty, so the next one gets its turn.
    if (!detail.empty()) return detail;
  }
  return std::string(fallback);
}

std::string stderr_failure_text(const process::Output& run) {
  std::string detail(text::trim(text::to_utf8_lossy(run.err)));
  return detail.empty() ? "GitHub CLI command failed." : detail;
}

std::string trimmed_output(const process::Output& run) {
  return std::string(text::trim(text::to_utf8_lossy(run.out)));
}

}  // namespace gh
