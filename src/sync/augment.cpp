/*
 * Registers a workspace's repository with the cloud service in the background, at most one run per
 * workspace at a time. The repository id comes from the database when recorded; otherwise it is
 * derived from GitHub or generated, and the repository and branch rows are written first. The id
 * is then posted with the account's access token. Failures of the background run end in the log,
 * not with the caller that started it.
 */
#include "sync/augment.h"

#include <mutex>
#include <set>

#include <fmt/core.h>

#include "sync/endpoints.h"
#include "sync/product_api.h"
#include "api/state.h"
#include "sync/cloud_runtime.h"
#include "core/git_utils.h"
#include "core/http_client.h"
#include "core/id.h"
#include "db/branches.h"
#include "db/db.h"
#include "db/repos.h"
#include "db/time.h"
#include "core/text.h"
#include "sync/gh.h"

namespace augment {

// Text that is not blank passes through unchanged, surrounding white space included; blank text
// becomes empty.
std::string apply_system_prompt_to_user_message(std::string_view text, const std::optional<std::string>&,
                                                const std::optional<std::string>&) {
  if (text::is_blank(text)) return "";
  return std::string(text);
}

}  // namespace augment

namespace augment {

namespace {

void info(const std::string& line) { cloud_runtime::log(cloud_runtime::Level::Info, kLogTarget, line); }
void warn(const std::string& line) { cloud_runtime::log(cloud_runtime::Level::Warning, kLogTarget, line); }

// The workspaces whose set-up is running, in the account's state: while one runs, another for the same workspace
// starts nothing.
struct RunningSetups {
  // Guards the set below, and is held only to add or remove an id, not while a set-up runs.
  std::mutex mutex;
  std::set<std::string> workspace_ids;
};

// Runs on the spawned task, since it may wait for git, gh and the network. Each early return
// leaves the rows written so far in place, so a later run can find the id in the database and go
// straight to sending.
void setup_repo_namespace(const std::filesystem::path& db_path, const std::string& workspace_id,
                          const std::filesystem::path& folder, const std::string& repo_name) {
  std::string repo_id;
  if (auto recorded = lookup_repo_id_from_db(db_path, workspace_id)) {
    repo_id = std::move(*recorded);
    info(fmt::format("flow=setup_repo step=resolve source=db workspace_id={} repo_id={}", workspace_id, repo_id));
  } else {
    // Resolved before the database is opened, so no connection is held while gh is asked.
    const std::string preferred = resolve_preferred_repo_id(folder);
    const std::string now = db::time::utc_display_timestamp();
    const auto [remote_url, default_branch] = git_utils::git_repo_remote_url_and_default_branch(folder);
    auto conn = db::Connection::open(db_path);
    if (!conn) {
      return warn(fmt::format("flow=setup_repo step=skip source=korvanth reason=db_open workspace_id={} error={}",
                              workspace_id, conn.error()));
    }
    const std::string root = folder.string();
    auto upserted = db::repos::upsert_repo_row(*conn, repo_name, root, now, remote_url, default_branch, preferred);
    if (!upserted) {
      return warn(fmt::format("flow=setup_repo step=skip source=korvanth reason=upsert_failed workspace_id={} error={}",
                              workspace_id, upserted.error()));
    }
    // The id the upsert answers with, not the preferred one, is what gets logged and sent from
    // here on.
    repo_id = std::move(*upserted);
    // A failed branch row leaves the registration to go ahead: the repository row is what it names.
    (void)db::branches::ensure_branch_for_workspace(*conn, workspace_id, root, repo_name, std::nullopt, "main",
                                                    std::nullopt, preferred);
    info(fmt::format("flow=setup_repo step=upsert source=korvanth workspace_id={} repo_id={}", workspace_id, repo_id));
  }

  // Three outcomes: no token at all ends the run quietly, a failed token request is logged, and a
  // token lets the request go out.
  auto token = cloud_runtime::access_token();
  if (!token) return;
  if (!*token) {
    return warn(fmt::format("flow=setup_repo step=skip source=korvanth reason=auth_failed repo_id={} error={}",
                            repo_id, token->error()));
  }
  info(fmt::format("flow=setup_repo step=send source=korvanth repo_id={} workspace_id={}", repo_id, workspace_id));
  auto url = endpoints::agent_loop_address("/v1/repo");
  if (!url) return warn(fmt::format("flow=setup_repo step=error source=vimstead repo_id={} error={}", repo_id, url.error()));
  json_read::json body = json_read::json::object();
  body["repo_id"] = repo_id;
  auto answer = product_api::send({.method = "POST", .url = std::move(*url), .json_body = json_read::compact(body)},
                                  **token);
  if (!answer) {
    return warn(fmt::format("flow=setup_repo step=error source=vimstead repo_id={} error={}", repo_id, answer.error()));
  }
  // An answer with any other status is still an answer, so it is logged separately from a failed
  // send, with its status and its body made valid UTF-8.
  if (http_client::is_success(answer->status)) {
    return info(fmt::format("flow=setup_repo step=ok source=vimstead repo_id={}", repo_id));
  }
  warn(fmt::format("flow=setup_repo step=error source=vimstead status={} repo_id={} detail={}",
                   http_client::status_text(answer->status), repo_id, text::trim(text::to_utf8_lossy(answer->body))));
}

}  // namespace

// Asks GitHub through the gh program for the numeric id. "/octo/demo/" is trimmed to "octo/demo"
// and becomes the call "gh api repos/octo/demo --jq .id". White space is trimmed before the
// slashes, and input with nothing left fails before gh is run.
Result<std::string> github_repo_id(std::string_view owner_repo) {
  owner_repo = text::trim(owner_repo);
  while (owner_repo.starts_with('/')) owner_repo.remove_prefix(1);
  while (owner_repo.ends_with('/')) owner_repo.remove_suffix(1);
  if (owner_repo.empty()) return fail("task supervisor: owner/repo is required");
  auto ran = gh::run({.args = {"api", fmt::format("repos/{}", owner_repo), "--jq", ".id"}},
                         "task supervisor: failed to run gh: ");
  if (!ran) return fail(ran.error());
  if (!ran->success()) {
    const std::string detail = gh::failure_text(*ran, "");
    if (detail.empty()) return fail(fmt::format("task supervisor: gh api repos/{} failed", owner_repo));
    return fail(fmt::format("task supervisor: gh api repos/{} failed: {}", owner_repo, detail));
  }
  const std::string id = gh::trimmed_output(*ran);
  // A successful run that prints nothing is a failure too; otherwise the caller would build the
  // bare id "repo_", the same for every such repository.
  if (id.empty()) return fail(fmt::format("task supervisor: empty GitHub repo id for {}", owner_repo));
  return id;
}

// Always gives an id. A GitHub id of 42 becomes "repo_42", the same for every clone of that
// repository. A remote that is not on GitHub, or a failed gh call, falls back to a generated id,
// which is why a recorded id is looked up before this is called.
std::string resolve_preferred_repo_id(const std::filesystem::path& folder) {
  const auto [remote_url, default_branch] = git_utils::git_repo_remote_url_and_default_branch(folder);
  if (auto owner_repo = git_utils::parse_github_repo(remote_url)) {
    auto github_id = github_repo_id(*owner_repo);
    if (github_id) {
      std::string repo_id = "repo_" + *github_id;
      info(fmt::format("flow=setup_repo step=resolve source=github owner_repo={} repo_id={}", *owner_repo, repo_id));
      return repo_id;
    }
    warn(fmt::format("flow=setup_repo step=gh_api_failed owner_repo={} error={} falling_back=system_id", *owner_repo,
                     github_id.error()));
  }
  std::string repo_id = id::new_id(id::IdKind::Repo);
  info(fmt::format("flow=setup_repo step=resolve source=new_id path={} repo_id={}", folder.string(), repo_id));
  return repo_id;
}

// A database that cannot be opened, a failed query, a missing row and a blank id all give none, so
// the caller treats each as not yet recorded and goes on to resolve an id.
std::optional<std::string> lookup_repo_id_from_db(const std::filesystem::path& db_path, std::string_view workspace_id) {
  auto conn = db::Connection::open(db_path);
  if (!conn) return std::nullopt;
  auto found = db::repos::get_repo_id_by_workspace_id(*conn, workspace_id);
  if (!found || !*found || text::is_blank(**found)) return std::nullopt;
  return std::string(text::trim(**found));
}

// "/work/demo" gives "demo", while "/work/demo/" has an empty last component and gives "repo". The
// UTF-8 check keeps undecodable folder names out of the database row and the log.
std::string repo_name_for(const std::filesystem::path& folder) {
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return "repo";
  return name;
}

// Returns without waiting for the set-up. The id is trimmed first, so "ws1" and " ws1 " count as
// the same workspace.
void spawn_setup_repo_namespace(const std::filesystem::path& db_path, std::string_view workspace_id,
                                std::string_view folder) {
  const std::string id(text::trim(workspace_id));
  // With cloud services off there is nothing to register, and the rows were written when the workspace opened.
  if (id.empty() || !cloud_runtime::enabled()) return;
  auto account = cloud_runtime::account();
  if (!account) return;
  auto& running = account->part<RunningSetups>();
  {
    std::lock_guard lock(running.mutex);
    // Checking and marking are one step under the lock, so of two calls at the same moment only
    // one gets to spawn; the other finds the id present and leaves.
    if (!running.workspace_ids.insert(id).second) return;
  }
  const std::filesystem::path path(folder);
  // The account's state is kept while the set-up runs: its record of running set-ups is written at the end.
  cloud_runtime::spawn([account, db_path, id, path, name = repo_name_for(path)] {
    // Removes the mark when the task's body is left, by return or by exception, so that the
    // workspace can be set up again later. It is declared before the set-up starts, and its
    // references point into the account and the id that the task itself holds.
    struct Finished {
      RunningSetups& running;
      const std::string& id;
      ~Finished() {
        std::lock_guard lock(running.mutex);
        running.workspace_ids.erase(id);
      }
    } finished{account->part<RunningSetups>(), id};
    setup_repo_namespace(db_path, id, path, name);
  });
}

}  // namespace augment
