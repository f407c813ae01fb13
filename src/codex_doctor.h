// TEMPORARY: the "--version" probe, until the probes module lands; then replaced by it.
#pragma once
#include <optional>
#include <string>

#include "result.h"

namespace codex_doctor {

Result<std::optional<std::string>> check_codex_installation(const std::optional<std::string>& codex_bin);

}  // namespace codex_doctor
