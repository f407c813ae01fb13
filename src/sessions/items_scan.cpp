#include "sessions/items_scan.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/json_read.h"

namespace items_scan {

namespace {

// Nesting deeper than this is left to the strict reader, which has its own limit.
constexpr int kMaxDepth = 100;

// Bytes that end a run of plain string characters: the quote, the backslash, control characters and the
// lead bytes of multi-byte sequences (checked one by one).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stop;
}();

// A scanner over one JSON text. Every method answers false for anything the strict reader would refuse
// or read differently than assumed here; the whole scan is then given up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }
  bool take(char c) {
    skip_ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  char peek() {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  const char* position() const { return p_; }

  // A string: `raw` is what lies between the quotes; `escaped` tells whether it holds an escape.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const char* start = p_;
    escaped = false;
    for (;;) {
      skip_plain_words();
      while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (!utf8_sequence()) return false;
    }
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // An integer literal of at most 18 digits (so it fits in 64 bits): its value. False for any other number.
  bool integer(std::int64_t& value, bool& is_integer) {
    skip_ws();
    const char* start = p_;
    if (!number(is_integer)) return false;
    if (!is_integer) return true;
    const auto [ptr, ec] = std::from_chars(start, p_, value);
    return ec == std::errc() && ptr == p_;
  }

  // Any value, checked and skipped.
  bool value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return string(raw, escaped);
      }
      case '{': {
        ++p_;
        if (take('}')) return true;
        do {
          std::string_view key;
          bool escaped = false;
          if (!string(key, escaped) || !take(':') || !value(depth + 1)) return false;
        } while (take(','));
        return take('}');
      }
      case '[': {
        ++p_;
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        bool is_integer = false;
        return number(is_integer);
      }
    }
  }

 private:
  // Skips whole 8-byte words of plain string characters (no quote, backslash, control byte or byte of a
  // multi-byte sequence), tested all at once: a save's text is mostly long runs of them. The byte loop after
  // it finds the exact stop; a word the test flags is left to it whole.
  void skip_plain_words() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, sizeof word);
      const std::uint64_t stops = has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
                                  ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
      if (stops != 0) return;
      p_ += 8;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  std::size_t digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<std::size_t>(p_ - start);
  }

  // A number by the JSON grammar, limited so that it reads without overflow: at most 18 digits before the
  // point and at most two exponent digits.
  bool number(bool& is_integer) {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      const std::size_t count = digits();
      if (count == 0 || count > 18) return false;
    }
    is_integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      is_integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const std::size_t count = digits();
      if (count == 0 || count > 2) return false;
      is_integer = false;
    }
    // A number runs into nothing but a delimiter.
    return p_ == end_ || std::strchr(",]} \t\r\n", *p_) != nullptr;
  }

  // One escape after the backslash; \u of a surrogate is left to the strict reader.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') return true;
    if (c != 'u' || end_ - p_ < 4) return false;
    unsigned code = 0;
    const auto [ptr, ec] = std::from_chars(p_, p_ + 4, code, 16);
    if (ec != std::errc() || ptr != p_ + 4) return false;
    p_ += 4;
    return code < 0xD800 || code > 0xDFFF;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or values past
  // U+10FFFF).
  bool utf8_sequence() {
    const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char lead = byte(0);
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ < length) return false;
    if (byte(1) < low || byte(1) > high) return false;
    for (int i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    p_ += length;
    return true;
  }

  const char* p_;
  const char* end_;
};

// A string member's text, unescaped.
bool string_text(Scanner& scanner, std::string& out) {
  std::string_view raw;
  bool escaped = false;
  if (!scanner.string(raw, escaped)) return false;
  out = escaped ? json_read::unescape_checked(raw) : std::string(raw);
  return true;
}

// Reads the object whose "{" is next: `member(key)` reads the value of each key (unescaped keys only) and
// answers false to give up. A key given twice is given up on by the callers that care.
template <class Member>
bool object(Scanner& scanner, Member member) {
  if (!scanner.take('{')) return false;
  if (scanner.take('}')) return true;
  do {
    std::string_view key;
    bool escaped = false;
    if (!scanner.string(key, escaped) || escaped || !scanner.take(':')) return false;
    if (!member(key)) return false;
  } while (scanner.take(','));
  return scanner.take('}');
}

// Whether the payload object whose "{" is next has a top-level "role" that is the string "user" (the
// later of two wins, as in the strict reader's maps).
bool payload_object(Scanner& scanner, bool& role_is_user) {
  role_is_user = false;
  return object(scanner, [&](std::string_view key) {
    if (key != "role") return scanner.value(1);
    if (scanner.peek() != '"') {
      role_is_user = false;
      return scanner.value(1);
    }
    std::string_view raw;
    bool escaped = false;
    if (!scanner.string(raw, escaped) || escaped) return false;
    role_is_user = raw == "user";
    return true;
  });
}

// The value span of a small member, read again by a scanner of its own.
struct Span {
  const char* start = nullptr;
  const char* end = nullptr;
  explicit operator bool() const { return start != nullptr; }
  Scanner scanner() const { return Scanner(std::string_view(start, static_cast<std::size_t>(end - start))); }
};

