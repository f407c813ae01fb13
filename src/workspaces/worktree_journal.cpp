#include "workspaces/worktree_journal.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json_read.h"
#include "core/storage.h"
#include "core/text.h"
#include "git/git.h"

namespace workspaces::worktree_journal {

namespace fs = std::filesystem;
using json_read::ordered_json;

namespace {

struct Note {
  Action action = Action::Add;
  std::string folder;
  std::string parent;
};

std::vector<Note> read_notes(const fs::path& path) {
  std::vector<Note> notes;
  auto text = file_io::read_text_if_exists(path);
  if (!text || text->empty()) return notes;
  auto tree = json_read::parse_tree(*text);
  if (!tree || !tree->is_array()) return notes;
  for (const auto& item : *tree) {
    if (!item.is_object()) continue;
    const auto action = item.value("action", std::string());
    const auto folder = item.value("folder", std::string());
    if (folder.empty() || (action != "add" && action != "remove")) continue;
    notes.push_back({action == "add" ? Action::Add : Action::Remove, folder, item.value("parent", std::string())});
  }
  return notes;
}

Result<void> write_notes(const fs::path& path, const std::vector<Note>& notes) {
  std::error_code ec;
  if (notes.empty()) {
    fs::remove(path, ec);
    if (ec) return fail(fmt::format("Failed to remove {}: {}", text::path_text(path), ec.message()));
    return {};
  }
  ordered_json array = ordered_json::array();
  for (const auto& note : notes) {
    array.push_back({{"action", note.action == Action::Add ? "add" : "remove"},
                     {"folder", note.folder},
                     {"parent", note.parent}});
  }
  return storage::write_file_atomic(path, array.dump(2) + "\n", 0600);
}

// Drops the notes of `folders`.
void erase_notes(std::vector<Note>& notes, const std::vector<fs::path>& folders) {
  std::erase_if(notes, [&](const Note& note) {
    return std::ranges::any_of(folders, [&](const fs::path& folder) { return note.folder == folder.string(); });
  });
}

bool vanished(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Removes `path` and everything in it, skipping what vanishes meanwhile: a git of the run that was killed may
// still be deleting the same folder (std::filesystem::remove_all gives up at the first such entry).
std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return vanished(ec) ? std::error_code() : ec;
  if (fs::is_directory(status)) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto failed = remove_tree(it->path())) return failed;
    }
    if (ec && !vanished(ec)) return ec;
  }
  fs::remove(path, ec);
  return vanished(ec) ? std::error_code() : ec;
}

// Removes `folder` whole; a folder that the other git has not emptied yet is taken on the next pass.
Result<void> remove_folder(const fs::path& folder) {
  std::error_code ec;
  for (int pass = 0; pass < 20; ++pass) {
    ec = remove_tree(folder);
    if (!ec) return {};
    if (ec != std::errc::directory_not_empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail(fmt::format("Failed to remove {}: {}", text::path_text(folder), ec.message()));
}

// Takes away what an interrupted add or removal left: the worktree (locked while git was still making it, hence
// the second --force), or, when git no longer knows the folder as one or git half removed it, the folder itself;
// then git's record.
Result<void> finish_with(const fs::path& folder, const fs::path& parent) {
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    auto removed = git::run_git_checked(parent, {"worktree", "remove", "--force", "--force", text::path_text(folder)});
    if (!removed && fs::exists(folder, ec)) {
      if (auto gone = remove_folder(folder); !gone) return gone;
    }
  }
  if (auto pruned = git::run_git_checked(parent, {"worktree", "prune", "--expire", "now"}); !pruned) {
    return fail(pruned.error());
  }
  return {};
}

}  // namespace

fs::path journal_path(const fs::path& workspaces_path) {
  return workspaces_path.parent_path() / "worktree-journal.json";
}

Result<void> begin(const fs::path& path, Action action, const std::vector<fs::path>& folders,
                   const fs::path& parent_folder) {
  if (folders.empty()) return {};
  auto lock = storage::lock_store(path);
  auto notes = read_notes(path);
  erase_notes(notes, folders);
  for (const auto& folder : folders) notes.push_back({action, folder.string(), parent_folder.string()});
  return write_notes(path, notes);
}

void end(const fs::path& path, const std::vector<fs::path>& folders) {
  if (folders.empty()) return;
  auto lock = storage::lock_store(path);
  auto notes = read_notes(path);
  const auto before = notes.size();
  erase_notes(notes, folders);
  if (notes.size() == before) return;
  if (auto written = write_notes(path, notes); !written) {
    // Harmless: the next start finds the folder dealt with and drops the note then.
    fmt::print(stderr, "[worktree] {}\n", written.error());
  }
}

void resume(AppState& state) {
  const fs::path path = journal_path(state.workspaces_path);
  std::vector<Note> notes;
  {
    auto lock = storage::lock_store(path);
    notes = read_notes(path);
  }
  for (const auto& note : notes) {
    bool listed = false;
    {
      std::lock_guard lock(state.workspaces_mutex);
      for (const auto& [id, entry] : state.workspaces) listed = listed || entry.path == note.folder;
    }
    // An add that reached the list is complete; a removal whose folder is listed again was taken back.
    if (!listed) {
      std::error_code ec;
      if (note.parent.empty() || !fs::is_directory(note.parent, ec)) {
        fmt::print(stderr, "[worktree] cannot finish with {}: its repository {} is gone\n", note.folder, note.parent);
      } else if (auto removed = finish_with(note.folder, note.parent); !removed) {
        fmt::print(stderr, "[worktree] cannot finish removing {}: {}\n", note.folder, removed.error());
        continue;  // tried again at the next start
      } else {
        fmt::print(stderr, "[worktree] finished removing {}, which an earlier run left half {}\n", note.folder,
                   note.action == Action::Add ? "made" : "removed");
      }
    }
    end(path, {note.folder});
  }
}

}  // namespace workspaces::worktree_journal
