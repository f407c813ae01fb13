// The shared application state: one object for the whole run, handed to every command by shared pointer. It holds
// what every feature reads (the stores, the paths, the credential store); each feature keeps its own runtime state
// (agent sessions and the sidecar client, terminals, dictation, repository handles, cloud-run watchers, the
// windows, ...) in a part of its own, declared in its folder and reached through `part<T>()`. What a feature keeps
// process-wide instead says why where it is kept (a lock of a folder on disk, the process's threads). Every member has its own mutex and no lock covers two members; the workspace map is locked before
// any feature's lock where a command holds both. Changes of the workspace map rewrite "workspaces.json" before its
// lock is released.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "core/result.h"
#include "core/storage.h"
#include "core/types.h"
#include "platform/credential_store.h"

struct AppState {
  // Without a credential store, every use of one answers that none is set up.
  AppState(std::filesystem::path data_dir_, storage::WorkspaceMap workspaces_, types::AppSettings settings_,
           types::AppKeys keys_, std::shared_ptr<credential_store::Store> credentials_ = nullptr);

  // Fixed at start; read without a lock.
  const std::filesystem::path data_dir;
  const std::filesystem::path workspaces_path;
  const std::filesystem::path settings_path;
  const std::filesystem::path keys_path;
  const std::filesystem::path db_path;
  // The system's secret store, the only place of the product session; it locks for itself.
  const std::shared_ptr<credential_store::Store> credentials;

  std::mutex workspaces_mutex;
  storage::WorkspaceMap workspaces;

  std::mutex settings_mutex;
  types::AppSettings settings;

  std::mutex keys_mutex;
  types::AppKeys keys;

  // Copies out under the member's lock.
  types::AppSettings settings_copy();
  types::AppKeys keys_copy();
  Result<types::WorkspaceEntry> workspace(const std::string& workspace_id);

  // The runtime state of one feature, of a type the feature declares: made (default-constructed) on first use,
  // one per type for the whole run, never removed. The reference stays valid as long as the state.
  template <class Part>
  Part& part() {
    std::lock_guard lock(parts_mutex_);
    auto& slot = parts_[std::type_index(typeid(Part))];
    if (!slot) slot = std::make_shared<Part>();
    return *static_cast<Part*>(slot.get());
  }

 private:
  std::mutex parts_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> parts_;
};

using SharedAppState = std::shared_ptr<AppState>;
