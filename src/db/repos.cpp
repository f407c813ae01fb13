/*
 * Finds or creates the row of a repository and looks up which repository a workspace belongs to.
 * The upsert picks one lookup key, the normalized remote or else the root folder, then refreshes
 * the match or inserts a row, all in one transaction. The table has no unique constraint on either
 * key, so avoiding duplicate rows rests on that lookup.
 */
#include "db/repos.h"

#include "db/util.h"
#include "core/text.h"
#include "core/id.h"

namespace db::repos {

namespace {

// An empty remote is stored as NULL, which no equality test in SQL matches. The result is a view
// into the caller's text.
std::optional<std::string_view> null_if_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<std::string> upsert_repo_row(Connection& conn, std::string_view name, std::string_view root,
                                    std::string_view now, std::string_view remote_url,
                                    std::string_view default_branch,
                                    std::optional<std::string_view> preferred_id) {
  // The choice of key rests on the normalized form, so a remote that normalizes to nothing is
  // treated as no remote.
  const std::string normalized = util::normalize_remote_url(remote_url);
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  // A miss by remote is not followed by a lookup by folder: a repository with a remote is only
  // ever identified by it.
  auto found = normalized.empty()
                   ? conn.query_text("SELECT id FROM repos WHERE canonical_root_path = ?1 LIMIT 1", root)
                   : conn.query_text("SELECT id FROM repos WHERE remote_url_norm = ?1 LIMIT 1", normalized);
  if (!found) return fail(found.error());

  std::string id;
  if (*found) {
    id = std::move(**found);
    if (auto refreshed = refresh_repo_row(conn, id, name, root, now, remote_url, default_branch); !refreshed) {
      return fail(refreshed.error());
    }
    // The refresh does not touch the two lookup columns, so they are set here. If a remote stored
    // with folder /a arrives from /b, its row moves to /b; a row found by folder gets a NULL
    // normalized remote.
    if (auto keyed = conn.execute("UPDATE repos SET remote_url_norm = ?1, canonical_root_path = ?2 WHERE id = ?3",
                                  null_if_empty(normalized), root, id);
        !keyed) {
      return fail(keyed.error());
    }
  } else {
    const std::string_view preferred = preferred_id ? text::trim(*preferred_id) : std::string_view();
    id = preferred.empty() ? id::new_id(id::IdKind::Repo) : std::string(preferred);
    // ?6 fills both timestamps and ?5 both root columns. A preferred id that another row already
    // has breaks the primary key and fails the whole call.
    if (auto inserted = conn.execute(
            "INSERT INTO repos (id, name, remote_url, default_branch, root_path, created_at, updated_at, "
            "metadata_json, remote_url_norm, canonical_root_path) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, NULL, ?7, ?5)",
            id, name, remote_url, default_branch, root, now, null_if_empty(normalized));
        !inserted) {
      return fail(inserted.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return id;
}

Result<void> refresh_repo_row(Connection& conn, std::string_view id, std::string_view name,
                              std::string_view root, std::string_view now, std::string_view remote_url,
                              std::string_view default_branch) {
  return conn.execute(
      "UPDATE repos SET name = ?1, root_path = ?2, updated_at = ?3, remote_url = ?4, default_branch = ?5 "
      "WHERE id = ?6",
      name, root, now, remote_url, default_branch, id);
}

Result<std::optional<std::string>> get_repo_id_by_workspace_id(Connection& conn, std::string_view workspace_id) {
  // Without an ORDER BY, which row answers is unspecified if several branches share the workspace.
  return conn.query_text("SELECT repo_id FROM branches WHERE workspace_id = ?1 LIMIT 1", workspace_id);
}

}  // namespace db::repos
