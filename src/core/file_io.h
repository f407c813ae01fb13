// Whole-file reads of the stores and of the agent-home files this program edits (rules, prompts).
#pragma once
#include <filesystem>
#include <string>

#include "core/result.h"

namespace file_io {

// The file's bytes; the system's error text when it cannot be read.
Result<std::string> read_bytes(const std::filesystem::path& path);

// The bytes of the open file `fd` from its current offset to its end; the system's error text on failure.
// `fd` stays open.
Result<std::string> read_fd(int fd);

// The file as UTF-8 text; empty when the file does not exist; an error text when it cannot be
// read or is not valid UTF-8.
Result<std::string> read_text_if_exists(const std::filesystem::path& path);

}  // namespace file_io
