/*
 * Makes uniquely named folders for tests and deletes them on destruction, and reads and writes
 * whole files in binary mode, so bytes pass unchanged.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::filesystem::create_directories(parent);
  // mkdtemp replaces the six X characters in place, so this must be a writable string; afterwards
  // it holds the real name.
  std::string pattern = (parent / "korvanth-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical form, so that tests comparing against realpath results agree.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // The error code overloads keep the destructor from throwing. Owner rights are added back first,
  // so a folder that a test made read-only can still be emptied.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testkit
