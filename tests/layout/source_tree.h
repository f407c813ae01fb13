// What the layout tests read of the source tree: the folder table of src/layers.txt, the folder a file belongs to,
// and the files the compiler may read.
#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace source_tree {

// Folder (path under src/) to the folders it may include besides itself.
using Layers = std::map<std::string, std::set<std::string>>;

// Reads the table: "folder: below below ..." lines; blank lines and "#" comments are skipped.
Layers parse_layers(std::string_view text);

// The table of this tree, src/layers.txt.
Layers layers_of_the_tree();

// The folder of the table a path under src/ belongs to: the longest one that holds it; "main" for a file directly
// in src/; empty when no folder of the table holds it.
std::string folder_of(const Layers& layers, const std::string& relative);

// Endings of the files the compiler is given, and of the files it reads only when they are included.
inline constexpr std::string_view kCompiledEndings[] = {".cpp", ".cc", ".cxx", ".c++", ".c"};
inline constexpr std::string_view kIncludedEndings[] = {".h",   ".hh",  ".hpp", ".hxx", ".h++",
                                                        ".inc", ".inl", ".ipp", ".tcc", ".def"};

bool has_ending(const std::filesystem::path& path, std::span<const std::string_view> endings);

// `path` relative to `src` when it lies inside it; empty otherwise.
std::string inside(const std::filesystem::path& src, const std::filesystem::path& path);

// Every file under `src` of a compiled or an included ending.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& src);

}  // namespace source_tree
