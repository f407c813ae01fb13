// The base branch of a repository: the remote branch that a branch without upstream is compared with (how far
// it is ahead, whether it has anything to ship) and that a pull request targets.
// A clone knows it as <remote>/HEAD; a remote added with `git remote add` and pushed to has no such reference.
// On a user's network action (a pull request) the remote itself may then be asked (`git ls-remote --symref
// <remote> HEAD`, within the network time limit); on anything else (the polls of the page) only local references
// are read, since asking a remote runs the repository's transport settings (`core.sshCommand`, an upload-pack
// command) and talks to the network. Without an answer: what the remote said when last asked, else the
// remote-tracking branch named by init.defaultBranch, "main" or "master", first that exists.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/git_libgit2.h"
#include "api/state.h"

namespace git {

struct BaseBranch {
  std::string remote;  // the chosen remote ("origin" when there is one); empty when the repository has none
  std::string branch;  // e.g. "main"; empty when no base branch could be found
  bool found() const { return !branch.empty(); }
  // "origin/main"
  std::string tracking_name() const { return remote + "/" + branch; }
};

// What ls-remote said about the remote: the branch its HEAD names and the branches it has of those asked for.
struct RemoteHeads {
  std::optional<std::string> head;  // the branch HEAD points at, only when that branch exists on the remote
  std::vector<std::string> branches;
};

// Reads the output of `git ls-remote --symref <remote> HEAD refs/heads/...`.
RemoteHeads parse_ls_remote_symref(std::string_view output);

// Whether finding the base branch may ask the remote: only for an action of the user that talks to it anyway.
enum class RemoteQuery { LocalOnly, MayAskRemote };

// The base branch of the repository at `repo_root`. Asking the remote (only with MayAskRemote) is remembered in
// `state` for a while (a found branch for ten minutes, a remote that did not answer for one); while another caller
// is asking, the answer goes without it. LocalOnly reads what was remembered, whatever its age, and local refs.
BaseBranch find_base_branch(AppState& state, const std::filesystem::path& repo_root, RemoteQuery query);

// The same with what the remote said given (none: it could not be asked), without a state: the decision alone.
BaseBranch choose_base_branch(git_repository* repo, const std::string& remote,
                              const std::optional<RemoteHeads>& asked, const std::optional<std::string>& init_default);

// The commit the base branch's remote-tracking reference points at; none when it was never fetched.
std::optional<git_oid> base_tip(git_repository* repo, const BaseBranch& base);

// The text shown where no base branch could be found: what is missing and the command that sets it.
std::string no_base_branch_text(const BaseBranch& base);

}  // namespace git
