// The namespace rule of the source tree: a top-level namespace is declared in one folder of src/layers.txt only,
// and a namespace that carries a folder's name lives in that folder (`git::` in src/git, `github::` in
// src/github), so that a qualified name says where its code is. A block that only forward-declares classes of
// another folder (`namespace commands { class Registry; }`) declares nothing there; it names that folder as an
// include would, so only a folder that the table lets it include.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "layout/source_tree.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace source_tree;

// `text` without its comments, string and character literals (each left as an empty "") and preprocessor lines.
std::string code_of(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (text.substr(i).starts_with("//")) {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (text.substr(i).starts_with("/*")) {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      out += ' ';
      continue;
    }
    if (c == 'R' && text.substr(i).starts_with("R\"")) {
      const auto open = text.find('(', i);
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const auto end = open == std::string_view::npos ? open : text.find(close, open);
      i = end == std::string_view::npos ? text.size() : end + close.size();
      out += "\"\"";
      continue;
    }
    const bool digit_separator = c == '\'' && i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]));
    if ((c == '"' || c == '\'') && !digit_separator) {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      out += "\"\"";
      line_start = false;
      continue;
    }
    if (c == '#' && line_start) {
      // To the end of the line, and of the lines a trailing backslash carries on to.
      while (i < text.size() && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '\n') line_start = true;
    else if (c != ' ' && c != '\t') line_start = false;
    out += c;
    ++i;
  }
  return out;
}

// Identifiers, "::" and every other character that is not white space, in order.
std::vector<std::string> tokens_of(std::string_view code) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < code.size();) {
    const auto c = static_cast<unsigned char>(code[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalpha(c) || c == '_') {
      std::size_t j = i;
      while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_')) ++j;
      tokens.emplace_back(code.substr(i, j - i));
      i = j;
    } else if (code.substr(i).starts_with("::")) {
      tokens.emplace_back("::");
      i += 2;
    } else {
      tokens.emplace_back(1, code[i++]);
    }
  }
  return tokens;
}

bool is_identifier(const std::string& token) {
  return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

// The top-level namespaces of a source text: those it declares something in (a block of a named namespace at file
// scope, or one named inside it, that holds more than forward declarations of classes), and those it only names
// (blocks of forward declarations). Aliases ("namespace fs = ...") and using-directives declare nothing; an
// anonymous namespace is not a named one.
struct Namespaces {
  std::set<std::string> declared;
  std::set<std::string> named_only;
};
Namespaces namespaces_of(std::string_view text) {
  const auto tokens = tokens_of(code_of(text));
  std::set<std::string> declared, opened;
  // One entry per open brace: the top-level namespace it belongs to ("" for none) and whether it opened a
  // namespace; the statement read so far at the innermost namespace's own level.
  struct Brace {
    std::string top;
    bool is_namespace;
  };
  std::vector<Brace> braces;
  std::vector<std::string> statement;
  auto in_namespaces_only = [&] {
    return std::ranges::all_of(braces, [](const Brace& brace) { return brace.is_namespace; });
  };
  auto current_top = [&] { return braces.empty() ? std::string() : braces.front().top; };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "namespace" && in_namespaces_only()) {
      std::size_t j = i + 1;
      std::string first;
      while (j < tokens.size() && (is_identifier(tokens[j]) || tokens[j] == "::")) {
        if (first.empty() && tokens[j] != "::" && tokens[j] != "inline") first = tokens[j];
        ++j;
      }
      if (j < tokens.size() && tokens[j] == "{") {
        const std::string top = braces.empty() ? first : (first.empty() ? std::string() : current_top());
        if (!top.empty()) opened.insert(top);
        braces.push_back({top, true});
        statement.clear();
        i = j;
        continue;
      }
      while (j < tokens.size() && tokens[j] != ";") ++j;  // an alias
      i = j;
      continue;
    }
    if (token == "{") {
      braces.push_back({current_top(), false});
      continue;
    }
    if (token == "}") {
      if (braces.empty()) continue;
      const bool closed_a_block = !braces.back().is_namespace;
      braces.pop_back();
      if (closed_a_block && in_namespaces_only()) {
        // A definition with a body (a class, a function) at a namespace's own level.
        if (!current_top().empty()) declared.insert(current_top());
        statement.clear();
      }
      continue;
    }
    if (!in_namespaces_only()) continue;
    statement.push_back(token);
    if (token != ";") continue;
    const bool forward_declaration =
        statement.size() == 3 && (statement[0] == "class" || statement[0] == "struct") && is_identifier(statement[1]);
    const bool using_directive = statement.size() >= 2 && statement[0] == "using" && statement[1] == "namespace";
    if (!forward_declaration && !using_directive && !current_top().empty()) declared.insert(current_top());
    statement.clear();
  }
  Namespaces found{.declared = declared};
  std::ranges::set_difference(opened, declared, std::inserter(found.named_only, found.named_only.end()));
  return found;
}

