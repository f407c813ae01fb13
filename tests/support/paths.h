// Where the tests find the repository's files and the programs the build made.
#pragma once
#include <filesystem>

namespace testkit {

// The repository's top folder.
std::filesystem::path source_dir();
// The build folder (programs such as korvanth and korvanth-daemon are at its top).
std::filesystem::path binary_dir();

}  // namespace testkit
