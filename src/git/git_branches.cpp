#include "git/git_branches.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/commands.h"
#include "core/git_libgit2.h"
#include "core/git_utils.h"
#include "core/storage.h"
#include "core/text.h"
#include "git/git.h"
#include "git/workspace_repo.h"

namespace git {

namespace {

using BranchIterator = libgit2::Libgit2Ptr<git_branch_iterator, git_branch_iterator_free>;
using TreeBuilder = libgit2::Libgit2Ptr<git_treebuilder, git_treebuilder_free>;

// A workspace copied out of the map with what the branch commands need from the map, taken under
// one short hold of its lock, then its repository folder and that repository's lock.
struct BranchWorkspace {
  types::WorkspaceEntry entry;
  std::set<std::string> held;
  std::filesystem::path repo_path;
  RepoLock lock;
};

Result<BranchWorkspace> find_branch_workspace(AppState& state, const std::string& workspace_id) {
  types::WorkspaceEntry entry;
  std::set<std::string> held;
  {
    std::lock_guard lock(state.workspaces_mutex);
    auto it = state.workspaces.find(workspace_id);
    if (it == state.workspaces.end()) return fail("workspace not found");
    entry = it->second;
    held = held_branches(state.workspaces, it->second);
  }
  auto repo_path = git_utils::resolve_git_root(entry);
  if (!repo_path) return fail(repo_path.error());
  RepoLock lock = lock_repository(*repo_path);
  return BranchWorkspace{std::move(entry), std::move(held), std::move(*repo_path), std::move(lock)};
}

// Keeps the entries that stand for the checkout at `repo_path` in step with the branch it now holds:
// every entry with worktree information whose folder is that checkout (a worktree workspace, or the
// primary worktree of a main workspace), so that the branch list and a later rename work on the branch
// the folder really holds. A name that was the old branch's name follows too. A failed write of
// "workspaces.json" is logged; the change stays in memory and goes out with the next write.
void follow_checkout(AppState& state, const std::filesystem::path& repo_path, const std::string& branch) {
  const std::string folder = repository_folder_key(repo_path);
  std::lock_guard lock(state.workspaces_mutex);
  bool changed = false;
  for (auto& [id, entry] : state.workspaces) {
    if (!entry.worktree || entry.worktree->branch == branch) continue;
    auto root = git_utils::resolve_git_root(entry);
    if (!root || repository_folder_key(*root) != folder) continue;
    if (entry.name == entry.worktree->branch) entry.name = branch;
    entry.worktree->branch = branch;
    changed = true;
  }
  if (!changed) return;
  if (auto saved = storage::write_workspace_map(state.workspaces_path, state.workspaces); !saved) {
    fmt::print(stderr, "[git] checkout: workspaces.json not written: {}\n", saved.error());
  }
}

int64_t last_commit_time(git_repository* repo, git_reference* ref) {
  const git_oid* target = git_reference_target(ref);
  if (target == nullptr) return 0;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, target) != 0) return 0;
  libgit2::Commit commit(raw);
  return static_cast<int64_t>(git_commit_time(commit.get()));
}

// The tree HEAD stands for before a checkout: its commit's tree, or an empty tree when HEAD is unborn.
Result<libgit2::Tree> current_tree(git_repository* repo) {
  if (auto tree = libgit2::head_tree(repo)) return std::move(*tree);
  git_treebuilder* builder_raw = nullptr;
  if (git_treebuilder_new(&builder_raw, repo, nullptr) != 0) return fail(libgit2::last_message());
  TreeBuilder builder(builder_raw);
  git_oid empty;
  if (git_treebuilder_write(&empty, builder.get()) != 0) return fail(libgit2::last_message());
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo, &empty) != 0) return fail(libgit2::last_message());
  return libgit2::Tree(tree_raw);
}

// Puts HEAD back where a failed checkout found it: a branch name (possibly unborn) or a commit.
struct HeadPosition {
  std::optional<std::string> symbolic;
  std::optional<git_oid> detached;

  static std::optional<HeadPosition> read(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") != 0) return std::nullopt;
    libgit2::Reference head(raw);
    HeadPosition position;
    if (const char* target = git_reference_symbolic_target(head.get())) position.symbolic = target;
    if (const git_oid* oid = git_reference_target(head.get())) position.detached = *oid;
    return position;
  }
  void restore(git_repository* repo) const {
    if (symbolic) {
      (void)git_repository_set_head(repo, symbolic->c_str());
    } else if (detached) {
      (void)git_repository_set_head_detached(repo, &*detached);
    }
  }
};

