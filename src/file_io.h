// Whole-file reads and atomic whole-file writes for the agent-home files this program edits
// (rules, prompts): a failed write never leaves a half-written file behind.
#pragma once
#include <filesystem>
#include <string>

#include "result.h"

namespace file_io {

// The file's bytes; an error text when it cannot be read.
Result<std::string> read_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; empty when the file does not exist; an error text when it cannot be
// read or is not valid UTF-8.
Result<std::string> read_text_if_exists(const std::filesystem::path& path);

// Replaces the file's content: a temporary file in the same folder, flushed to disk, renamed over
// the old one (the target of a symbolic link is replaced, the link stays). The old file's
// permission bits are kept. Answers the system's error text on failure.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace file_io
