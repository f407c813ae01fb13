/*
 * Links workspace folders to rows of the branches table, and those rows to repository rows. The
 * ensure functions share one search order: the row already bound to the workspace, then a row of
 * the same repository and branch name that no registered workspace owns, then a new row. Where git
 * is needed, it is read before this code opens a write transaction, and the result is handed down
 * as a Remote. Deletion only sets a flag, so a later ensure call can find the row and revive it.
 * Transactions nest: ensure_worktree_branch and ensure_repo_for_workspace hold one while the
 * function they call begins its own.
 */
#include "db/branches.h"

#include "db/repos.h"
#include "db/schema.h"
#include "db/time.h"
#include "core/text.h"
#include "core/git_utils.h"
#include "core/id.h"

namespace db::branches {

namespace {

using text::is_blank;
using text::trim;

// The remote URL and default branch of a checkout's folder, read with git before any transaction
// starts so that no write lock is held while git runs.
struct Remote {
  std::string url;
  std::string default_branch;
};

Remote read_remote(std::string_view folder) {
  auto [url, branch] = git_utils::git_repo_remote_url_and_default_branch(std::filesystem::path(folder));
  return {std::move(url), std::move(branch)};
}

// NULL counts as live because insert_branch names no value for is_deleted. The text is a constant,
// so splicing it into a statement brings in no outside value.
constexpr std::string_view kLive = "(is_deleted IS NULL OR is_deleted = 0)";

// Inserts a branch row; should the id exist already, that row takes the new values instead, keeping
// its branch name when the new one is null.
Result<void> insert_branch(Connection& conn, std::string_view id, std::string_view repo_id,
                           OptionalText branch_name, std::string_view now, std::string_view workspace_id,
                           std::string_view root, std::string_view kind, OptionalText parent_workspace_id) {
  // On a conflict created_at, the pull request columns and is_deleted keep their stored values,
  // since the update list leaves them out. ?8 is bound once and fills both timestamps of a new
  // row.
  return conn.execute(
      "INSERT INTO branches (id, repo_id, branch_name, workspace_id, root_path, kind, parent_workspace_id, "
      "created_at, updated_at, pr_title, pr_number, pr_description, metadata_json, active_session_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, NULL, NULL, NULL, NULL, '') "
      "ON CONFLICT(id) DO UPDATE SET repo_id = excluded.repo_id, workspace_id = excluded.workspace_id, "
      "root_path = excluded.root_path, kind = excluded.kind, "
      "parent_workspace_id = excluded.parent_workspace_id, updated_at = excluded.updated_at, "
      "branch_name = COALESCE(excluded.branch_name, branches.branch_name)",
      id, repo_id, branch_name, workspace_id, root, kind, parent_workspace_id, now);
}

// The arguments of one ensure call, passed down together. It only borrows: the texts and the
// registered set must outlive the call. Callers fill it by position, and most members are string
// views, so a changed member order would still compile and mix up the values.
struct WorkspaceCheckout {
  std::string_view workspace_id;
  std::string_view root;
  std::string_view repo_name;
  OptionalText branch_name;
  std::string_view kind;
  OptionalText parent_workspace_id;
  // Used only when the repository comes from upsert_repo_row, not when it is taken from the
  // parent's row.
  OptionalText preferred_repo_id;
  const RegisteredWorkspaces* registered;
};

// The first row of the repository on `branch_name` (trimmed) that no registered workspace owns, deleted
// or not; none without a query when the name is absent or blank. A checkout may take such a row over: it
// belongs to a worktree that is gone. A row of a registered workspace is that workspace's own, even when
// another checkout of the same remote is on a branch of the same name (a clone and its source).
Result<std::optional<std::string>> find_free_branch_by_repo_and_name(Connection& conn, std::string_view repo_id,
                                                                     OptionalText branch_name,
                                                                     const RegisteredWorkspaces& registered) {
  if (!branch_name || is_blank(*branch_name)) return std::optional<std::string>();
  // No LIMIT here, unlike the other lookups: rows owned by registered workspaces have to be
  // stepped over. The name is compared in trimmed form.
  auto stmt = conn.query("SELECT id, workspace_id FROM branches WHERE repo_id = ?1 AND branch_name = ?2", repo_id,
                         trim(*branch_name));
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    // A row with no owner is free as well. With two rows on "main", the first owned by a
    // registered workspace and the second by one that is gone, the loop skips the first and
    // returns the second's id.
    auto owner = stmt->optional_text(1);
    if (owner && registered.contains(*owner)) continue;
    return std::optional<std::string>(stmt->text(0));
  }
}

// The body of ensure_branch_for_workspace after its worktree shortcut, in one transaction.
Result<std::string> ensure_checkout_row(Connection& conn, const WorkspaceCheckout& c, const Remote& remote,
                                        std::string_view now) {
  // Covers the repository row, the branch row and the refresh of the repository together, so an
  // error return on the way leaves none of them committed.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  // A blank parent id is treated like a missing one when choosing the repository and deciding
  // whether this is a main checkout.
  const std::string_view parent = c.parent_workspace_id ? trim(*c.parent_workspace_id) : std::string_view();
  const bool is_worktree_like = !parent.empty() || c.kind == "worktree";

  std::optional<std::string> repo_id;
  // A checkout with a parent shares the parent's repository row, but only through a live branch
  // row. If the parent has none, the checkout's own name, folder and remote decide the repository
  // below.
  if (!parent.empty()) {
    auto parent_repo = conn.query_text(
        fmt::format("SELECT repo_id FROM branches WHERE workspace_id = ?1 AND {} LIMIT 1", kLive), parent);
    if (!parent_repo) return fail(parent_repo.error());
    repo_id = std::move(*parent_repo);
  }
  if (!repo_id) {
    auto upserted = repos::upsert_repo_row(conn, c.repo_name, c.root, now, remote.url, remote.default_branch,
                                           c.preferred_repo_id);
    if (!upserted) return fail(upserted.error());
    repo_id = std::move(*upserted);
  }

  // Binds the checkout's current values to a found row and revives it. `branch_name` replaces the
  // stored name only when given.
  auto update_row = [&](const std::string& id, OptionalText branch_name) {
    return conn.execute(
        "UPDATE branches SET branch_name = COALESCE(?1, branch_name), workspace_id = ?2, root_path = ?3, "
        "kind = ?4, parent_workspace_id = ?5, updated_at = ?6, repo_id = ?7, is_deleted = 0 WHERE id = ?8",
        branch_name, c.workspace_id, c.root, c.kind, c.parent_workspace_id, now, *repo_id, id);
  };

  std::string branch_id;
  // The workspace's own row comes first so that switching branches doesn't make a second row: a
  // workspace going from "main" to "dev" keeps its id and only the stored name changes.
  auto by_workspace = find_branch_by_workspace(conn, c.workspace_id);
  if (!by_workspace) return fail(by_workspace.error());
  if (*by_workspace) {
    branch_id = std::move(**by_workspace);
    if (auto updated = update_row(branch_id, c.branch_name); !updated) return fail(updated.error());
  } else {
    auto by_name = find_free_branch_by_repo_and_name(conn, *repo_id, c.branch_name, *c.registered);
    if (!by_name) return fail(by_name.error());
    if (*by_name) {
      branch_id = std::move(**by_name);
      // No name is passed because the row was found by it. The stored text equals the trimmed
      // name, while c.branch_name may still carry white space: for " dev " the row keeps "dev".
      if (auto updated = update_row(branch_id, std::nullopt); !updated) return fail(updated.error());
    } else {
      branch_id = id::new_id(id::IdKind::Branch);
      if (auto inserted = insert_branch(conn, branch_id, *repo_id, c.branch_name, now, c.workspace_id, c.root,
                                        c.kind, c.parent_workspace_id);
          !inserted) {
        return fail(inserted.error());
      }
    }
  }
  // A main checkout decides its repository row's name, folder and remote.
  if (!is_worktree_like) {
    if (auto refreshed = repos::refresh_repo_row(conn, *repo_id, c.repo_name, c.root, now, remote.url,
                                                 remote.default_branch);
        !refreshed) {
      return fail(refreshed.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return branch_id;
}

// ensure_branch_for_workspace with the folder's remote read only when needed, or taken from `known`.
Result<std::string> ensure_workspace_row(Connection& conn, const WorkspaceCheckout& c, const Remote* known) {
  // A worktree whose parent already has a row joins the parent's repository without reading git.
  if (c.kind == "worktree" && c.parent_workspace_id) {
    auto parent_repo = repos::get_repo_id_by_workspace_id(conn, *c.parent_workspace_id);
    if (!parent_repo) return fail(parent_repo.error());
    // A missing or blank name takes the long way instead: ensure_branch_for_worktree overwrites
    // the stored name, whereas ensure_checkout_row keeps it when none is given.
    if (*parent_repo && c.branch_name && !is_blank(*c.branch_name)) {
      return ensure_branch_for_worktree(conn, c.workspace_id, c.root, trim(*c.branch_name),
                                        *c.parent_workspace_id, **parent_repo, *c.registered);
    }
  }
  // A caller that already holds a transaction must pass `known`; otherwise git would run here
  // while the write lock is held.
  const Remote remote = known != nullptr ? *known : read_remote(c.root);
  return ensure_checkout_row(conn, c, remote, time::utc_display_timestamp());
}

}  // namespace

nlohmann::ordered_json to_json(const BranchPullRequestInfo& info) {
  // Absent fields become null rather than being left out, so the four keys are there in every
  // answer. The explicit return type is needed because the two returns differ in type.
  auto value = [](const auto& field) -> nlohmann::ordered_json {
    if (!field) return nullptr;
    return *field;
  };
  return nlohmann::ordered_json{{"prNumber", value(info.pr_number)},
                                {"prUrl", value(info.pr_url)},
                                {"prStatus", value(info.pr_status)},
                                {"prTitle", value(info.pr_title)}};
}

// Deleted rows are found too. The ensure functions depend on this: they revive the workspace's old
// row instead of inserting another beside it.
Result<std::optional<std::string>> find_branch_by_workspace(Connection& conn, std::string_view workspace_id) {
  return conn.query_text("SELECT id FROM branches WHERE workspace_id = ?1 LIMIT 1", workspace_id);
}

Result<std::string> get_repo_id_by_branch_id(Connection& conn, std::string_view branch_id) {
  auto stmt = conn.query("SELECT repo_id FROM branches WHERE id = ?1", branch_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An unknown id is an error here, whereas the find functions report a missing row as an empty
  // result.
  if (!*row) return fail(std::string(kNoRowsError));
  return stmt->text(0);
}

// Takes no account of who owns the row, so the result may belong to a registered workspace;
// find_free_branch_by_repo_and_name is the lookup for taking a row over.
Result<std::optional<std::string>> find_branch_by_repo_and_name(Connection& conn, std::string_view repo_id,
                                                                OptionalText branch_name) {
  if (!branch_name || is_blank(*branch_name)) return std::optional<std::string>();
  return conn.query_text("SELECT id FROM branches WHERE repo_id = ?1 AND branch_name = ?2 LIMIT 1", repo_id,
                         trim(*branch_name));
}

// Needs a repository id that the caller has already settled, and doesn't touch the repository row.
// ensure_workspace_row comes here only with a name that isn't blank.
Result<std::string> ensure_branch_for_worktree(Connection& conn, std::string_view workspace_id,
                                               std::string_view root, std::string_view branch_name,
                                               std::string_view parent_workspace_id, std::string_view repo_id,
                                               const RegisteredWorkspaces& registered) {
  const std::string now = time::utc_display_timestamp();
  const std::string_view name = trim(branch_name);
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  std::string branch_id;
  auto by_workspace = find_branch_by_workspace(conn, workspace_id);
  if (!by_workspace) return fail(by_workspace.error());
  if (*by_workspace) {
    branch_id = std::move(**by_workspace);
    // The name and repository are overwritten outright, with no COALESCE, since both are given. A
    // worktree that changed its branch or parent thus keeps its row id, and a deleted row becomes
    // live again.
    if (auto updated = conn.execute(
            "UPDATE branches SET branch_name = ?1, updated_at = ?2, is_deleted = 0, root_path = ?3, "
            "kind = 'worktree', parent_workspace_id = ?4, repo_id = ?5 WHERE id = ?6",
            name, now, root, parent_workspace_id, repo_id, branch_id);
        !updated) {
      return fail(updated.error());
    }
  } else {
    auto by_name = find_free_branch_by_repo_and_name(conn, repo_id, name, registered);
    if (!by_name) return fail(by_name.error());
    if (*by_name) {
      // A worktree made again on a branch that an earlier worktree used takes over that row.
      branch_id = std::move(**by_name);
      // branch_name and repo_id are not set because the lookup matched on both. The old owner's
      // workspace id is replaced, so that workspace no longer finds this row.
      if (auto updated = conn.execute(
              "UPDATE branches SET workspace_id = ?1, root_path = ?2, kind = 'worktree', "
              "parent_workspace_id = ?3, updated_at = ?4, is_deleted = 0 WHERE id = ?5",
              workspace_id, root, parent_workspace_id, now, branch_id);
          !updated) {
        return fail(updated.error());
      }
    } else {
      branch_id = id::new_id(id::IdKind::Branch);
      if (auto inserted =
              insert_branch(conn, branch_id, repo_id, name, now, workspace_id, root, "worktree", parent_workspace_id);
          !inserted) {
        return fail(inserted.error());
      }
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return branch_id;
}

Result<std::string> ensure_branch_for_workspace(Connection& conn, std::string_view workspace_id,
                                                std::string_view root, std::string_view repo_name,
                                                OptionalText branch_name, std::string_view kind,
                                                OptionalText parent_workspace_id, OptionalText preferred_repo_id,
                                                const RegisteredWorkspaces& registered) {
  // The null pointer means that git has not been read yet; ensure_workspace_row reads it only if
  // the parent's row can't supply the repository.
  return ensure_workspace_row(
      conn, {workspace_id, root, repo_name, branch_name, kind, parent_workspace_id, preferred_repo_id, &registered},
      nullptr);
}

Result<void> backfill_workspace_branch_link(Connection& conn, std::string_view workspace_id, std::string_view root,
                                            std::string_view name, std::string_view kind,
                                            OptionalText parent_workspace_id, OptionalText branch_name,
                                            const RegisteredWorkspaces& registered) {
  auto found = find_branch_by_workspace(conn, workspace_id);
  if (!found) return fail(found.error());
  // Any row is enough, even a deleted one: the backfill only fills gaps and neither revives nor
  // updates what is there.
  if (*found) return {};
  auto ensured = ensure_branch_for_workspace(conn, workspace_id, root, name, branch_name, kind, parent_workspace_id,
                                             std::nullopt, registered);
  if (!ensured) return fail(ensured.error());
  return {};
}

// Null clears the number, URL, status and title, but a null description keeps the stored one. A
// workspace without a branch row changes nothing and still succeeds, because an UPDATE that
// matches no row is not an error.
Result<void> update_branch_pull_request(Connection& conn, std::string_view workspace_id,
                                        std::optional<std::int64_t> number, OptionalText url, OptionalText state,
                                        OptionalText title, OptionalText description) {
  return conn.execute(
      "UPDATE branches SET pr_number = ?1, pr_url = ?2, pr_status = ?3, pr_title = ?4, "
      "pr_description = COALESCE(?5, pr_description), updated_at = ?6 WHERE workspace_id = ?7",
      number, url, state, title, description, time::utc_display_timestamp(), workspace_id);
}

Result<std::optional<BranchPullRequestInfo>> get_branch_pull_request_by_workspace(Connection& conn,
                                                                                  std::string_view workspace_id) {
  auto stmt = conn.query(
      "SELECT pr_number, pr_url, pr_status, pr_title FROM branches WHERE workspace_id = ?1 LIMIT 1", workspace_id);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<BranchPullRequestInfo>();
  // Blank text counts as absent, so the test below treats an empty URL like a null one. Column
  // numbers follow the SELECT list.
  auto present_text = [&](int column) -> std::optional<std::string> {
    auto value = stmt->optional_text(column);
    if (value && is_blank(*value)) return std::nullopt;
    return value;
  };
  BranchPullRequestInfo info{stmt->optional_int64(0), present_text(1), present_text(2), present_text(3)};
  // A status or title alone doesn't make a pull request: a null number with URL " " and title
  // "Fix" gives none, while number 12 with no URL is returned.
  if (!info.pr_number && !info.pr_url) return std::optional<BranchPullRequestInfo>();
  return std::optional<BranchPullRequestInfo>(std::move(info));
}

Result<std::string> ensure_worktree_branch(const std::filesystem::path& db_path, std::string_view workspace_id,
                                           std::string_view worktree_folder, std::string_view branch_name,
                                           std::string_view parent_workspace_id, std::string_view parent_folder,
                                           std::string_view parent_name, OptionalText preferred_repo_id,
                                           const RegisteredWorkspaces& registered) {
  auto conn = schema::open_initialized(db_path);
  if (!conn) return fail(conn.error());
  // The parent's existing repository is preferred; only without one does the parent's folder, not
  // the worktree's, describe the repository to create.
  auto parent_repo = repos::get_repo_id_by_workspace_id(*conn, parent_workspace_id);
  if (!parent_repo) return fail(parent_repo.error());
  // Read git before the write transaction, and only when the parent has no row to take the id from.
  std::optional<Remote> remote;
  if (!*parent_repo) remote = read_remote(parent_folder);

  // Keeps a newly made repository row and the worktree's branch row together: if the branch step
  // fails, the repository row is not committed either. ensure_branch_for_worktree begins its own
  // transaction inside this one.
  auto tx = Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  std::string repo_id;
  if (*parent_repo) {
    repo_id = std::move(**parent_repo);
  } else {
    // `remote` is filled exactly when the parent has no repository, which is the condition for
    // reaching this branch, so the dereferences below have a value.
    auto upserted = repos::upsert_repo_row(*conn, parent_name, parent_folder, time::utc_display_timestamp(),
                                           remote->url, remote->default_branch, preferred_repo_id);
    if (!upserted) return fail(upserted.error());
    repo_id = std::move(*upserted);
  }
  auto branch_id = ensure_branch_for_worktree(*conn, workspace_id, worktree_folder, branch_name, parent_workspace_id,
                                              repo_id, registered);
  if (!branch_id) return branch_id;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return branch_id;
}

Result<std::string> ensure_repo_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id,
                                              std::string_view folder, std::string_view name, std::string_view kind,
                                              OptionalText parent_workspace_id, OptionalText branch_name,
                                              OptionalText preferred_repo_id, const RegisteredWorkspaces& registered) {
  if (auto ready = schema::init_file(db_path); !ready) return fail(ready.error());
  auto conn = Connection::open(db_path);
  if (!conn) return fail("db: open: " + conn.error());
  // Read unconditionally, since the repository row is written in every case, and before the
  // transaction so that a slow git doesn't hold the lock.
  const Remote remote = read_remote(folder);

  auto tx = Transaction::begin(*conn);
  if (!tx) return fail(tx.error());
  auto repo_id = repos::upsert_repo_row(*conn, name, folder, time::utc_display_timestamp(), remote.url,
                                        remote.default_branch, preferred_repo_id);
  if (!repo_id) return repo_id;
  // Passing the remote keeps git from running a second time, now inside the transaction. The
  // result serves only as an error check; the function returns the repository id, not the branch
  // id.
  auto branch_id = ensure_workspace_row(
      *conn, {workspace_id, folder, name, branch_name, kind, parent_workspace_id, preferred_repo_id, &registered},
      &remote);
  if (!branch_id) return fail(branch_id.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return repo_id;
}

Result<void> mark_branch_deleted_for_workspace(const std::filesystem::path& db_path, std::string_view workspace_id) {
  auto conn = schema::open_initialized(db_path);
  if (!conn) return fail(conn.error());
  // The live test makes a repeated call change nothing, so updated_at keeps the time of the first
  // deletion. The row keeps its workspace id, by which a later ensure call finds it and clears the
  // flag.
  return conn->execute(
      fmt::format("UPDATE branches SET is_deleted = 1, updated_at = ?1 WHERE workspace_id = ?2 AND {}", kLive),
      time::utc_display_timestamp(), workspace_id);
}

}  // namespace db::branches
