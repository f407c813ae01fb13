/*
 * Builds token, activity and model statistics from JSONL session logs under the agent's home
 * folder. For each day of a DayRange the matching day folder is listed, and each log is cut into
 * lines by for_each_line, parsed by LineReader and interpreted by a FileCounter that lives for
 * that one log. All counters of a scan go into one shared UsageCounters, from which build_snapshot
 * derives totals, averages and rankings. Lines must be read in file order, because token totals
 * are cumulative and the current model and last activity carry over from line to line. Sums
 * saturate instead of overflowing, and a line that does not parse is skipped without ending the
 * scan.
 */
#include "agents/local_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "agents/codex_home.h"
#include "api/commands.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/utils.h"

namespace local_usage {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Limit for one log line without its line ending. for_each_line sizes its buffer against it, so
// raising this value may require a larger buffer there too.
constexpr std::size_t kMaxLineBytes = 512'000;
// Longest pause between two activity lines that still counts as working time, two minutes. A
// longer gap is taken as idle and adds nothing, not even its first two minutes.
constexpr std::int64_t kMaxActivityGapMs = 120'000;
// Deeper nesting is not read as JSON (the stack must stay bounded on any input).
constexpr int kMaxDepth = 127;

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // A sum can only overflow when both operands have the same sign, so the sign of `b` alone tells
  // which end of the range was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

std::int64_t subtract_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  // Here the operands have opposite signs on overflow: subtracting a negative `b` runs past the
  // top, subtracting a positive one past the bottom. Timestamps from a log can be any 64-bit
  // number, so this case can be reached by input.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

// ---------------------------------------------------------------------------------------------
// A validating JSON reader for one log line that keeps only the members the statistics use.
// It accepts exactly what a strict JSON parser accepts (RFC 8259, UTF-8, no lone surrogates, no
// number that overflows a double), but copies nothing: captured values are views into the line.

enum class Kind : std::uint8_t { Absent, Null, Bool, Number, String, Object, Array };

// One captured value. `raw` points into the line being read, which lies in the reused buffer of
// for_each_line, so a field must not outlive the handling of its line; what has to last is copied
// into a std::string. Objects, arrays, booleans and null leave `raw` empty and record only their
// kind.
struct Field {
  Kind kind = Kind::Absent;
  std::string_view raw;  // a string's bytes between the quotes (escapes undecoded), or a number's text
  bool escaped = false;
};

// A locale-independent strtod for numbers with a fraction or an exponent.
double parse_double(std::string_view raw) {
  // Created at the first call and kept for the life of the process. With the process locale
  // instead, a decimal comma setting would make "1.5" stop at the point and read as 1.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating NUL, which a view into the middle of a line does not have.
  const std::string copy(raw);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `s` (at least four bytes), or -1.
int hex4(const char* s) {
  int value = 0;
  // Stops at the first character that is not a hex digit. Four digits give at most 0xFFFF, so -1
  // can't be mistaken for a value; "00e9" gives 0xE9, which is 233.
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The text of a captured string member, or none when the member is not a string.
std::optional<std::string> text_of(const Field& field) {
  // Null, numbers and absent members all end here, so callers can go on to a fallback. Decoding is
  // done only where a backslash was seen; otherwise the bytes between the quotes already are the
  // text.
  if (field.kind != Kind::String) return std::nullopt;
  return field.escaped ? json_read::unescape_checked(field.raw) : std::string(field.raw);
}

bool text_equals(const Field& field, std::string_view expected) {
  if (field.kind != Kind::String) return false;
  return field.escaped ? json_read::unescape_checked(field.raw) == expected : field.raw == expected;
}

// A JSON number as a signed 64-bit count: integers as they are, fractions truncated toward zero,
// values beyond the range saturated.
std::int64_t number_to_i64(std::string_view raw) {
  // Expects text accepted by LineReader::number, so it is not empty and from_chars can fail only
  // because the value is out of range. Integers avoid the route through double, which would lose
  // exactness above 2^53.
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    if (raw.front() == '-') {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
      return error == std::errc() && end == raw.data() + raw.size() ? value : kMin;
    }
    // Read as unsigned first: values from 2^63 up to 2^64-1 parse and are then capped, while still
    // larger ones make from_chars fail and are capped the same way.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (error != std::errc() || end != raw.data() + raw.size()) return kMax;
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  const double value = parse_double(raw);
  if (std::isnan(value)) return 0;
  // The bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined. The limit is 2^63 itself, since kMax has no exact double; hence >= and not >.
  // Within the range, 1.9 becomes 1 and -1.9 becomes -1.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

// The usage numbers of one usage object, in the order of kUsageKeys.
enum UsageKey { kInputSnake, kInputCamel, kCachedSnake, kCacheReadSnake, kCachedCamel, kCacheReadCamel,
                kOutputSnake, kOutputCamel, kUsageKeyCount };
// Indexed by UsageKey, so both lists must keep the same order. member_target matches a key against
// this table and stores the value under the same index.
constexpr std::string_view kUsageKeys[kUsageKeyCount] = {
    "input_tokens",       "inputTokens",          "cached_input_tokens", "cache_read_input_tokens",
    "cachedInputTokens",  "cacheReadInputTokens", "output_tokens",       "outputTokens"};

// `self` tells whether the member was an object at all; `keys` holds one slot per accepted
// spelling. Which spelling wins is decided later by read_i64, not by the order in the log.
struct UsageObject {
  Field self;
  Field keys[kUsageKeyCount];
};

enum InfoUsage { kTotalSnake, kTotalCamel, kLastSnake, kLastCamel, kInfoUsageCount };
// Parallel to InfoUsage in the same way: position i names the member that lands in
// InfoObject::usage[i].
constexpr std::string_view kInfoUsageKeys[kInfoUsageCount] = {"total_token_usage", "totalTokenUsage",
                                                              "last_token_usage", "lastTokenUsage"};

struct InfoObject {
  Field self;
  Field model, model_name;
  UsageObject usage[kInfoUsageCount];
};

struct PayloadObject {
  Field self;
  Field cwd, model, type, role;
  InfoObject info;
};

// The part of a log line that the counters look at. A default-constructed tree has every kind
// Absent, so a missing member, or one inside a missing object, can be examined without checks for
// null.
struct LogLine {
  Field self;
  Field type, timestamp, model;
  PayloadObject payload;
};

// Which members of an object are kept.
enum class Shape : std::uint8_t { None, Line, Payload, Info, Usage };

// Where one member's value goes: a scalar field, or a nested object of a known shape.
struct Target {
  Shape shape = Shape::None;
  void* object = nullptr;
  Field* field = nullptr;
};

// Recursive descent over the line with a single cursor `p_`. Each read method starts with the
// cursor on the first character of its construct and leaves it just after the last one. Once any
// of them returns false the reading is over, and `out` may be partly filled and must be ignored.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // Reads the whole line as one JSON value into `out`; false when it is not one.
  bool read(LogLine& out) {
    // Members outside the known shapes are still validated in full, so a syntax error anywhere
    // rejects the line. Only white space may follow the value: `{} x` is refused.
    if (!value({Shape::Line, &out, &out.self})) return false;
    skip_white_space();
    return p_ == end_;
  }

 private:
  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Compares the length first so that memcmp never reads beyond the line. What follows the word is
  // checked by the caller: in `nullx` the literal matches, and the `x` then fails as a separator.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Target target) {
    skip_white_space();
    if (p_ == end_) return false;
    Field scratch;
    // Values nobody asked for are written to `scratch` and dropped, which lets the same code both
    // capture and skip.
    Field& field = target.field ? *target.field : scratch;
    // Clearing first makes the last of duplicate members win completely. After
    // `"model":"a","model":null` the field is Null, with no text left over from the first.
    field = Field{};
    bool ok = false;
    switch (*p_) {
      case '{':
        field.kind = Kind::Object;
        // The limit is checked before recursing, so 127 nested containers are accepted and the
        // 128th rejects the line. Leaving without lowering `depth_` does no harm, because the
        // failure ends the whole read.
        if (++depth_ > kMaxDepth) return false;
        ok = object(target.shape, target.object);
        --depth_;
        break;
      case '[':
        field.kind = Kind::Array;
        if (++depth_ > kMaxDepth) return false;
        ok = array();
        --depth_;
        break;
      case '"':
        field.kind = Kind::String;
        ok = string(field.raw, field.escaped);
        break;
      case 't':
        field.kind = Kind::Bool;
        ok = literal("true");
        break;
      case 'f':
        field.kind = Kind::Bool;
        ok = literal("false");
        break;
      case 'n':
        field.kind = Kind::Null;
        ok = literal("null");
        break;
      default:
        // Any other first character is tried as a number, and number() refuses it when it is
        // neither a minus sign nor a digit. This also rejects a stray `]` or `}`, as after a
        // trailing comma in `[1,]`.
        field.kind = Kind::Number;
        ok = number(field.raw);
    }
    return ok;
  }

  bool array() {
    ++p_;
    skip_white_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The empty target means elements are validated but not kept, including objects that have
      // members with known names.
      if (!value({})) return false;
      skip_white_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(Shape shape, void* target) {
    ++p_;
    skip_white_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_white_space();
      // Demanding a quote on every pass refuses a trailing comma: after `{"a":1,` a `}` is no key.
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      skip_white_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      // The key's own shape decides where the value goes, so "model" at the top level, in the
      // payload and in the info object reach three different fields. Below an unknown member the
      // shape is None, and nothing there can be mistaken for a known one.
      const Target member = shape == Shape::None ? Target{} : member_target(shape, target, key, escaped);
      if (!value(member)) return false;
      skip_white_space();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // Where the member `raw_key` of an object of `shape` goes. A member given twice counts with its
  // last value, so a nested object is cleared before it is read again.
  static Target member_target(Shape shape, void* object, std::string_view raw_key, bool escaped) {
    std::string decoded;
    std::string_view key = raw_key;
    if (escaped) {
      // Keys may be escaped as well, so they are compared in decoded form. `decoded` has to be
      // declared outside this block because `key` views it until the function returns.
      decoded = json_read::unescape_checked(raw_key);
      key = decoded;
    }
    switch (shape) {
      case Shape::Line: {
        auto& line = *static_cast<LogLine*>(object);
        if (key == "type") return {Shape::None, nullptr, &line.type};
        if (key == "timestamp") return {Shape::None, nullptr, &line.timestamp};
        if (key == "model") return {Shape::None, nullptr, &line.model};
        if (key == "payload") {
          // Without this, `"payload":{"role":"assistant"},"payload":{}` would keep the role of the
          // first object. value() resets only `self`, not the members below it.
          line.payload = PayloadObject{};
          return {Shape::Payload, &line.payload, &line.payload.self};
        }
        break;
      }
      case Shape::Payload: {
        auto& payload = *static_cast<PayloadObject*>(object);
        if (key == "cwd") return {Shape::None, nullptr, &payload.cwd};
        if (key == "model") return {Shape::None, nullptr, &payload.model};
        if (key == "type") return {Shape::None, nullptr, &payload.type};
        if (key == "role") return {Shape::None, nullptr, &payload.role};
        if (key == "info") {
          payload.info = InfoObject{};
          return {Shape::Info, &payload.info, &payload.info.self};
        }
        break;
      }
      case Shape::Info: {
        auto& info = *static_cast<InfoObject*>(object);
        if (key == "model") return {Shape::None, nullptr, &info.model};
        if (key == "model_name") return {Shape::None, nullptr, &info.model_name};
        for (int i = 0; i < kInfoUsageCount; ++i) {
          if (key == kInfoUsageKeys[i]) {
            info.usage[i] = UsageObject{};
            return {Shape::Usage, &info.usage[i], &info.usage[i].self};
          }
        }
        break;
      }
      case Shape::Usage: {
        auto& usage = *static_cast<UsageObject*>(object);
        for (int i = 0; i < kUsageKeyCount; ++i) {
          if (key == kUsageKeys[i]) return {Shape::None, nullptr, &usage.keys[i]};
        }
        break;
      }
      case Shape::None: break;
    }
    // An unknown key yields an empty target: the value is parsed for validity and then forgotten.
    return {};
  }

  // An escape sequence at `s` (a backslash); advances past it.
  bool escape(const char*& s) {
    // Works on the scan position `s` of string(), not on `p_`, and moves it only on success. The
    // length checks before each stage keep the reads of two, six and twelve bytes inside the line.
    if (end_ - s < 2) return false;
    switch (s[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        s += 2;
        return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - s < 6) return false;
    const int unit = hex4(s + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) {
      s += 6;
      return true;
    }
    // A high surrogate must be followed by an escaped low one.
    if (end_ - s < 12 || s[6] != '\\' || s[7] != 'u') return false;
    const int low = hex4(s + 8);
    // Also covers bad hex digits, as the -1 of hex4 lies below 0xDC00.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    s += 12;
    return true;
  }

  // Length of the well-formed UTF-8 sequence at `s` (a non-ASCII byte), or 0. The common two- and
  // three-byte forms are checked here; the rest by the full table.
  std::size_t utf8_length(const char* s) const {
    const auto available = static_cast<std::size_t>(end_ - s);
    const auto b0 = static_cast<unsigned char>(s[0]);
    auto continuation = [&](std::size_t i) {
      return i < available && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms. 0xE0 and
    // 0xED need a narrower second byte than other three-byte leads, so they are left to the table
    // along with the four-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
    if (b0 >= 0xE1 && b0 <= 0xEC && continuation(1) && continuation(2)) return 3;
    return text::utf8_sequence_length(std::string_view(s, available));
  }

  bool string(std::string_view& raw, bool& escaped) {
    // `start` stays at the first byte after the opening quote while `s` runs ahead. `p_` and `raw`
    // get their final values only at the closing quote.
    const char* const start = ++p_;
    const char* s = start;
    escaped = false;
    for (;;) {
#ifdef __SSE2__
      // Sixteen bytes at a time until a quote, a backslash, a control byte or a non-ASCII byte.
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
      while (end_ - s >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                             _mm_cmplt_epi8(chunk, space));  // signed: bytes >= 0x80 too
        // One bit per byte, the lowest for the first. If the first special byte is the fourth of
        // the chunk, the mask ends in 1000, the count of trailing zeros is 3, and `s` moves over
        // three plain bytes to stop on it.
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          s += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        s += 16;
      }
#endif
      // From here one byte is examined at a time: either the special byte found above or one of
      // the fewer than sixteen left in the line. Reaching the end means the closing quote is
      // missing.
      if (s == end_) return false;
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(s - start));
        p_ = s + 1;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        // The escape is stepped over as a unit, so the quote in `\"` is not taken as the end of
        // the string.
        if (!escape(s)) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++s;
      } else {
        // Steps over the whole sequence, so a continuation byte is never examined as a first byte.
        // A malformed or cut-off sequence rejects the line.
        const std::size_t length = utf8_length(s);
        if (length == 0) return false;
        s += length;
      }
    }
  }

  bool number(std::string_view& raw) {
    const char* const start = p_;
    auto digits = [&] {
      const char* first = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return static_cast<std::size_t>(p_ - first);
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    std::size_t integer_digits = 1;
    // After a leading zero no more integer digits are taken. For `01` the cursor stops at the 1,
    // and the caller fails because that is no separator.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      integer_digits = digits();
    } else {
      return false;
    }
    bool is_integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      is_integer = false;
      if (digits() == 0) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      is_integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
    }
    // The text is kept unconverted, since most numbers of a line are never used. The overflow test
    // below converts only numbers that could be too large: a double reaches about 1.8e308, so an
    // integer of up to 300 digits always fits, while `1e400` is refused.
    raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    // A number too large for a double is not valid JSON to a strict reader.
    if ((!is_integer || integer_digits > 300) && std::isinf(parse_double(raw))) return false;
    return true;
  }

  const char* p_;
  const char* const end_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Counting.

struct Usage {
  std::int64_t input = 0, cached = 0, output = 0;
};

// The count of one key group of a usage object: the first key present decides; a value that is
// not a number counts 0.
std::int64_t read_i64(const UsageObject& usage, std::initializer_list<UsageKey> group) {
  // Presence decides, not usefulness. With `"input_tokens":null,"inputTokens":5` the result is 0,
  // because the first key is there; the second is looked at only when the first is absent.
  for (UsageKey key : group) {
    const Field& field = usage.keys[key];
    if (field.kind == Kind::Absent) continue;
    return field.kind == Kind::Number ? number_to_i64(field.raw) : 0;
  }
  return 0;
}

Usage read_usage(const UsageObject& usage) {
  return {read_i64(usage, {kInputSnake, kInputCamel}),
          read_i64(usage, {kCachedSnake, kCacheReadSnake, kCachedCamel, kCacheReadCamel}),
          read_i64(usage, {kOutputSnake, kOutputCamel})};
}

// The usage object of a snake/camel key pair: the first of the two that is an object.
const UsageObject* find_usage_map(const InfoObject& info, InfoUsage snake, InfoUsage camel) {
  // Unlike read_i64, a key whose value is not an object is passed over, so a null under the snake
  // case name still lets the camel case one be used.
  if (info.usage[snake].self.kind == Kind::Object) return &info.usage[snake];
  if (info.usage[camel].self.kind == Kind::Object) return &info.usage[camel];
  return nullptr;
}

// Numbers from 1 to 999,999,999,999 are seconds; other numbers milliseconds; texts RFC 3339.
std::optional<std::int64_t> read_timestamp_ms(const Field& field) {
  if (field.kind == Kind::Number) {
    const std::int64_t value = number_to_i64(field.raw);
    // For example 1700000000 is multiplied to 1700000000000, while 1700000000000 is above the
    // limit and stays as it is. The upper bound also keeps the product far from overflow.
    if (value >= 1 && value <= 999'999'999'999) return value * 1000;
    return value;
  }
  if (field.kind == Kind::String) {
    if (!field.escaped) return parse_rfc3339_ms(field.raw);
    return parse_rfc3339_ms(json_read::unescape_checked(field.raw));
  }
  return std::nullopt;
}

// Path components for comparison: empty and "." pieces dropped, a leading "/" kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // Keeps absolute and relative paths apart, so "/a" and "a" differ. "/a//b/./c/" becomes "/",
  // "a", "b", "c". ".." is kept as an ordinary piece and not resolved. The pieces are views, so
  // the path text must outlive the result.
  if (path.starts_with('/')) out.emplace_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // A "." is dropped only once something precedes it; as the first piece of a relative path it
    // stays.
    if (!piece.empty() && (piece != "." || out.empty())) out.push_back(piece);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return out;
}

bool is_same_or_below(std::string_view path, const std::vector<std::string_view>& folder) {
  const auto parts = components(path);
  // Comparing whole components keeps "/work/application" from matching "/work/app". The size test
  // must come first, as std::equal would otherwise read past the end of `parts`. An empty folder
  // list matches every path.
  return parts.size() >= folder.size() && std::equal(folder.begin(), folder.end(), parts.begin());
}

// The state of one file while it is read.
class FileCounter {
 public:
  FileCounter(const DayRange& range, const std::vector<std::string_view>* workspace, UsageCounters& counters)
      : range_(range), workspace_(workspace), counters_(counters), include_(workspace == nullptr) {}

  // Counts one line; false when the rest of the file must not be read.
  bool line(std::string_view text) {
    LogLine line;
    // True means "go on with the next line": a broken line or one that is not an object loses only
    // itself.
    if (!LineReader(text).read(line) || line.self.kind != Kind::Object) return true;
    const PayloadObject& payload = line.payload;
    const bool payload_is_object = payload.self.kind == Kind::Object;

    // A line whose type is missing, empty or not a string is treated as an event message.
    // `decoded_kind` must live as long as `kind`, which may view it.
    std::string_view kind = "event_msg";
    std::string decoded_kind;
    if (line.type.kind == Kind::String && !line.type.raw.empty()) {
      if (line.type.escaped) decoded_kind = json_read::unescape_checked(line.type.raw);
      kind = line.type.escaped ? std::string_view(decoded_kind) : line.type.raw;
    }

    const bool is_session_meta = kind == "session_meta", is_turn_context = kind == "turn_context";
    if ((is_session_meta || is_turn_context) && workspace_ && payload_is_object && payload.cwd.kind == Kind::String) {
      // With a workspace filter, the first folder outside it ends the reading of this log; what
      // was counted up to then stays. A session can thus be counted only while each folder it
      // names is the workspace or lies below it.
      if (!is_same_or_below(*text_of(payload.cwd), *workspace_)) return false;
      include_ = true;
    }
    if (is_session_meta) return true;
    if (is_turn_context) {
      if (payload_is_object) {
        // The payload's own model goes first, then the one in its info object. With neither, the
        // model of the previous turn stays in force. This is done before the include test, so a
        // model named before the workspace is confirmed is still remembered.
        if (auto model = text_of(payload.model)) {
          current_model_ = std::move(*model);
        } else if (auto info_model = text_of(payload.info.model); payload.info.self.kind == Kind::Object && info_model) {
          current_model_ = std::move(*info_model);
        }
      }
      return true;
    }
    // Under a filter nothing is counted until a session or turn line has named a matching folder.
    // Without a filter `include_` is true from the start.
    if (!include_) return true;

    const std::optional<std::int64_t> timestamp = read_timestamp_ms(line.timestamp);
    if (kind == "event_msg") {
      if (!payload_is_object) return true;
      if (text_equals(payload.type, "token_count")) {
        count_tokens(line, timestamp);
      } else if (text_equals(payload.type, "agent_message")) {
        agent_run(timestamp);
      } else if (text_equals(payload.type, "agent_reasoning")) {
        if (timestamp) track_activity(*timestamp);
      }
    } else if (kind == "response_item") {
      if (payload_is_object && text_equals(payload.role, "assistant")) {
        agent_run(timestamp);
      } else if (!(payload_is_object && text_equals(payload.type, "message"))) {
        // Response items other than messages count as activity but not as a run. A message whose
        // role is not assistant counts as neither, so the time leading up to a user's message is
        // not added as work.
        if (timestamp) track_activity(*timestamp);
      }
    }
    return true;
  }

 private:
  DayCounters* day_of(std::int64_t timestamp_ms) {
    // Null for a time outside the range. Callers must still update their running state in that
    // case, because the next line may fall inside it.
    const auto index = range_.index_of(timestamp_ms);
    return index ? &counters_.days[*index] : nullptr;
  }

  void track_activity(std::int64_t timestamp_ms) {
    if (last_activity_ms_) {
      // The gap is booked whole on the day of the later line, even across midnight. With lines at
      // 0 s, 30 s and 200 s only the first gap of 30 s counts; the second, 170 s, is over the
      // limit. Lines that go back in time or repeat a time add nothing.
      const std::int64_t gap = subtract_saturating(timestamp_ms, *last_activity_ms_);
      if (gap >= 1 && gap <= kMaxActivityGapMs) {
        if (DayCounters* day = day_of(timestamp_ms)) day->agent_time_ms = add_saturating(day->agent_time_ms, gap);
      }
    }
    // Moved on after every line, counted or not, so that each gap is measured between neighbours.
    // After a long pause the next short gap counts again.
    last_activity_ms_ = timestamp_ms;
  }

  void agent_run(const std::optional<std::int64_t>& timestamp_ms) {
    if (!timestamp_ms) return;
    // Runs are told apart by their millisecond within one log. An agent_message event and an
    // assistant response item with the same timestamp are therefore one run.
    if (run_timestamps_.insert(*timestamp_ms).second) {
      if (DayCounters* day = day_of(*timestamp_ms)) day->agent_runs = add_saturating(day->agent_runs, 1);
    }
    track_activity(*timestamp_ms);
  }

  void count_tokens(const LogLine& line, const std::optional<std::int64_t>& timestamp_ms) {
    const InfoObject& info = line.payload.info;
    if (info.self.kind != Kind::Object) return;
    Usage delta;
    if (const UsageObject* total = find_usage_map(info, kTotalSnake, kTotalCamel)) {
      const Usage now = read_usage(*total);
      const Usage before = previous_.value_or(Usage{});
      // The total object is cumulative, so the new tokens are the difference from the last known
      // total. Input totals of 100, 250, 40 and 90 give 100, 150, 0 and 50: a total that drops is
      // taken as a new starting point and adds nothing itself.
      delta = {std::max<std::int64_t>(0, subtract_saturating(now.input, before.input)),
               std::max<std::int64_t>(0, subtract_saturating(now.cached, before.cached)),
               std::max<std::int64_t>(0, subtract_saturating(now.output, before.output))};
      // Stored before the timestamp and range are looked at. Otherwise usage from a day outside
      // the range would be counted again in full on the first line inside it.
      previous_ = now;
    } else if (const UsageObject* last = find_usage_map(info, kLastSnake, kLastCamel)) {
      delta = read_usage(*last);
      const Usage before = previous_.value_or(Usage{});
      // Increments are added to the running total so that a later cumulative line does not count
      // them twice. After a total of 100 and an increment of 30, a total of 130 gives a difference
      // of 0.
      previous_ = Usage{add_saturating(before.input, delta.input), add_saturating(before.cached, delta.cached),
                        add_saturating(before.output, delta.output)};
    } else {
      return;
    }
    // A repeated total leaves no tokens and is not treated as activity either. Tokens without a
    // usable timestamp can't be given a day and are dropped, though `previous_` already includes
    // them.
    if ((delta.input == 0 && delta.cached == 0 && delta.output == 0) || !timestamp_ms) return;

    if (DayCounters* day = day_of(*timestamp_ms)) {
      day->input_tokens = add_saturating(day->input_tokens, delta.input);
      // Cached tokens are capped at the input of the same step, which keeps the cached share from
      // exceeding the whole.
      day->cached_input_tokens = add_saturating(day->cached_input_tokens, std::min(delta.input, delta.cached));
      day->output_tokens = add_saturating(day->output_tokens, delta.output);
      // Booked only for days in the range, so the model sums cover the same days as the daily
      // counters. Cached tokens are not added, matching the day total of input plus output.
      std::int64_t& tokens = counters_.model_tokens[model_for(line)];
      tokens = add_saturating(tokens, add_saturating(delta.input, delta.output));
    }
    track_activity(*timestamp_ms);
  }

  // The model a token count is booked under.
  std::string model_for(const LogLine& line) const {
    // The model of the latest turn context beats any model named on the token line itself.
    if (current_model_) return *current_model_;
    const InfoObject& info = line.payload.info;
    // Chosen by presence: an info "model" that is null still hides "model_name", and the search
    // then moves on to the payload and the line.
    const Field& info_model = info.model.kind != Kind::Absent ? info.model : info.model_name;
    for (const Field* field : {&info_model, &line.payload.model, &line.model}) {
      if (auto name = text_of(*field)) return std::move(*name);
    }
    return "unknown";
  }

  const DayRange& range_;
  // Null means no filter. Like the range and the counters it is only borrowed, so all three must
  // outlive this object.
  const std::vector<std::string_view>* workspace_;
  UsageCounters& counters_;
  bool include_;
  // Last known cumulative usage of this log. Empty at the start, which makes the first total count
  // in full.
  std::optional<Usage> previous_;
  std::optional<std::string> current_model_;
  std::unordered_set<std::int64_t> run_timestamps_;
  std::optional<std::int64_t> last_activity_ms_;
};

// Closes a descriptor when dropped.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Calls `on_line` for each line of the file (without "\n" and a "\r" before it) that is at most
// kMaxLineBytes long, until it answers false, the file ends or a read fails. Longer lines are
// skipped without being kept in memory.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  constexpr std::size_t kBufferBytes = 1 << 20;
  // At most kMaxLineBytes + 1 bytes are carried over between reads, so there is always room for
  // more. With a full buffer, read() would be asked for zero bytes and its 0 would look like the
  // end of the file.
  static_assert(kBufferBytes > kMaxLineBytes + 2);
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  std::size_t held = 0;       // bytes of an unfinished line at the start of the buffer
  bool skipping = false;      // inside a line already known to be too long
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.size() > kMaxLineBytes || on_line(line);
  };
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get() + held, kBufferBytes - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* const end = buffer.get() + held + got;
    const char* line_start = buffer.get();
    // The bytes carried over are known to hold no newline, so the search starts behind them; a
    // line that arrives in several reads is not scanned from its beginning each time.
    const char* scan = buffer.get() + held;
    while (const char* newline = static_cast<const char*>(std::memchr(scan, '\n', static_cast<std::size_t>(end - scan)))) {
      if (!skipping && !deliver(std::string_view(line_start, static_cast<std::size_t>(newline - line_start)))) return;
      // The newline ends an overlong line without delivering it, and the line after it is handled
      // normally.
      skipping = false;
      line_start = scan = newline + 1;
    }
    held = static_cast<std::size_t>(end - line_start);
    // The extra byte allows for a "\r" that deliver() would remove: a line of exactly the limit
    // plus "\r" is still accepted. Beyond that the line can't qualify any more, so its bytes are
    // dropped and the buffer is free again.
    if (skipping || held > kMaxLineBytes + 1) {
      skipping = true;
      held = 0;
    } else if (line_start != buffer.get()) {
      // The unfinished line moves to the front, where the next read appends to it. Source and
      // target may overlap, hence memmove.
      std::memmove(buffer.get(), line_start, held);
    }
  }
  // The last line may lack a newline, as when the log is still being written. If it is incomplete,
  // the JSON reader refuses it.
  if (held > 0 && !skipping) deliver(std::string_view(buffer.get(), held));
}