TEST(NamespaceRules, ReadWhatABlockDeclares) {
  struct Case {
    std::string text;
    std::set<std::string> declared;
    std::set<std::string> named_only = {};
  };
  for (const auto& c : std::vector<Case>{
           {"namespace git {\nvoid run();\n}\n", {"git"}},
           {"namespace agents::app_server {\nclass WorkspaceSession {};\n}\n", {"agents"}},
           {"namespace commands {\nclass Registry;\n}\nnamespace api {\nstruct AppHandle;\n}\n", {}, {"api", "commands"}},
           {"namespace fs = std::filesystem;\nusing namespace std::chrono_literals;\nint x;\n", {}},
           {"namespace {\nint helper() { return 1; }\n}\n", {}},
           {"namespace db {\nnamespace branches {\nint find();\n}\n}\n", {"db"}},
           {"namespace db {\nnamespace {\nint helper();\n}\n}\n", {"db"}},
           {"// namespace comment { int x; }\n#define OPEN namespace macro {\nconst char* s = \"namespace str { int y; }\";\n",
            {}},
           {"namespace lib {\nstruct S { namespace_like x; };\n}\nnamespace other {\nusing namespace lib;\n}\n", {"lib"},
            {"other"}},
           {"namespace a {\nint f() { return R\"x(namespace b { int z; })x\"[0]; }\n}\n", {"a"}},
           {"namespace a {\nconstexpr int k = 10'000;\n}\nnamespace b {\nchar q = '\"';\n}\n", {"a", "b"}},
       }) {
    const auto found = namespaces_of(c.text);
    EXPECT_EQ(found.declared, c.declared) << c.text;
    EXPECT_EQ(found.named_only, c.named_only) << c.text;
  }
}

// The namespaces of every source file, by the folder of the table the file belongs to.
struct TreeNamespaces {
  std::map<std::string, std::set<std::string>> declaring_folders;  // namespace to the folders declaring it
  std::map<std::string, std::set<std::string>> named_by;           // namespace to the files that only name it
};
TreeNamespaces namespaces_of_the_tree(const Layers& layers) {
  const fs::path src = testkit::source_dir() / "src";
  TreeNamespaces tree;
  for (const auto& file : source_files(src)) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string relative = inside(src, file);
    const auto found = namespaces_of(text.str());
    for (const auto& name : found.declared) tree.declaring_folders[name].insert(folder_of(layers, relative));
    for (const auto& name : found.named_only) tree.named_by[name].insert(relative);
  }
  return tree;
}

TEST(NamespaceRules, EachTopLevelNamespaceLivesInOneFolder) {
  const Layers layers = layers_of_the_tree();
  const auto folders_of = namespaces_of_the_tree(layers).declaring_folders;
  ASSERT_TRUE(folders_of.contains("git"));
  for (const auto& [name, folders] : folders_of) {
    EXPECT_EQ(folders.size(), 1u) << "namespace " << name << " is declared in " << folders.size() << " folders: "
                                  << ::testing::PrintToString(folders);
  }
  // A namespace named like a folder of the table belongs to that folder.
  for (const auto& [folder, below] : layers) {
    const std::string name = fs::path(folder).filename().string();
    auto it = folders_of.find(name);
    if (it == folders_of.end()) continue;
    EXPECT_EQ(it->second, std::set<std::string>{folder}) << "namespace " << name;
  }
}

// A forward declaration names a class of another folder as an include of its header would: only of a folder that
// the table lets the declaring file's folder include (api/ names no agents or shell type, say).
TEST(NamespaceRules, ForwardDeclarationsNameOnlyFoldersBelow) {
  const Layers layers = layers_of_the_tree();
  const auto tree = namespaces_of_the_tree(layers);
  for (const auto& [name, files] : tree.named_by) {
    auto owner = tree.declaring_folders.find(name);
    if (owner == tree.declaring_folders.end() || owner->second.size() != 1) continue;  // not a namespace of the tree
    const std::string& owning_folder = *owner->second.begin();
    for (const auto& file : files) {
      const std::string folder = folder_of(layers, file);
      EXPECT_TRUE(folder == owning_folder || layers.at(folder).contains(owning_folder))
          << file << " forward-declares a class of namespace " << name << " (" << owning_folder << "), which "
          << folder << " may not include";
    }
  }
}

}  // namespace
