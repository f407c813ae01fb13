// The speech-model catalogue and files: which models exist, where their files live in the application data
// directory ("models/whisper/ggml-<id>.bin", and ".partial" beside it while downloading), which model a command
// works with when it names none, and the status records every model command answers.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "dictation/context.h"

namespace dictation {

// The model everything falls back to.
inline constexpr std::string_view kFallbackModelId = "base";

// The environment variable that points the catalogue at another server (tests use a loopback stub).
inline constexpr const char* kCatalogueUrlVariable = "KORVANTH_DICTATION_CATALOGUE_URL";

// A catalogue served as JSON: a list of {"id", "url", "sha256"} (the file name follows from the id). Ids must be
// unique and non-empty, addresses https (or http to this machine), digests 64 hexadecimal characters (kept in lower case).
Result<Catalogue> parse_catalogue(std::string_view text);

// The catalogue the program uses: the built-in one, or the one served at the address in
// KORVANTH_DICTATION_CATALOGUE_URL, read once as the program starts (at most 10 s; without the variable nothing
// is asked). A served list that cannot be read leaves the built-in
// catalogue, with one line on standard error saying why.
Catalogue program_catalogue();

// The catalogue entry of `id` (matched exactly: byte for byte, case-sensitive), or none.
std::optional<DictationModelInfo> model_info(const Catalogue& catalogue, std::string_view id);

// "<application data directory>/models/whisper"; creates nothing.
std::filesystem::path model_dir(const api::AppHandle& app);

// The model file, or "Unknown dictation model: <id>".
Result<std::filesystem::path> model_path(const Context& context, std::string_view id);
// The partial file of a running download, or "Unknown dictation model: <id>".
Result<std::filesystem::path> model_temp_path(const Context& context, std::string_view id);

types::DictationModelStatus ready_status(std::string_view id, const std::filesystem::path& path);
types::DictationModelStatus missing_status(std::string_view id);

// The model to work with: the requested id as given (also an empty one), else the setting dictationModelId
// when it is not blank (untrimmed), else "base"; an id outside the catalogue becomes "base".
std::string resolve_model_id(const Context& context, const std::optional<std::string>& requested);

}  // namespace dictation