// "YYYY-MM-DD" of a broken-down local time.
std::string day_key(const std::tm& local) {
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Local midnight of the day `offset` days after the local date of `base`, as seconds.
std::time_t local_midnight(const std::tm& base, int offset, std::tm* normalized) {
  std::tm day{};
  day.tm_year = base.tm_year;
  day.tm_mon = base.tm_mon;
  // May leave the month, even be zero or negative; mktime turns it into a real date. From 1 March
  // with offset -1, day 0 becomes 28 or 29 February.
  day.tm_mday = base.tm_mday + offset;
  // Lets mktime work out whether daylight saving time applies on that day rather than take over
  // the setting of `base`.
  day.tm_isdst = -1;
  const std::time_t start = std::mktime(&day);
  if (normalized) *normalized = day;
  return start;
}

std::int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A percentage with one decimal: part / whole * 100, 0 when whole is not positive. Halves round
// away from zero (std::round).
double percent_one_decimal(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return 0;
  // Scaling by 1000 before rounding and dividing by 10 afterwards keeps one decimal: 1 of 3 gives
  // 333.33, then 333, then 33.3.
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000.0) / 10.0;
}

// `scan_file` with the workspace folder already split into components (null: no filter).
void scan_file_in(const fs::path& file, const DayRange& range, const std::vector<std::string_view>* workspace,
                  UsageCounters& counters) {
  const FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  // A log that can't be opened contributes nothing and does not stop the scan.
  if (descriptor.fd < 0) return;
  ::posix_fadvise(descriptor.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FileCounter counter(range, workspace, counters);
  for_each_line(descriptor.fd, [&](std::string_view line) { return counter.line(line); });
}

}  // namespace

