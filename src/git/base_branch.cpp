/*
 * Finds the branch that others are compared with, going from cheap local sources to the network.
 * find_base_branch gathers the facts: the local remote HEAD, init.defaultBranch, and a remembered
 * or new ls-remote answer. choose_base_branch then decides from them without touching the network.
 * The remembered answers live in the application state and are shared by concurrent callers, so
 * their mutex is held for lookups and updates but not while the remote is being asked.
 */
#include "git/base_branch.h"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/git_utils.h"
#include "core/text.h"
#include "git/git.h"

namespace git {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFoundFor = std::chrono::minutes(10);
// Shorter than kFoundFor so that an unreachable remote is tried again soon: three minutes after
// asking, a failure is stale while an answer is still fresh.
constexpr auto kUnansweredFor = std::chrono::minutes(1);

struct Asked {
  std::optional<RemoteHeads> heads;  // none: the remote did not answer
  Clock::time_point at;
};

// What remotes said, by repository folder, remote and URL; a part of the state.
struct RemoteAnswers {
  // Guards both containers below; checking for a running query and registering a new one must
  // happen under one lock.
  std::mutex mutex;
  std::map<std::string, Asked, std::less<>> by_key;
  // Keys whose remote is being asked right now; a second caller finding its key here does not ask
  // again.
  std::set<std::string, std::less<>> asking;
};

bool tracking_exists(git_repository* repo, const std::string& remote, const std::string& branch) {
  git_oid id;
  return git_reference_name_to_id(&id, repo, ("refs/remotes/" + remote + "/" + branch).c_str()) == 0;
}

std::optional<std::string> init_default_branch(const std::filesystem::path& repo_root) {
  auto configured = run_git_text(repo_root, {"config", "--get", "init.defaultBranch"});
  // A failed command and an empty value both count as not configured.
  if (!configured || configured->empty()) return std::nullopt;
  return *configured;
}

// The candidates after the remote's own HEAD, in order, without repeats.
std::vector<std::string> fallback_names(const std::optional<std::string>& init_default) {
  std::vector<std::string> names;
  if (init_default) names.push_back(*init_default);
  for (const char* name : {"main", "master"}) {
    // With "master" configured the order is master, main; with "trunk" it is trunk, main, master.
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  }
  return names;
}

std::optional<RemoteHeads> ask_remote(const std::filesystem::path& repo_root, const std::string& remote,
                                      const std::optional<std::string>& init_default) {
  std::vector<std::string> args{"ls-remote", "--symref", remote, "HEAD"};
  // HEAD alone would not tell which fallback branches exist, so they are asked for in the same
  // call. Full reference names keep "main" from also matching a branch like "old/main".
  for (const std::string& name : fallback_names(init_default)) args.push_back("refs/heads/" + name);
  auto out = run_git_network(repo_root, std::move(args));
  if (!out) return std::nullopt;
  return parse_ls_remote_symref(*out);
}

}  // namespace

// Each line is split at its first tab. "ref: refs/heads/main", tab, "HEAD" sets symref to "main";
// a commit id, tab, "HEAD" confirms that HEAD has a commit; an id, tab, "refs/heads/main" adds
// "main" to the branches. Lines without a tab are skipped.
RemoteHeads parse_ls_remote_symref(std::string_view output) {
  constexpr std::string_view kHeads = "refs/heads/";
  RemoteHeads heads;
  std::optional<std::string> symref;
  bool head_has_commit = false;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline uses up the whole rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view left = line.substr(0, tab);
    const std::string_view name = text::trim(line.substr(tab + 1));
    if (left.starts_with("ref: ")) {
      const std::string_view target = left.substr(5);
      if (name == "HEAD" && target.starts_with(kHeads) && target.size() > kHeads.size()) {
        symref = std::string(target.substr(kHeads.size()));
      }
    } else if (name == "HEAD") {
      head_has_commit = true;
    } else if (name.starts_with(kHeads) && name.size() > kHeads.size()) {
      heads.branches.emplace_back(name.substr(kHeads.size()));
    }
  }
  // A bare repository's HEAD may name a branch that was never pushed to it: then HEAD has no commit line.
  if (symref && head_has_commit) heads.head = std::move(symref);
  return heads;
}

