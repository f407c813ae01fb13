#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace text {

// Eight bytes are tested at a time, since terminal output and most text is mostly ASCII.
std::size_t ascii_run_end(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = from;
  for (std::uint64_t word; i + 8 <= bytes.size(); i += 8) {
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool ok;
};

// Decodes one code point at the start of `s` (not empty), following the Unicode table of
// well-formed byte sequences.
Decoded decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {0, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Length in bytes of the white-space code point that ends `s`, or 0.
std::size_t trailing_white_space(std::string_view s) {
  // A code point is at most four bytes; find where the last one starts.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;
    const Decoded d = decode(s.substr(s.size() - len));
    return d.ok && d.length == len && is_white_space(d.code_point) ? len : 0;
  }
  return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Decoded d = decode(bytes);
  return d.ok ? d.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = ascii_run_end(bytes, 0);
  while (i < bytes.size()) {
    const Decoded d = decode(bytes.substr(i));
    if (!d.ok) return false;
    i = ascii_run_end(bytes, i + d.length);
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char byte : s) count += (byte & 0xC0) != 0x80;  // every byte but a continuation byte
  return count;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.ok || !is_white_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    const std::size_t len = trailing_white_space(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!d.ok || !is_white_space(d.code_point)) out.append(s.substr(0, d.length));
    s.remove_prefix(d.length);
  }
  return out;
}

std::size_t find_white_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const Decoded d = decode(s.substr(at));
    if (d.ok && is_white_space(d.code_point)) return at;
    at += d.length;
  }
  return std::string_view::npos;
}

bool contains_white_space(std::string_view s) { return find_white_space(s) != std::string_view::npos; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A run of ASCII is copied whole: terminal output and most text is mostly ASCII.
    const std::size_t ascii = ascii_run_end(bytes, i);
    if (ascii > i) {
      out.append(bytes.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    const Decoded d = decode(bytes.substr(i));
    if (d.ok) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace text