DayRange::DayRange(std::int64_t now, std::uint32_t days) {
  const std::time_t now_seconds = static_cast<std::time_t>(now / 1000);
  std::tm today{};
  localtime_r(&now_seconds, &today);
  // Oldest day first, today last: 3 days give the offsets -2, -1 and 0. Each midnight is computed
  // separately because a local day can last 23 or 25 hours. With 0 days the loop does not run and
  // the range is empty.
  for (int offset = -static_cast<int>(days) + 1; offset <= 0; ++offset) {
    std::tm day{};
    const std::time_t start = local_midnight(today, offset, &day);
    keys_.push_back(day_key(day));
    starts_ms_.push_back(static_cast<std::int64_t>(start) * 1000);
  }
  // Midnight of tomorrow, exclusive, so the whole of today belongs to the range, including times
  // later than `now`.
  end_ms_ = static_cast<std::int64_t>(local_midnight(today, 1, nullptr)) * 1000;
}

std::optional<std::size_t> DayRange::index_of(std::int64_t timestamp_ms) const {
  if (starts_ms_.empty() || timestamp_ms < starts_ms_.front() || timestamp_ms >= end_ms_) return std::nullopt;
  // Finds the first day that starts after the timestamp; the one before it contains it. A time
  // equal to a midnight belongs to the day that begins there. The test above guarantees that there
  // is a day to step back to.
  const auto after = std::upper_bound(starts_ms_.begin(), starts_ms_.end(), timestamp_ms);
  return static_cast<std::size_t>(after - starts_ms_.begin()) - 1;
}

