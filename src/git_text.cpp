/*
 * Replaces separators in the by-value copy, leaving the caller's string unchanged.
 */
#include "git_text.h"

#include <algorithm>

namespace git {

std::string slash_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace git