// The payload as scanned: the bytes of its value and, for a string, the text between the quotes.
struct Payload {
  bool is_string = false;
  std::string_view raw;
  bool escaped = false;
  bool role_is_user = false;
};

// The fields of one item, or false. camelCase keys win over snake_case ones, as in the strict reading. A string
// payload with escapes is unescaped into `unescaped`; any other payload text is left where it is.
bool item(Scanner& scanner, Item& out, std::deque<std::string>& unescaped) {
  enum Key { SortIndex, ItemId, Kind, PayloadKey, CreatedAt, kKeys };
  static constexpr std::string_view kNames[kKeys][2] = {{"sortIndex", "sort_index"},
                                                        {"itemId", "item_id"},
                                                        {"kind", ""},
                                                        {"payloadJson", "payload_json"},
                                                        {"createdAt", "created_at"}};
  Span found[kKeys][2];
  Payload payloads[2];
  bool read = object(scanner, [&](std::string_view key) {
    for (int index = 0; index < kKeys; ++index) {
      for (int form = 0; form < 2; ++form) {
        if (kNames[index][form].empty() || kNames[index][form] != key) continue;
        // A key given twice keeps its later value in the strict reading: left to it.
        if (found[index][form]) return false;
        Span& span = found[index][form];
        span.start = scanner.position();
        bool scanned = false;
        if (index == PayloadKey) {
          Payload& payload = payloads[form];
          const char first = scanner.peek();
          span.start = scanner.position();
          payload.is_string = first == '"';
          scanned = payload.is_string   ? scanner.string(payload.raw, payload.escaped)
                    : first == '{'      ? payload_object(scanner, payload.role_is_user)
                                        : scanner.value(1);
        } else {
          scanned = scanner.value(1);
        }
        span.end = scanner.position();
        return scanned;
      }
    }
    return scanner.value(1);
  });
  if (!read) return false;
  auto chosen = [&](Key key) { return found[key][0] ? found[key][0] : found[key][1]; };

  const Span sort_index = chosen(SortIndex);
  if (!sort_index) return false;
  Scanner at_sort = sort_index.scanner();
  bool is_integer = false;
  if (at_sort.peek() == '"' || !at_sort.integer(out.sort_index, is_integer) || !is_integer) return false;

  const Span item_id = chosen(ItemId);
  const Span kind = found[Kind][0];
  const Span payload_span = chosen(PayloadKey);
  if (!item_id || !kind || !payload_span) return false;
  Scanner at_id = item_id.scanner();
  if (at_id.peek() != '"' || !string_text(at_id, out.item_id)) return false;
  Scanner at_kind = kind.scanner();
  if (at_kind.peek() != '"' || !string_text(at_kind, out.kind)) return false;

  const Payload& payload = payloads[found[PayloadKey][0] ? 0 : 1];
  out.payload_is_string = payload.is_string;
  if (payload.is_string) {
    out.payload_text = payload.raw;
    if (payload.escaped) out.payload_text = unescaped.emplace_back(json_read::unescape_checked(payload.raw));
  } else {
    Scanner at_payload = payload_span.scanner();
    at_payload.skip_ws();
    const char* start = at_payload.position();
    out.payload_text = std::string_view(start, static_cast<std::size_t>(payload_span.end - start));
    out.role_is_user = payload.role_is_user;
  }

  if (const Span created_at = chosen(CreatedAt)) {
    Scanner at_time = created_at.scanner();
    const char c = at_time.peek();
    if (c == '"') {
      std::string text;
      if (!string_text(at_time, text)) return false;
      if (!text.empty()) out.created_at_text = std::move(text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::int64_t ms = 0;
      if (!at_time.integer(ms, is_integer)) return false;
      if (is_integer) out.created_at_ms = ms;
    }
    // Any other value counts as no time, as in the strict reading.
  }
  return true;
}

}  // namespace

std::optional<ReplaceArgs> scan_replace_args(std::string_view body) {
  Scanner scanner(body);
  ReplaceArgs args;
  bool has_session = false;
  bool has_items = false;
  // Every key, since one given twice is refused by the strict reading: left to it.
  std::vector<std::string_view> keys;
  bool read = object(scanner, [&](std::string_view key) {
    keys.push_back(key);
    bool* seen = key == "sessionId" ? &has_session : key == "itemsJson" ? &has_items : nullptr;
    if (seen == nullptr) return scanner.value(1);
    if (*seen || scanner.peek() != '"') return false;
    *seen = true;
    return string_text(scanner, key == "sessionId" ? args.session_id : args.items_json);
  });
  if (!read || !has_session || !has_items || !scanner.at_end()) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return std::nullopt;
    }
  }
  return args;
}

std::optional<ScannedItems> scan_items(std::string_view items_json) {
  Scanner scanner(items_json);
  ScannedItems scanned;
  if (!scanner.take('[')) return std::nullopt;
  if (!scanner.take(']')) {
    do {
      if (scanner.peek() != '{') return std::nullopt;
      if (!item(scanner, scanned.items.emplace_back(), scanned.unescaped)) return std::nullopt;
    } while (scanner.take(','));
    if (!scanner.take(']')) return std::nullopt;
  }
  if (!scanner.at_end()) return std::nullopt;
  return scanned;
}

}  // namespace items_scan
