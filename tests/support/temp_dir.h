// A temporary folder removed with its contents when the fixture ends.
#pragma once
#include <filesystem>
#include <string>

namespace testkit {

class TempDir {
 public:
  TempDir();
  // A folder under `parent` (made when missing) instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as text; empty when missing.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace testkit
