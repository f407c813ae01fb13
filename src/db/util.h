// Text helpers of the database rows.
#pragma once
#include <string>
#include <string_view>

namespace db::util {

// The form under which repository rows are matched by remote: white space trimmed from both ends,
// lower-cased (full Unicode lower-casing), then one trailing ".git" removed, then one trailing "/"
// removed. URLs that differ only in those respects give the same text.
std::string normalize_remote_url(std::string_view url);

}  // namespace db::util
