#include "git/diff_split.h"

#include "core/utils.h"
#include "core/text.h"

namespace diff_split {

namespace {

constexpr std::string_view kHeader = "diff --git ";

// Reads one C-style quoted name at the start of `s`; answers the unescaped bytes and how many
// characters of `s` it spans, or none when the quote is not closed or an escape is unknown.
std::optional<std::pair<std::string, size_t>> read_quoted(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return std::pair{out, i + 1};
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 't': out.push_back('\t'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'r': out.push_back('\r'); continue;
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      default: break;
    }
    // Three octal digits: one byte.
    if (e < '0' || e > '3' || i + 1 >= s.size() || s[i] < '0' || s[i] > '7' || s[i + 1] < '0' ||
        s[i + 1] > '7') {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(((e - '0') << 6) | ((s[i] - '0') << 3) | (s[i + 1] - '0')));
    i += 2;
  }
  return std::nullopt;
}

std::optional<std::string> without_prefix(std::string name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  if (name.empty()) return std::nullopt;
  return name;
}

bool has_space(std::string_view s) { return s.find_first_of(" \t\n\r\f\v") != std::string_view::npos; }

// The first two words of `rest`, split at runs of white space.
HeaderPaths by_words(std::string_view rest) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  HeaderPaths out;
  size_t start = rest.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return out;
  size_t end = rest.find_first_of(kSpace, start);
  out.old_path = without_prefix(std::string(rest.substr(start, end - start)), "a/");
  if (end == std::string_view::npos) return out;
  start = rest.find_first_not_of(kSpace, end);
  if (start == std::string_view::npos) return out;
  end = rest.find_first_of(kSpace, start);
  out.new_path = without_prefix(std::string(rest.substr(start, end - start)), "b/");
  return out;
}

// Unquoted paths that hold white space. A header of one unchanged path ("a/my file b/my file") is
// cut in its middle; otherwise at its only " b/". Renames and copies name their paths whole on
// their own lines, which take over from what is read here.
std::optional<HeaderPaths> by_spaced_paths(std::string_view rest) {
  if (rest.size() % 2 == 1) {
    const size_t half = rest.size() / 2;
    const std::string_view left = rest.substr(0, half), right = rest.substr(half + 1);
    if (rest[half] == ' ' && left.starts_with("a/") && right.starts_with("b/") &&
        left.substr(2) == right.substr(2)) {
      return HeaderPaths{without_prefix(std::string(left), "a/"), without_prefix(std::string(right), "b/")};
    }
  }
  const size_t cut = rest.find(" b/");
  if (cut == std::string_view::npos || rest.find(" b/", cut + 1) != std::string_view::npos) return std::nullopt;
  return HeaderPaths{without_prefix(std::string(rest.substr(0, cut)), "a/"),
                     without_prefix(std::string(rest.substr(cut + 1)), "b/")};
}

std::string_view rest_after(std::string_view line, std::string_view prefix) {
  return text::trim(line.substr(prefix.size()));
}

// A path of a "rename from " style line: as written, or unquoted; none when empty.
std::optional<std::string> line_path(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  auto path = unquote_path(rest);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

struct Section {
  std::vector<std::string_view> lines;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string_view status;  // "A", "D" or "R" once a header line says so
};

void close_section(Section& section, std::vector<FilePatch>& out) {
  if (section.lines.empty()) return;
  size_t size = 0;
  for (auto line : section.lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < section.lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(section.lines[i]);
  }
  if (text::trim(text).empty()) return;
  const std::string status(section.status.empty() ? "M" : section.status);
  const std::optional<std::string>& path =
      status == "D" ? section.old_path : (section.new_path ? section.new_path : section.old_path);
  if (!path || path->empty()) return;
  out.push_back(FilePatch{utils::normalize_git_path(*path), status, std::move(text)});
}

}  // namespace

std::optional<std::string> unquote_path(std::string_view written) {
  if (written.empty() || written[0] != '"') return std::string(written);
  auto quoted = read_quoted(written);
  if (!quoted || quoted->second != written.size()) return std::nullopt;
  return text::to_utf8_lossy(quoted->first);
}

HeaderPaths parse_header_paths(std::string_view rest) {
  rest = text::trim(rest);
  const size_t quote = rest.find('"');
  if (quote != std::string_view::npos) {
    // Git quotes a name that holds a quote, a backslash, a control or a non-ASCII byte; a name it
    // leaves bare holds none of these, so the first quote starts a quoted name.
    std::string_view second_text;
    std::optional<std::string> first;
    if (quote == 0) {
      auto q = read_quoted(rest);
      if (!q) return by_words(rest);
      first = text::to_utf8_lossy(q->first);
      second_text = text::trim(rest.substr(q->second));
    } else {
      first = std::string(text::trim(rest.substr(0, quote)));
      second_text = rest.substr(quote);
    }
    auto second = unquote_path(second_text);
    if (!second) return by_words(rest);
    return HeaderPaths{without_prefix(std::move(*first), "a/"), without_prefix(std::move(*second), "b/")};
  }
  if (has_space(rest)) {
    if (auto spaced = by_spaced_paths(rest)) return *spaced;
  }
  return by_words(rest);
}

std::vector<FilePatch> split_files(std::string_view text) {
  std::vector<FilePatch> out;
  Section section;
  bool in_file = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.starts_with(kHeader)) {
      if (in_file) close_section(section, out);
      section = Section{};
      in_file = true;
      section.lines.push_back(line);
      HeaderPaths paths = parse_header_paths(line.substr(kHeader.size()));
      section.old_path = std::move(paths.old_path);
      section.new_path = std::move(paths.new_path);
      continue;
    }
    // Lines before the first header belong to no file.
    if (!in_file) continue;
    section.lines.push_back(line);
    if (line.starts_with("new file mode ")) {
      section.status = "A";
    } else if (line.starts_with("deleted file mode ")) {
      section.status = "D";
    } else if (line.starts_with("rename from ")) {
      section.status = "R";
      if (auto p = line_path(rest_after(line, "rename from "))) section.old_path = std::move(p);
    } else if (line.starts_with("rename to ")) {
      section.status = "R";
      if (auto p = line_path(rest_after(line, "rename to "))) section.new_path = std::move(p);
    } else if (line.starts_with("copy from ")) {
      if (auto p = line_path(rest_after(line, "copy from "))) section.old_path = std::move(p);
    } else if (line.starts_with("copy to ")) {
      if (auto p = line_path(rest_after(line, "copy to "))) section.new_path = std::move(p);
    }
  }
  if (in_file) close_section(section, out);
  return out;
}

}  // namespace diff_split
