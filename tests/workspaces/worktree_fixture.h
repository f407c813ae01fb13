// A main workspace over a real git repository "myrepo", with HOME in a temporary folder so that worktrees
// are made under <home>/korvanth/worktrees/myrepo. Optionally a bare "origin" to push to.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/app_server.h"
#include "support/fake_app_server.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspaces/workspaces.h"
#include "registry_fixture.h"
#include "workspaces/worktrees.h"

namespace testkit {

// Polls `done` for up to 10 s.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process id of the workspace's Codex agent server; 0 without a session.
inline pid_t session_pid(AppState& state, const std::string& id) {
  std::lock_guard lock(agents::runtime(state).sessions_mutex);
  auto it = agents::runtime(state).sessions.find(id);
  return it == agents::runtime(state).sessions.end() ? 0 : std::get<agents::AgentSession::Codex>(it->second.backend)->pid();
}

struct WorktreeRepo {
  explicit WorktreeRepo(types::AppSettings settings = {}) : r({}, std::move(settings)), repo(r.dir / "myrepo") {
    env.set("HOME", home.path().string());
    env.set("USERPROFILE", std::nullopt);
    repo.write("a.txt", "a\n");
    first_commit = repo.commit_all("first");
    auto added = workspaces::add_workspace(*r.state, repo.path().string(), std::nullopt, "gh-1");
    if (!added) throw std::runtime_error(added.error());
    main = added->entry;
    std::lock_guard lock(r.state->workspaces_mutex);
    for (const auto& [id, entry] : r.state->workspaces) {
      if (entry.parent_id == main.id) primary_id = id;
    }
  }

  // A bare repository added as the remote `name`, with main pushed to it.
  GitRepo add_remote(const std::string& name) {
    auto bare = GitRepo::bare(r.dir / (name + ".git"));
    repo.git({"remote", "add", name, bare.path().string()});
    repo.git({"push", "-q", name, "main"});
    return bare;
  }

  std::filesystem::path worktrees_dir() const { return home / "korvanth/worktrees/myrepo"; }

  types::WorkspaceEntry add(const std::string& branch) {
    auto added = workspaces::add_worktree(*r.state, {}, main.id, branch);
    if (!added) throw std::runtime_error(added.error());
    return added->entry;
  }

  std::optional<types::WorkspaceEntry> entry(const std::string& id) {
    auto found = r.state->workspace(id);
    return found ? std::optional(*found) : std::nullopt;
  }

  bool branch_exists(const std::string& branch) const {
    return repo.try_git({"show-ref", "--verify", "-q", "refs/heads/" + branch}).exit_code == 0;
  }

  Registry r;
  TempDir home;
  ScopedEnv env;
  GitRepo repo;
  std::string first_commit;
  types::WorkspaceEntry main;
  std::string primary_id;
};

// A WorktreeRepo whose Codex executable is a fake agent server.
struct AgentRepo {
  static types::AppSettings with_codex(const FakeAppServer& server) {
    types::AppSettings settings;
    settings.codex_bin = server.executable().string();
    return settings;
  }

  FakeAppServer fake;
  WorktreeRepo w{with_codex(fake)};
  agents::AgentHost host{std::make_shared<RecordingSink>(), "test"};
};

}  // namespace testkit
