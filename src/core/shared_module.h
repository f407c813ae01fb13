// shared_module.h
// Parts of the program that bring large system libraries with them (the desktop window's toolkit, the Secret
// Service client, the audio library) are shared objects installed beside the program and loaded only when first
// used, so that a run which never needs them never maps them. Each module has one entry, a C function found by
// name, of the form
//     Object* entry(unsigned abi, Args... args, char* error, std::size_t error_size)
// which answers a new object (the caller owns it) or null with its reason written into `error`. A module and the
// program are built together; the ABI number, which changes with the interface, refuses a module of another
// build. A module stays loaded until the program ends.
#pragma once
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace shared_module {

// The folder of the running program (the target of /proc/self/exe), where its modules are installed.
Result<std::filesystem::path> program_dir();

// Loads the shared object `path` (a path, or a library name the system's loader searches for) for the rest of
// the run: its handle, or the loader's own text. Any thread; a library already loaded is not loaded twice.
Result<void*> load_library(const std::string& path);

// Loads `file` (a relative name is taken in program_dir()) and answers the address of its C function `name`.
// Fails with the loader's own text, e.g. "cannot load the module /opt/korvanth/x.so: ... No such file or
// directory". Any thread; a module already loaded is not loaded twice.
Result<void*> entry(const std::filesystem::path& file, const char* name);

// ---- The program's side ----

// Loads `file` and calls its entry `name` with `abi` and `args`: the object it made, or the loader's or the
// entry's reason.
template <class Object, class... Args>
Result<std::unique_ptr<Object>> make(const std::filesystem::path& file, const char* name, unsigned abi,
                                     Args... args) {
  auto found = entry(file, name);
  if (!found) return fail(found.error());
  using Entry = Object*(unsigned, Args..., char*, std::size_t);
  char error[1024] = {};
  Object* made = reinterpret_cast<Entry*>(*found)(abi, args..., error, sizeof error);
  if (made == nullptr) {
    return fail(error[0] != '\0' ? std::string(error) : "the module " + file.string() + " made nothing");
  }
  return std::unique_ptr<Object>(made);
}

// The object of a module that the first get() makes; a load that failed is tried again by the next get().
template <class Object>
class Lazy {
 public:
  Lazy(std::string file, const char* name, unsigned abi) : file_(std::move(file)), name_(name), abi_(abi) {}

  Result<Object*> get() {
    std::lock_guard lock(mutex_);
    if (!object_) {
      auto made = make<Object>(file_, name_, abi_);
      if (!made) return fail(made.error());
      object_ = std::move(*made);
    }
    return object_.get();
  }

 private:
  const std::string file_;
  const char* const name_;
  const unsigned abi_;
  std::mutex mutex_;
  std::unique_ptr<Object> object_;
};

// ---- The module's side ----

// The body of an entry: checks `abi` against the module's own `expected`, then runs `make` (which answers a
// Result of a unique_ptr) and hands its object over, or writes the reason into `error`. No exception leaves it.
template <class Make>
auto answer(unsigned abi, unsigned expected, char* error, std::size_t error_size, Make make) noexcept ->
    typename std::invoke_result_t<Make>::value_type::pointer {
  auto say = [&](std::string_view text) {
    if (error != nullptr && error_size > 0) {
      std::snprintf(error, error_size, "%.*s", static_cast<int>(text.size()), text.data());
    }
  };
  if (abi != expected) {
    say("the module belongs to another build of the program");
    return nullptr;
  }
  try {
    auto made = make();
    if (made) return made->release();
    say(made.error());
  } catch (const std::exception& e) {
    say(e.what());
  } catch (...) {
    say("the module failed");
  }
  return nullptr;
}

}  // namespace shared_module
