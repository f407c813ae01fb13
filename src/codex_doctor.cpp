/*
 * Runs the Codex command with "--version" and turns the outcome into a version text, no value, or
 * an error worded for the user.
 */
#include "codex_doctor.h"

#include "backend/app_server.h"
#include "text.h"

namespace codex_doctor {

Result<std::optional<std::string>> check_codex_installation(const std::optional<std::string>& codex_bin) {
  process::Options options = backend::app_server::build_codex_command_with_bin(codex_bin);
  options.args = {"--version"};
  options.time_limit = std::chrono::seconds(5);
  auto result = process::run(options);
  if (!result) {
    // Matched by exact text, so other wording from process::run would pass through unchanged
    // below.
    if (result.error() == "No such file or directory") {
      return fail("Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");
    }
    return fail(result.error());
  }
  if (result->timed_out) {
    return fail("Timed out while checking Codex CLI. Make sure `codex --version` runs in Terminal.");
  }
  auto trimmed = [](const std::string& bytes) { return std::string(text::trim(text::to_utf8_lossy(bytes))); };
  if (result->exit_code == 0) {
    std::string version = trimmed(result->out);
    // A clean exit that prints nothing still succeeds, just without a version.
    if (version.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(version));
  }
  // Error output wins over standard output: "bad flag\n" on stderr is trimmed and gives "Codex CLI
  // failed to start: bad flag. Try running ...".
  std::string detail = trimmed(result->err);
  if (detail.empty()) detail = trimmed(result->out);
  if (detail.empty()) return fail("Codex CLI failed to start. Try running `codex --version` in Terminal.");
  return fail("Codex CLI failed to start: " + detail + ". Try running `codex --version` in Terminal.");
}

}  // namespace codex_doctor