Result<void> checkout_named_branch(git_repository* repo, const std::string& name, bool is_held) {
  if (auto done = checkout_branch(repo, name); !done) {
    return fail(format_branch_checkout_error(done.error(), name, is_held ? std::optional(name) : std::nullopt));
  }
  return {};
}

// {"branches": [{"last_commit", "name"}, ...]}, keys in name order.
Result<commands::Value> branches_answer(AppState& state, const std::string& workspace_id) {
  auto branches = list_git_branches(state, workspace_id);
  if (!branches) return fail(branches.error());
  commands::Value list = commands::Value::array();
  for (const auto& branch : *branches) list.push_back({{"last_commit", branch.last_commit}, {"name", branch.name}});
  return commands::Value{{"branches", std::move(list)}};
}

}  // namespace

std::set<std::string> held_branches(const storage::WorkspaceMap& workspaces, const types::WorkspaceEntry& entry) {
  const std::string& main_id = entry.parent_id ? *entry.parent_id : entry.id;
  std::set<std::string> held;
  for (const auto& [id, other] : workspaces) {
    if (other.kind != types::WorkspaceKind::Worktree || other.parent_id != main_id || !other.worktree) continue;
    held.insert(other.worktree->branch);
  }
  return held;
}

Result<void> checkout_branch(git_repository* repo, const std::string& name) {
  const std::string ref_name = "refs/heads/" + name;
  git_reference* branch_raw = nullptr;
  if (git_reference_lookup(&branch_raw, repo, ref_name.c_str()) != 0) return fail(libgit2::last_message());
  libgit2::Reference branch(branch_raw);
  git_object* target_raw = nullptr;
  if (git_reference_peel(&target_raw, branch.get(), GIT_OBJECT_TREE) != 0) return fail(libgit2::last_message());
  libgit2::Object target(target_raw);
  auto baseline = current_tree(repo);
  if (!baseline) return fail(baseline.error());
  const auto before = HeadPosition::read(repo);

  // HEAD moves first, so that a branch held by another worktree is refused before any file changes;
  // the checkout then compares against the tree HEAD stood for, so that the old branch's files are
  // replaced rather than kept as changes.
  if (git_repository_set_head(repo, ref_name.c_str()) != 0) return fail(libgit2::last_message());
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  options.baseline = baseline->get();
  if (git_checkout_tree(repo, target.get(), &options) != 0) {
    std::string message = libgit2::last_message();
    if (before) before->restore(repo);
    return fail(std::move(message));
  }
  return {};
}

std::string format_branch_checkout_error(const std::string& message, const std::string& name,
                                         const std::optional<std::string>& held) {
  if (message.find("linked repository") == std::string::npos &&
      message.find("current HEAD of a linked") == std::string::npos) {
    return message;
  }
  if (held) return "\"" + *held + "\" is already open in the sidebar. Select it there to switch branches.";
  return "\"" + name + "\" is already checked out in another worktree. Open it from the sidebar instead.";
}

namespace {

// The characters that change the direction of the text around them: a name holding one can read as another.
bool has_direction_control(std::string_view name) {
  constexpr std::string_view kControls[] = {
      "\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
      "\u2066", "\u2067", "\u2068", "\u2069",
  };
  return std::ranges::any_of(kControls, [&](std::string_view control) { return name.find(control) != std::string_view::npos; });
}

}  // namespace

Result<bool> is_valid_branch_name(const std::string& name) {
  // What git's own check lets through but git then refuses or takes for something else: "@" and "HEAD" name
  // the current branch, "refs/..." reads as a full reference, and a long name fails as a file name.
  if (name.size() > kMaxBranchNameBytes || name == "@" || name == "HEAD" || name.starts_with("refs/") ||
      has_direction_control(name)) {
    return false;
  }
  auto run = run_git("/", {"check-ref-format", "--branch", name});
  if (!run) return fail("Failed to run git: " + run.error());
  // git prints the name it accepted; anything else (an expansion, a name cut short) is not this name.
  return run->success() && run->out == name + "\n";
}

