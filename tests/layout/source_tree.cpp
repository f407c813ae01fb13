/*
 * Turns the folder table into a map, names the folder of a given path, and lists source files.
 * Path handling in inside() is purely lexical, so symlinks are not resolved; only source_files()
 * walks the disk.
 */
#include "layout/source_tree.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace source_tree {

namespace fs = std::filesystem;

Layers parse_layers(std::string_view text) {
  Layers layers;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Creates the entry even when no names follow, so "util:" still makes util a known folder;
    // repeated lines for one folder merge.
    auto& below = layers[line.substr(0, colon)];
    std::istringstream names(line.substr(colon + 1));
    for (std::string name; names >> name;) below.insert(name);
  }
  return layers;
}

Layers layers_of_the_tree() {
  std::ifstream in(testkit::source_dir() / "src" / "layers.txt");
  std::stringstream text;
  // An unopened file leaves the text empty, which yields an empty table rather than an error.
  text << in.rdbuf();
  return parse_layers(text.str());
}

std::string folder_of(const Layers& layers, const std::string& relative) {
  if (relative.find('/') == std::string::npos) return "main";
  std::string best;
  for (const auto& [folder, below] : layers) {
    // The added slash keeps "app" from claiming "apple/x.cpp"; with "ui" and "ui/list" both
    // listed, "ui/list/a.cpp" gets "ui/list".
    if (relative.starts_with(folder + "/") && folder.size() > best.size()) best = folder;
  }
  return best;
}

bool has_ending(const fs::path& path, std::span<const std::string_view> endings) {
  const std::string extension = path.extension().string();
  return std::ranges::find(endings, extension) != endings.end();
}

std::string inside(const fs::path& src, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(src.lexically_normal());
  // Compares the whole first component, so a name like "..notes" still counts as inside.
  if (relative.empty() || *relative.begin() == "..") return {};
  return relative.generic_string();
}

std::vector<fs::path> source_files(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    if (has_ending(entry.path(), kCompiledEndings) || has_ending(entry.path(), kIncludedEndings)) {
      files.push_back(entry.path().lexically_normal());
    }
  }
  return files;
}

}  // namespace source_tree
