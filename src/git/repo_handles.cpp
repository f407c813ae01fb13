#include "git/repo_handles.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

namespace git {

namespace {

// What a file was when a handle was opened: a rewrite by git (a new file renamed over the old one) changes
// its inode, and any change its time or size.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileStamp& other) const {
    return exists == other.exists && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {true, info.st_ino, info.st_size, info.st_mtim};
}

std::string item_path(git_repository* repo, git_repository_item_t item) {
  git_buf buf = GIT_BUF_INIT;
  std::string path;
  if (git_repository_item_path(&buf, repo, item) == 0) path.assign(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  return path;
}

struct KeptHandle {
  std::string folder_key;
  std::string index_path;
  std::string config_path;
  FileStamp index;
  FileStamp config;
  std::shared_ptr<libgit2::Repository> repo;

  bool is_current(const std::string& key) const {
    return key == folder_key && stamp_of(index_path) == index && stamp_of(config_path) == config;
  }
};

// Workspace id to its kept handle, in the state. Destroyed with the state, which frees the handles.
struct Handles {
  std::mutex mutex;
  std::map<std::string, KeptHandle, std::less<>> by_workspace;
};

Handles& handles(AppState& state) { return state.part<Handles>(); }

}  // namespace

Result<std::shared_ptr<libgit2::Repository>> kept_repository(AppState& state, const WorkspaceRepo& found) {
  const std::string& key = found.lock.folder_key();
  auto& [mutex, by_workspace] = handles(state);
  {
    std::lock_guard lock(mutex);
    if (auto it = by_workspace.find(found.entry.id); it != by_workspace.end() && it->second.is_current(key)) {
      return it->second.repo;
    }
  }
  // Opened outside the map's lock; only holders of this folder's lock ask for this workspace's handle.
  auto opened = libgit2::open_repository(found.repo_path);
  if (!opened) return fail(opened.error());
  KeptHandle kept;
  kept.folder_key = key;
  kept.index_path = item_path(opened->get(), GIT_REPOSITORY_ITEM_INDEX);
  kept.config_path = item_path(opened->get(), GIT_REPOSITORY_ITEM_CONFIG);
  // Stamped before libgit2 first reads either file, so that a change from here on opens a new handle.
  kept.index = stamp_of(kept.index_path);
  kept.config = stamp_of(kept.config_path);
  kept.repo = std::make_shared<libgit2::Repository>(std::move(*opened));
  auto repo = kept.repo;
  std::lock_guard lock(mutex);
  by_workspace.insert_or_assign(found.entry.id, std::move(kept));
  return repo;
}

void forget_removed_workspaces(AppState& state) {
  auto& [mutex, by_workspace] = handles(state);
  std::vector<std::string> kept_ids;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, kept] : by_workspace) kept_ids.push_back(id);
  }
  if (kept_ids.empty()) return;
  {
    std::lock_guard lock(state.workspaces_mutex);
    std::erase_if(kept_ids, [&](const std::string& id) { return state.workspaces.contains(id); });
  }
  std::vector<std::shared_ptr<libgit2::Repository>> freed;  // freed after the map's lock is released
  std::lock_guard lock(mutex);
  for (const auto& id : kept_ids) {
    if (auto it = by_workspace.find(id); it != by_workspace.end()) {
      freed.push_back(std::move(it->second.repo));
      by_workspace.erase(it);
    }
  }
}

}  // namespace git