Result<void> check_branch_name(const std::string& name) {
  if (name.size() > kMaxBranchNameBytes) {
    return fail(fmt::format("Branch name is too long: {} bytes (at most {}).", name.size(), kMaxBranchNameBytes));
  }
  auto valid = is_valid_branch_name(name);
  if (!valid) return fail(valid.error());
  if (!*valid) return fail(fmt::format("\"{}\" is not a valid branch name.", name));
  return {};
}

Result<std::vector<BranchInfo>> list_git_branches(AppState& state, const std::string& workspace_id) {
  auto found = find_branch_workspace(state, workspace_id);
  if (!found) return fail(found.error());
  auto repo = libgit2::open_repository(found->repo_path);
  if (!repo) return fail(repo.error());

  std::string current;
  if (found->entry.worktree && !found->entry.worktree->branch.empty()) {
    current = found->entry.worktree->branch;
  } else {
    current = libgit2::head_short_name(repo->get()).value_or("");
  }

  git_branch_iterator* iter_raw = nullptr;
  if (int rc = git_branch_iterator_new(&iter_raw, repo->get(), GIT_BRANCH_LOCAL); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  BranchIterator iter(iter_raw);
  std::vector<BranchInfo> branches;
  git_reference* ref_raw = nullptr;
  git_branch_t type;
  int rc = 0;
  while ((rc = git_branch_next(&ref_raw, &type, iter.get())) == 0) {
    libgit2::Reference ref(ref_raw);
    const char* name = nullptr;
    if (git_branch_name(&name, ref.get()) != 0 || name == nullptr || *name == '\0' || !text::is_valid_utf8(name)) {
      continue;
    }
    if (found->held.contains(name) && name != current) continue;
    branches.push_back({name, last_commit_time(repo->get(), ref.get())});
  }
  if (rc != GIT_ITEROVER) return fail(libgit2::error_text(rc));
  std::stable_sort(branches.begin(), branches.end(),
                   [](const BranchInfo& a, const BranchInfo& b) { return a.last_commit > b.last_commit; });
  return branches;
}

Result<void> create_git_branch(AppState& state, const std::string& workspace_id, const std::string& name) {
  if (auto valid = check_branch_name(name); !valid) return valid;
  auto found = find_branch_workspace(state, workspace_id);
  if (!found) return fail(found.error());
  auto repo = libgit2::open_repository(found->repo_path);
  if (!repo) return fail(repo.error());
  git_reference* head_ref_raw = nullptr;
  if (int rc = git_repository_head(&head_ref_raw, repo->get()); rc != 0) return fail(libgit2::error_text(rc));
  libgit2::Reference head_ref(head_ref_raw);
  git_object* head_raw = nullptr;
  if (int rc = git_reference_peel(&head_raw, head_ref.get(), GIT_OBJECT_COMMIT); rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  libgit2::Object head(head_raw);
  git_reference* created_raw = nullptr;
  if (int rc = git_branch_create(&created_raw, repo->get(), name.c_str(),
                                 reinterpret_cast<const git_commit*>(head.get()), 0);
      rc != 0) {
    return fail(libgit2::error_text(rc));
  }
  libgit2::Reference created(created_raw);
  if (auto done = checkout_named_branch(repo->get(), name, found->held.contains(name)); !done) return done;
  follow_checkout(state, found->repo_path, name);
  return {};
}

Result<void> checkout_git_branch(AppState& state, const std::string& workspace_id, const std::string& name) {
  auto found = find_branch_workspace(state, workspace_id);
  if (!found) return fail(found.error());
  auto repo = libgit2::open_repository(found->repo_path);
  if (!repo) return fail(repo.error());
  if (auto done = checkout_named_branch(repo->get(), name, found->held.contains(name)); !done) return done;
  follow_checkout(state, found->repo_path, name);
  return {};
}

void register_branch_commands(commands::Registry& registry) {
  using commands::body;
  using commands::required;
  const auto id = required<std::string>("workspaceId");
  const auto name = required<std::string>("name");
  registry.add("list_git_branches", body(branches_answer, id));
  registry.add("create_git_branch", body(create_git_branch, id, name));
  registry.add("checkout_git_branch", body(checkout_git_branch, id, name));
}

}  // namespace git
