#include "git/workspace_repo.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/git_utils.h"
#include "core/text.h"

namespace git {

namespace {

// One mutex per repository folder, kept while some command holds or waits for it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

Registry& registry() {
  // The process's: a repository folder is one place on disk, whichever state reaches it.
  static Registry instance;
  return instance;
}

std::shared_ptr<std::mutex> mutex_of(const std::string& key) {
  auto& [guard, locks] = registry();
  std::lock_guard lock(guard);
  if (auto existing = locks[key].lock()) return existing;
  // Forget the folders nobody holds any more before adding one.
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  auto made = std::make_shared<std::mutex>();
  locks[key] = made;
  return made;
}

Result<void> check_workspace_folder(const types::WorkspaceEntry& entry) {
  std::error_code ec;
  if (!std::filesystem::is_directory(entry.path, ec)) {
    return fail(fmt::format("The folder of workspace \"{}\" is missing: {}", entry.name, entry.path));
  }
  return {};
}

}  // namespace

std::string repository_folder_key(const std::filesystem::path& repo_path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(repo_path, ec);
  if (ec) canonical = std::filesystem::absolute(repo_path, ec);
  std::string key = canonical.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

RepoLock::~RepoLock() {
  if (mutex_) mutex_->unlock();
}

RepoLock lock_repository(const std::filesystem::path& repo_path) {
  std::string key = repository_folder_key(repo_path);
  auto mutex = mutex_of(key);
  mutex->lock();
  return RepoLock(std::move(mutex), std::move(key));
}

std::optional<RepoLock> try_lock_repository(const std::filesystem::path& repo_path) {
  std::string key = repository_folder_key(repo_path);
  auto mutex = mutex_of(key);
  if (!mutex->try_lock()) return std::nullopt;
  return RepoLock(std::move(mutex), std::move(key));
}

Result<void> RepositoryFolderChecks::check(const types::WorkspaceEntry& entry, const std::filesystem::path& repo_path) {
  if (auto folder = check_workspace_folder(entry); !folder) return folder;
  std::error_code ec;
  // A folder inside a repository is one too; with no ".git" here or above, git would find nothing, or find an
  // unrelated repository further up and answer for that one.
  std::vector<std::string> passed;
  for (std::filesystem::path at = repo_path;; at = at.parent_path()) {
    if (without_git_.contains(at.native())) break;
    if (std::filesystem::exists(at / ".git", ec)) return {};
    passed.push_back(at.native());
    if (at == at.parent_path() || at.empty()) break;
  }
  without_git_.insert(passed.begin(), passed.end());
  return fail(fmt::format("{} is not a git repository: no .git in it or in a folder above it", text::path_text(repo_path)));
}

Result<std::filesystem::path> RepositoryFolderChecks::repository_folder(const types::WorkspaceEntry& entry) {
  auto repo_path = git_utils::resolve_git_root(entry);
  if (!repo_path) {
    // A workspace folder that is gone has no git root either: say which is missing.
    if (auto folder = check_workspace_folder(entry); !folder) return fail(folder.error());
    return fail(repo_path.error());
  }
  if (auto checked = check(entry, *repo_path); !checked) return fail(checked.error());
  return std::move(*repo_path);
}

Result<WorkspaceRepo> lookup_workspace_repo(AppState& state, const std::string& workspace_id) {
  auto entry = state.workspace(workspace_id);
  if (!entry) return fail(entry.error());
  auto repo_path = RepositoryFolderChecks().repository_folder(*entry);
  if (!repo_path) return fail(repo_path.error());
  RepoLock lock = lock_repository(*repo_path);
  return WorkspaceRepo{std::move(*entry), std::move(*repo_path), std::move(lock)};
}

}  // namespace git
