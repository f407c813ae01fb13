// Results of the git module as the web interface receives them.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace git {

struct GitFileDiff {
  std::string path;
  std::string diff;
  bool operator==(const GitFileDiff&) const = default;
};

struct GitCommitDiff {
  std::string path;
  std::string status;
  std::string diff;
  bool operator==(const GitCommitDiff&) const = default;
};

struct GitFileStatus {
  std::string path;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool operator==(const GitFileStatus&) const = default;
};

}  // namespace git
