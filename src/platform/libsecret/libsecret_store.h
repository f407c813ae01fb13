// The credential store over the freedesktop Secret Service (libsecret): GNOME Keyring, KeePassXC and the like.
// Each item carries the attributes "service" and "account", so that the user can find the program's items with
// the keyring's own tools (`secret-tool lookup service com.korvanth.app account ...`). It is built into the
// Secret Service module (libsecret_module.cpp), which the program loads through credential_store::module_store.
#pragma once
#include <memory>

#include "platform/credential_store.h"

namespace libsecret_store {

// The store of the user's session bus. Nothing is contacted until the first call; a machine without a
// running Secret Service gets an error text that says so on every call.
std::unique_ptr<credential_store::Store> open();

}  // namespace libsecret_store
