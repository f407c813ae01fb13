#include "core/shared_module.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace shared_module {

Result<std::filesystem::path> program_dir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program (/proc/self/exe): " + ec.message());
  return self.parent_path();
}

Result<void*> load_library(const std::string& path) {
  // Never unloaded: the toolkits keep threads and registered types alive until the program ends. dlerror() is
  // kept per thread, so the text read right after a failing call is that call's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return fail(text ? text : "unknown error");
  }
  return handle;
}

Result<void*> entry(const std::filesystem::path& file, const char* name) {
  std::filesystem::path path = file;
  if (path.is_relative()) {
    auto dir = program_dir();
    if (!dir) return fail(dir.error());
    path = *dir / file;
  }
  auto handle = load_library(path.string());
  if (!handle) {
    // The loader's text names the file itself for most failures.
    const std::string& why = handle.error();
    if (why.starts_with(path.string() + ": ")) return fail("cannot load the module " + why);
    return fail("cannot load the module " + path.string() + ": " + why);
  }
  void* address = ::dlsym(*handle, name);
  if (address == nullptr) return fail("the module " + path.string() + " has no entry " + name);
  return address;
}

}  // namespace shared_module
