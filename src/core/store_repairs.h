// Start-up reads of the three JSON stores that tell the user what they repaired. As storage::load_settings,
// load_keys and load_workspaces (which call these without `told`), and: a file of sound JSON with values of the
// wrong type is renamed aside the same way and written back without them (a member of an object, an entry of the
// workspace list), so that the rest is kept. Each repair says so in one line on standard error and in one sentence
// added to `told`, naming the copy, for the page to show once.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/storage.h"
#include "core/types.h"

namespace storage {

// What start-up had to repair in the stores, one sentence each for the user.
using Repairs = std::vector<std::string>;

types::AppSettings load_settings(const std::filesystem::path& path, Repairs* told);
types::AppKeys load_keys(const std::filesystem::path& path, Repairs* told);
WorkspaceMap load_workspaces(const std::filesystem::path& path, Repairs* told);

}  // namespace storage
