// Whether the Codex command-line agent can run here, and why not: the "--version" probe, the yes/no
// answer of first-run onboarding and the doctor's report (app-server subcommand, Node runtime).
// Every child runs with standard input from /dev/null, captured output and a 5 s limit, after
// which it is killed and reaped.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

struct AppState;

namespace codex_doctor {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// Runs `<codex_bin or codex> --version`: the trimmed version text (none when it printed nothing),
// or the error text the user sees.
Result<std::optional<std::string>> check_codex_installation(const std::optional<std::string>& codex_bin);

// The executable setting a probe uses: the argument as given when it is not blank, else the
// stored setting (which may be none).
std::optional<std::string> choose_codex_bin(const std::optional<std::string>& argument,
                                            const std::optional<std::string>& stored);

// Whether the probe succeeds for the chosen setting; never fails.
bool installed_with(const std::optional<std::string>& codex_bin);

// The doctor's report for the chosen setting (keys sorted), or the probe's error text.
Result<nlohmann::json> doctor_report(const std::optional<std::string>& codex_bin);

// Commands `is_codex_cli_installed` and `codex_doctor`: the argument `codexBin` when it is not
// blank, else the stored setting.
bool is_codex_cli_installed(AppState& state, const std::optional<std::string>& codex_bin);
Result<nlohmann::json> codex_doctor(AppState& state, const std::optional<std::string>& codex_bin);

}  // namespace codex_doctor

namespace commands {
class Registry;
}

namespace codex_doctor {

// Gives `is_codex_cli_installed` and `codex_doctor` their bodies.
void register_commands(commands::Registry& registry);

}  // namespace codex_doctor