std::string day_key_for_timestamp_ms(std::int64_t timestamp_ms) {
  // Rounds down for times before 1970, where plain division rounds toward zero: -1 ms must give
  // second -1, not 0, and -1500 ms gives -2.
  const std::int64_t seconds = timestamp_ms / 1000 - (timestamp_ms % 1000 < 0 ? 1 : 0);
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  return day_key(local);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto number_at = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  const auto year = number_at(0, 4), month = number_at(5, 2), day = number_at(8, 2);
  const auto hour = number_at(11, 2), minute = number_at(14, 2), second = number_at(17, 2);
  // The missing-number tests have to stay in front of the separator tests: only when the seconds
  // at positions 17 and 18 were read is the text known to be long enough for the indexes used
  // here.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index. A second of 60 is accepted for leap
  // seconds and comes out as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDaysIn[*month - 1] + (*month == 2 && leap ? 1 : 0) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t fraction_ms = 0;
  if (at < s.size() && s[at] == '.') {
    const std::size_t first = ++at;
    int scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction_ms += (s[at] - '0') * scale;
      // Falls to 0 after three digits, so further ones are read but add nothing: ".1234" gives 123
      // ms and ".5" gives 500 ms.
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  // The zone is required; a time without one is refused rather than taken as local.
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const auto offset_hours = number_at(at + 1, 2), offset_minutes = number_at(at + 4, 2);
    // Both numbers are tested before the colon is read, which proves that its position lies inside
    // the text.
    if (!offset_hours || !offset_minutes || s[at + 3] != ':' || *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  // Days since 1970-01-01 of a proleptic Gregorian date.
  const int y = *year - (*month <= 2 ? 1 : 0);
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, the era 4,
  // the year of the era 369 and the day of the year 306; that gives 135080 days in the era, and
  // 584388 + 135080 - 719468 = 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return seconds * 1000 + fraction_ms;
}


void scan_file(const fs::path& file, const DayRange& range, const std::optional<std::string>& workspace_path,
               UsageCounters& counters) {
  // Views into `workspace_path`, which outlives the call below.
  std::vector<std::string_view> workspace;
  if (workspace_path) workspace = components(*workspace_path);
  scan_file_in(file, range, workspace_path ? &workspace : nullptr, counters);
}

types::LocalUsageSnapshot build_snapshot(std::int64_t now, const std::vector<std::string>& day_keys,
                                         const std::vector<DayCounters>& days,
                                         const std::unordered_map<std::string, std::int64_t>& model_tokens) {
  types::LocalUsageSnapshot snapshot;
  snapshot.updated_at = now;
  for (std::size_t i = 0; i < day_keys.size(); ++i) {
    // `days` runs parallel to `day_keys` and must have at least as many entries, oldest first, as
    // DayRange delivers them.
    const DayCounters& c = days[i];
    snapshot.days.push_back({day_keys[i], c.input_tokens, c.cached_input_tokens, c.output_tokens,
                             add_saturating(c.input_tokens, c.output_tokens), c.agent_time_ms, c.agent_runs});
  }

  types::LocalUsageTotals& totals = snapshot.totals;
  // The last seven entries, or all of them when there are fewer. With 30 days the week starts at
  // index 23.
  const std::size_t week_start = snapshot.days.size() > 7 ? snapshot.days.size() - 7 : 0;
  std::int64_t week_input = 0, week_cached = 0;
  for (std::size_t i = 0; i < snapshot.days.size(); ++i) {
    const types::LocalUsageDay& day = snapshot.days[i];
    // Adds up every day passed in, so the span of this sum is that of the range.
    totals.last30_days_tokens = add_saturating(totals.last30_days_tokens, day.total_tokens);
    if (i >= week_start) {
      totals.last7_days_tokens = add_saturating(totals.last7_days_tokens, day.total_tokens);
      week_input = add_saturating(week_input, day.input_tokens);
      week_cached = add_saturating(week_cached, day.cached_input_tokens);
    }
    // With >=, the later of two equal days becomes the peak. Days without tokens are excluded, so
    // an empty range leaves no peak day.
    if (day.total_tokens >= totals.peak_day_tokens && day.total_tokens > 0) {
      totals.peak_day = day.day;
      totals.peak_day_tokens = day.total_tokens;
    }
  }
  const std::size_t week_days = snapshot.days.size() - week_start;
  if (week_days > 0) {
    // Divides by the days in the window, including those without usage: 700 tokens on one day of
    // seven give 100.
    totals.average_daily_tokens = static_cast<std::int64_t>(
        std::round(static_cast<double>(totals.last7_days_tokens) / static_cast<double>(week_days)));
  }
  totals.cache_hit_rate_percent = percent_one_decimal(week_cached, week_input);

  std::vector<std::pair<std::string, std::int64_t>> models;
  for (const auto& [name, tokens] : model_tokens) {
    // Tokens with no known model stay in the daily totals but are not ranked, so the shares of the
    // listed models need not add up to 100.
    if (name != "unknown" && tokens > 0) models.emplace_back(name, tokens);
  }
  // Name order first, so that models with equal tokens always come out the same way.
  std::sort(models.begin(), models.end());
  // Must be a stable sort, or the name order made above would be lost among models with equal
  // tokens.
  std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (models.size() > 4) models.resize(4);
  for (const auto& [name, tokens] : models) {
    snapshot.top_models.push_back({name, tokens, percent_one_decimal(tokens, totals.last30_days_tokens)});
  }
  return snapshot;
}

types::LocalUsageSnapshot scan_local_usage_at(std::int64_t now, std::uint32_t days,
                                              const std::optional<std::string>& workspace_path) {
  const DayRange range(now, days);
  UsageCounters counters;
  // One slot per day key, since the index from DayRange::index_of is used on this vector without a
  // further check.
  counters.days.resize(range.keys().size());
  // Split once for the whole scan, not once per log file.
  std::vector<std::string_view> workspace;
  if (workspace_path) workspace = components(*workspace_path);
  // Without a home folder the scan is skipped and the snapshot still lists every day, with zeros.
  if (const auto home = codex_home::resolve_default_codex_home()) {
    for (const std::string& key : range.keys()) {
      // Cuts the key "2024-03-09" into the folders 2024/03/09. The folder only decides which logs
      // are opened; each line is booked by its own timestamp.
      const fs::path folder = *home / "sessions" / key.substr(0, 4) / key.substr(5, 2) / key.substr(8, 2);
      DIR* listing = ::opendir(folder.c_str());
      // A day without sessions normally has no folder, so this is no error.
      if (listing == nullptr) continue;
      while (const dirent* entry = ::readdir(listing)) {
        const fs::path file = folder / entry->d_name;
        // Each log gets its own FileCounter, so cumulative totals start from zero again for each
        // session and the listing order does not affect the sums.
        if (file.extension() == ".jsonl") scan_file_in(file, range, workspace_path ? &workspace : nullptr, counters);
      }
      ::closedir(listing);
    }
  }
  return build_snapshot(now, range.keys(), counters.days, counters.model_tokens);
}

types::LocalUsageSnapshot scan_local_usage(std::uint32_t days, const std::optional<std::string>& workspace_path) {
  return scan_local_usage_at(now_ms(), days, workspace_path);
}

types::LocalUsageSnapshot local_usage_snapshot(std::optional<std::uint32_t> days,
                                               const std::optional<std::string>& workspace_path) {
  // At least one day, so a request for 0 does not produce an empty range, and at most kMaxDays,
  // which bounds the folders visited.
  const std::uint32_t count = std::clamp<std::uint32_t>(days.value_or(kDefaultDays), 1, kMaxDays);
  return scan_local_usage(count, utils::trimmed_non_blank(workspace_path));
}

void register_commands(commands::Registry& registry) {
  // Both arguments are optional, and the defaults and limits are applied in local_usage_snapshot,
  // so direct callers and this command get the same treatment.
  registry.add("local_usage_snapshot", commands::body(
                                           [](commands::Call&, const std::optional<std::uint32_t>& days,
                                              const std::optional<std::string>& workspace_path) {
                                             return local_usage_snapshot(days, workspace_path);
                                           },
                                           commands::optional<std::uint32_t>("days"),
                                           commands::optional<std::string>("workspacePath")));
}

}  // namespace local_usage
