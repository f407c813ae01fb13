// The system's store of secrets, in the place of the macOS Keychain: items named by a service and an account,
// each holding one secret text. The program keeps its product session only here, never in its own files.
// The Secret Service implementation lives in platform/libsecret/, loaded as a module; tests use the in-memory store.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace credential_store {

class Store {
 public:
  virtual ~Store() = default;
  // The secret of the item, or none when there is no such item; fails with the store's own error text.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the item; an item that does not exist counts as removed.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// Items kept in this process's memory only: for tests.
class MemoryStore final : public Store {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// A store that answers every call with `reason`: where the program has no way to keep secrets safely it says
// so, rather than keeping them anywhere else.
std::shared_ptr<Store> unavailable_store(std::string reason);

// ---- The Secret Service module ----
// The Secret Service store (platform/libsecret/) is a module beside the program (core/shared_module.h), so
// that the program maps libsecret and GLib only once a secret is asked for. Its entry, kStoreEntry, is a
// StoreEntry; kStoreAbi changes with this header.
inline constexpr const char* kSecretServiceModule = "korvanth-secret-service.so";
inline constexpr const char* kStoreEntry = "korvanth_credential_store_open";
inline constexpr unsigned kStoreAbi = 1;
extern "C" {
using StoreEntry = Store*(unsigned abi, char* error, std::size_t error_size);
}

// A store that loads the module `file` (a relative name is taken beside the program) at its first call and
// passes every call to the store the module opens. While the module cannot be loaded, every call fails with
// "Secret Service error: " and the loader's text.
std::shared_ptr<Store> module_store(std::string file = kSecretServiceModule);

}  // namespace credential_store
