/*
 * Runs the Codex executable and Node as short-lived child processes and turns each outcome (spawn
 * error, timeout, exit code, output) into a version or a text for the user. Both commands first
 * pick the executable setting from their argument or the stored settings. The yes/no answer then
 * needs only the version probe, while the report goes on to the app-server and Node probes once
 * the version probe has succeeded. Nothing is kept between calls, so each call starts its children
 * again.
 */
#include "agents/codex_doctor.h"

#include <cerrno>

#include "agents/codex_home.h"
#include "api/commands.h"
#include "api/state.h"
#include "core/text.h"
#include "core/utils.h"

namespace codex_doctor {

namespace {

// A child's output as trimmed text, ill-formed UTF-8 replaced.
std::string trimmed_text(std::string_view bytes) { return std::string(text::trim(text::to_utf8_lossy(bytes))); }

// Why a child failed: its trimmed standard error, else its trimmed standard output.
std::string failure_detail(const process::Output& output) {
  std::string detail = trimmed_text(output.err);
  return detail.empty() ? trimmed_text(output.out) : detail;
}

// Recognises a missing program by comparing texts, so it works only while the spawn error is
// exactly the system's text for ENOENT, with nothing added around it.
bool is_not_found(const std::string& spawn_error) { return spawn_error == utils::os_error_text(ENOENT); }

// Runs the agent executable with `path_value` (built by `build_codex_path_env(codex_bin)`) as PATH.
Result<process::Output> run_codex(const std::optional<std::string>& codex_bin, const std::string& path_value,
                                  std::vector<std::string> args) {
  // `path_value` must come from the same `codex_bin`, since the folder of the executable is part
  // of it.
  process::Options options = codex_home::build_codex_command_with_bin(codex_bin, path_value);
  options.args = std::move(args);
  options.time_limit = kProbeTimeLimit;
  return process::run(options);
}

// A version comes only with `ok`, and `details` only without it. All three stay empty when Node
// exits with 0 but prints nothing.
struct NodeProbe {
  bool ok = false;
  std::optional<std::string> version, details;
};

NodeProbe probe_node(const std::string& path_value) {
  process::Options options{.program = "node", .args = {"--version"}, .env_add = {{"PATH", path_value}}};
  options.time_limit = kProbeTimeLimit;
  auto result = process::run(options);
  if (!result) {
    return {false, std::nullopt, is_not_found(result.error()) ? "Node not found on PATH." : result.error()};
  }
  // A timeout arrives as a result, not as a spawn error, so it is tested before the exit code is
  // given any meaning.
  if (result->timed_out) return {false, std::nullopt, "Timed out while checking Node."};
  if (result->exit_code == 0) {
    std::string version = trimmed_text(result->out);
    if (version.empty()) return {};
    return {true, std::move(version), std::nullopt};
  }
  std::string detail = failure_detail(*result);
  if (detail.empty()) detail = "Node failed to start.";
  return {false, std::nullopt, std::move(detail)};
}

// Keeps an absent value in the report as an explicit null instead of dropping its key.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// `check_codex_installation` with the PATH already built.
Result<std::optional<std::string>> check_version(const std::optional<std::string>& codex_bin,
                                                 const std::string& path_value) {
  auto result = run_codex(codex_bin, path_value, {"--version"});
  if (!result) {
    if (is_not_found(result.error())) {
      return fail("Codex CLI not found. Install Codex and ensure `codex` is on your PATH.");
    }
    return fail(result.error());
  }
  if (result->timed_out) {
    return fail("Timed out while checking Codex CLI. Make sure `codex --version` runs in Terminal.");
  }
  if (result->exit_code == 0) {
    std::string version = trimmed_text(result->out);
    // A silent exit with 0 is a success without a version: `installed_with` answers true for it,
    // while the report's "ok" becomes false.
    if (version.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(version));
  }
  const std::string detail = failure_detail(*result);
  // Without a detail the sentence is worded separately. With standard error "bad config" the user
  // reads "Codex CLI failed to start: bad config. Try running ...".
  if (detail.empty()) return fail("Codex CLI failed to start. Try running `codex --version` in Terminal.");
  return fail("Codex CLI failed to start: " + detail + ". Try running `codex --version` in Terminal.");
}

}  // namespace

Result<std::optional<std::string>> check_codex_installation(const std::optional<std::string>& codex_bin) {
  return check_version(codex_bin, codex_home::build_codex_path_env(codex_bin));
}

std::optional<std::string> choose_codex_bin(const std::optional<std::string>& argument,
                                            const std::optional<std::string>& stored) {
  if (argument && !text::is_blank(*argument)) return argument;
  return stored;
}

bool installed_with(const std::optional<std::string>& codex_bin) {
  // Tests the outer Result, not the optional version inside it.
  return check_codex_installation(codex_bin).has_value();
}

Result<nlohmann::json> doctor_report(const std::optional<std::string>& codex_bin) {
  // Built once: the probes below and the report all use the same PATH.
  const std::string path_value = codex_home::build_codex_path_env(codex_bin);
  auto version = check_version(codex_bin, path_value);
  // A failed version probe ends the report here, so the user gets that one error text and the two
  // other probes don't run.
  if (!version) return fail(version.error());

  auto app_server = run_codex(codex_bin, path_value, {"app-server", "--help"});
  // A spawn error and an unsuccessful run both count as false; their own error text is not passed
  // on.
  const bool app_server_ok = app_server && app_server->success();
  const NodeProbe node = probe_node(path_value);

  nlohmann::json report;
  // Node has no part in "ok": a missing Node shows only in the three node fields.
  report["ok"] = version->has_value() && app_server_ok;
  report["codexBin"] = optional_json(codex_bin);
  report["version"] = optional_json(*version);
  report["appServerOk"] = app_server_ok;
  report["details"] = app_server_ok ? nlohmann::json(nullptr) : nlohmann::json("Failed to run `codex app-server --help`.");
  report["path"] = path_value;
  report["nodeOk"] = node.ok;
  report["nodeVersion"] = optional_json(node.version);
  report["nodeDetails"] = optional_json(node.details);
  return report;
}

bool is_codex_cli_installed(AppState& state, const std::optional<std::string>& codex_bin) {
  return installed_with(choose_codex_bin(codex_bin, state.settings_copy().codex_bin));
}

Result<nlohmann::json> codex_doctor(AppState& state, const std::optional<std::string>& codex_bin) {
  return doctor_report(choose_codex_bin(codex_bin, state.settings_copy().codex_bin));
}

void register_commands(commands::Registry& registry) {
  registry.add("is_codex_cli_installed",
               commands::body(is_codex_cli_installed, commands::optional<std::string>("codexBin")));
  registry.add("codex_doctor", commands::body(codex_doctor, commands::optional<std::string>("codexBin")));
}

}  // namespace codex_doctor
