// Identifiers of database rows: a kind prefix, "_" and 16 random Base58 characters.
// Ids are compared as exact text and appear in paths and URLs, so the alphabet must not change.
#pragma once
#include <string>
#include <string_view>

namespace id {

enum class IdKind { Repo, Branch, Task };

inline constexpr std::string_view kAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The prefix of a kind: "repo", "br" or "task".
std::string_view prefix(IdKind kind);

// A new identifier such as "br_4QxZ7m1pKf9aTt2e".
std::string new_id(IdKind kind);

// A new random version-4 UUID in lower-case hyphenated form, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
// Workspace ids are these.
std::string new_uuid();

}  // namespace id
