/*
 * Holds secrets behind one interface in three ways: in a mutex-guarded map, as a refusal that
 * repeats a fixed reason, and through a module loaded on demand. The module variant fetches the
 * loaded store at the start of a call and then forwards the arguments, so a load failure comes
 * back as that call's error.
 */
#include "platform/credential_store.h"

#include "core/shared_module.h"

namespace credential_store {

Result<std::optional<std::string>> MemoryStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  // A missing item is a success holding nullopt, so callers can tell it from a store that failed.
  if (it == items_.end()) return std::optional<std::string>();
  // Copies the secret while the lock is held, so a later set or remove cannot change what the
  // caller received.
  return std::optional<std::string>(it->second);
}

Result<void> MemoryStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<void> MemoryStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  items_.erase({std::string(service), std::string(account)});
  return {};
}

namespace {

class UnavailableStore final : public Store {
 public:
  explicit UnavailableStore(std::string reason) : reason_(std::move(reason)) {}
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(reason_); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(reason_); }
  Result<void> remove(std::string_view, std::string_view) override { return fail(reason_); }

 private:
  std::string reason_;
};

class ModuleStore final : public Store {
 public:
  explicit ModuleStore(std::string file) : store_(std::move(file), kStoreEntry, kStoreAbi) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    auto store = loaded();
    if (!store) return fail(store.error());
    return (*store)->get(service, account);
  }
  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    auto store = loaded();
    if (!store) return fail(store.error());
    return (*store)->set(service, account, secret);
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    auto store = loaded();
    if (!store) return fail(store.error());
    return (*store)->remove(service, account);
  }

 private:
  // Only loading errors get the prefix here; errors from the opened store itself reach the caller
  // unchanged. The pointer is borrowed from store_, so callers must not delete it.
  Result<Store*> loaded() {
    auto store = store_.get();
    if (!store) return fail("Secret Service error: " + store.error());
    return store;
  }

  shared_module::Lazy<Store> store_;
};

}  // namespace

std::shared_ptr<Store> module_store(std::string file) { return std::make_shared<ModuleStore>(std::move(file)); }

std::shared_ptr<Store> unavailable_store(std::string reason) {
  return std::make_shared<UnavailableStore>(std::move(reason));
}

}  // namespace credential_store
