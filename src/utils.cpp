/*
 * Cleans up paths and text with a hand-written UTF-8 scanner at its core. sequence_length checks
 * one sequence at a time, and trimming, validation and repair all advance by the length it
 * reports; trimming also decodes the sequence to test for white space. Ill-formed bytes never
 * count as white space, so they end trimming instead of being removed.
 */
#include "utils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace utils {

std::string normalize_git_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Result<std::string> canonical_workspace_path(std::string_view path) {
  const std::string input(path);
  // With a null second argument realpath allocates the result itself, so the pointer is owned here
  // and released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(input.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return to_utf8_lossy(resolved.get());
}

bool is_unicode_whitespace(char32_t c) {
  // Zero-width characters such as U+200B are not in the set; the range stops at U+200A.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i` (Unicode table 3-7), or 0 with `valid_prefix` set to the
// number of bytes that begin a sequence but do not complete it (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  // Bytes are read as unsigned, since a signed char would make every byte from 0x80 up negative
  // and break the comparisons below. `i` must be inside `s`.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  valid_prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // The narrowed second-byte ranges reject overlong forms (E0 80, F0 80), surrogates (ED A0) and
    // values above U+10FFFF (F4 90).
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    // Counts the bytes accepted so far: for E2 82 41 it is 2 when 41 fails, so the caller can skip
    // E2 82 and look at 41 afresh.
    valid_prefix = k + 1;
  }
  return length;
}

// Needs a length from 1 to 4 that sequence_length returned, as nothing is checked here. E3 80 80
// gives 3 << 12 = U+3000.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(text, begin, prefix);
    if (n == 0 || !is_unicode_whitespace(decode(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Start of the last code point: step back over at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(text, start, prefix);
    // The sequence must end exactly at `end`. In "a", space, 80 the step back lands on the space,
    // whose length 1 differs from the 2 bytes left, so trimming stops and the stray byte stays.
    if (n != end - start || !is_unicode_whitespace(decode(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::optional<std::string> trimmed_non_blank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // Copied into its own string, so the result does not depend on the caller's buffer.
  return std::string(trimmed);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) {
      out += kReplacement;
      // `prefix` is at least 1, so the loop moves on even at a byte that can start nothing.
      i += prefix;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

// The text is copied into the returned string before `buffer` goes out of scope.
std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace utils