BaseBranch choose_base_branch(git_repository* repo, const std::string& remote, const std::optional<RemoteHeads>& asked,
                              const std::optional<std::string>& init_default) {
  BaseBranch base{.remote = remote, .branch = {}};
  // Returns with both fields empty, which no_base_branch_text reads as having no remote. The later
  // returns keep the remote's name even when no branch is found.
  if (remote.empty()) return base;
  if (std::string head = git_utils::remote_head_branch(repo, remote); !head.empty()) {
    base.branch = std::move(head);
    return base;
  }
  if (asked && asked->head) {
    base.branch = *asked->head;
    return base;
  }
  for (const std::string& name : fallback_names(init_default)) {
    // Once the remote has answered, its list alone counts: if it has only master, a leftover local
    // origin/main is passed over and master is chosen. Tracking references are used only without
    // an answer.
    const bool exists = asked ? std::ranges::find(asked->branches, name) != asked->branches.end()
                              : tracking_exists(repo, remote, name);
    if (exists) {
      base.branch = name;
      return base;
    }
  }
  return base;
}

BaseBranch find_base_branch(AppState& state, const std::filesystem::path& repo_root, RemoteQuery query) {
  auto repo = libgit2::open_repository(repo_root);
  if (!repo) return {};
  auto chosen = chosen_remote_name(repo->get());
  if (!chosen || !*chosen) return {};
  const std::string remote = **chosen;
  // A local remote HEAD settles the matter before any configuration is read or the shared state is
  // touched.
  if (std::string head = git_utils::remote_head_branch(repo->get(), remote); !head.empty()) {
    return BaseBranch{.remote = remote, .branch = std::move(head)};
  }
  const auto init_default = init_default_branch(repo_root);
  auto url = libgit2::remote_url(repo->get(), remote);
  // The URL is part of the key, so pointing the remote elsewhere does not reuse the old address's
  // answer.
  const std::string key = repo_root.string() + '\n' + remote + '\n' + (url && *url ? **url : std::string());

  auto& answers = state.part<RemoteAnswers>();
  std::optional<RemoteHeads> heads;
  {
    std::unique_lock hold(answers.mutex);
    const auto kept = answers.by_key.find(key);
    const auto now = Clock::now();
    // An answer that named no HEAD still counts as an answer and is kept for the longer time.
    const bool fresh = kept != answers.by_key.end() &&
                       now - kept->second.at < (kept->second.heads ? kFoundFor : kUnansweredFor);
    if (fresh || query == RemoteQuery::LocalOnly || answers.asking.contains(key)) {
      // Copied while locked, since another caller may overwrite the entry after the unlock. With
      // no entry `heads` stays none and the tracking references decide.
      if (kept != answers.by_key.end()) heads = kept->second.heads;
      hold.unlock();
      return choose_base_branch(repo->get(), remote, heads, init_default);
    }
    answers.asking.insert(key);
  }
  // Runs unlocked, so callers that can do with remembered or local data need not wait for the
  // network.
  heads = ask_remote(repo_root, remote, init_default);
  {
    std::lock_guard hold(answers.mutex);
    // Done under one lock with the store, so no caller sees the key neither being asked nor
    // answered. A failed query is stored too, replacing any earlier answer.
    answers.asking.erase(key);
    answers.by_key[key] = Asked{heads, Clock::now()};
  }
  return choose_base_branch(repo->get(), remote, heads, init_default);
}

std::optional<git_oid> base_tip(git_repository* repo, const BaseBranch& base) {
  if (!base.found()) return std::nullopt;
  git_oid id;
  // A found base may still lack this reference, as its name can come from the remote's answer
  // without a fetch.
  if (git_reference_name_to_id(&id, repo, ("refs/remotes/" + base.tracking_name()).c_str()) != 0) return std::nullopt;
  return id;
}

std::string no_base_branch_text(const BaseBranch& base) {
  if (base.remote.empty()) return "This repository has no remote to compare with.";
  return fmt::format(
      "No base branch found: {0} has no HEAD, and neither the remote nor init.defaultBranch names one. Set it with "
      "`git remote set-head {0} --auto` (or `git remote set-head {0} <branch>`).",
      base.remote);
}

}  // namespace git
