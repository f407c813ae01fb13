// Paths of the git module as the web interface receives them.
#pragma once
#include <string>

namespace git {

// `path` with every backslash turned into "/".
std::string slash_path(std::string path);

}  // namespace git
