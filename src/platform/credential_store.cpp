#include "platform/credential_store.h"

namespace credential_store {

Result<std::optional<std::string>> MemoryStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>();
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

}  // namespace

std::shared_ptr<Store> unavailable_store(std::string reason) {
  return std::make_shared<UnavailableStore>(std::move(reason));
}

}  // namespace credential_store
