// The one text every store (the JSON files, the database) answers when a write finds no room left on the disk.
#pragma once
#include <string_view>

namespace disk_full {

inline constexpr std::string_view kText = "The disk is full: free some space, then try again.";

}  // namespace disk_full
