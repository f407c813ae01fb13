// The Secret Service module's one exported entry (credential_store::kStoreEntry): the program loads this shared
// object at the first call on its credential store. Nothing else of the module is visible outside it.
#include <type_traits>

#include "platform/credential_store.h"
#include "platform/libsecret/libsecret_store.h"
#include "core/shared_module.h"

extern "C" __attribute__((visibility("default"))) credential_store::Store* korvanth_credential_store_open(
    unsigned abi, char* error, std::size_t error_size) {
  static_assert(std::is_same_v<decltype(korvanth_credential_store_open), credential_store::StoreEntry>);
  return shared_module::answer(abi, credential_store::kStoreAbi, error, error_size, [] {
    return Result<std::unique_ptr<credential_store::Store>>(libsecret_store::open());
  });
}
