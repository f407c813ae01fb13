#include "db/util.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>
#include <optional>

#include "core/text.h"

namespace db::util {

namespace {

// The character classes of the C.UTF-8 locale, which glibc always provides; null if it is missing,
// in which case only ASCII letters are lower-cased.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Makes the UTF-8 locale current on this thread for as long as it lives.
class Utf8Scope {
 public:
  Utf8Scope() : previous_(utf8_locale() != nullptr ? uselocale(utf8_locale()) : nullptr) {}
  ~Utf8Scope() {
    if (previous_ != nullptr) uselocale(previous_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;

 private:
  locale_t previous_;
};

struct Decoded {
  wchar_t code;
  std::size_t length;  // bytes taken; 1 for a byte that starts no valid sequence
  bool valid;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  mbstate_t state{};
  wchar_t code = 0;
  const std::size_t length = mbrtowc(&code, text.data() + pos, text.size() - pos, &state);
  if (length == 0) return {0, 1, true};  // an embedded NUL
  if (length > text.size() - pos) return {static_cast<wchar_t>(static_cast<unsigned char>(text[pos])), 1, false};
  return {code, length, true};
}

void append(std::string& out, wchar_t code) {
  char buffer[MB_LEN_MAX];
  mbstate_t state{};
  const std::size_t length = wcrtomb(buffer, code, &state);
  if (length != static_cast<std::size_t>(-1)) out.append(buffer, length);
}

bool is_letter(wchar_t c) { return iswalpha(static_cast<wint_t>(c)) != 0; }

// Full lower-casing: the per-character mapping plus the two rules that change length or depend on
// neighbours (dotted capital I, and capital sigma at the end of a word). Bytes that are not UTF-8
// are kept.
std::string to_lower(std::string_view text) {
  if (utf8_locale() == nullptr) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  Utf8Scope scope;
  std::string out;
  out.reserve(text.size());
  std::optional<wchar_t> previous;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid) {
      out += text[pos];
      pos += 1;
      previous.reset();
      continue;
    }
    pos += d.length;
    if (d.code == 0x130) {
      append(out, L'i');
      append(out, 0x307);
    } else if (d.code == 0x3A3) {
      const bool after_letter = previous && is_letter(*previous);
      const Decoded next = pos < text.size() ? decode_at(text, pos) : Decoded{0, 0, false};
      const bool before_letter = next.valid && is_letter(next.code);
      append(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append(out, static_cast<wchar_t>(towlower(static_cast<wint_t>(d.code))));
    }
    previous = d.code;
  }
  return out;
}

}  // namespace

std::string normalize_remote_url(std::string_view url) {
  std::string out = to_lower(text::trim(url));
  if (out.ends_with(".git")) out.resize(out.size() - 4);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace db::util
