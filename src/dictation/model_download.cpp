/*
 * Keeps the status of the speech models and downloads, verifies and removes their files. A
 * download runs on a detached thread that writes a partial file, checks its SHA-256 digest against
 * the catalogue and renames it into place, so a file under the final name is what counts as a
 * ready model. The commands and that thread meet in the dictation state: status, cancel flag and
 * stop source are changed under its mutex, and a report from a stopped download is discarded
 * there.
 */
#include "dictation/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "dictation/models.h"
#include "dictation/transcription.h"
#include "core/os_error.h"
#include "dictation/dictation_state.h"

namespace dictation {

namespace fs = std::filesystem;
using types::DictationModelState;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(150);
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kDownloadLimit = std::chrono::seconds(1800);

DictationModelStatus downloading_status(std::string_view id, std::uint64_t downloaded,
                                        std::optional<std::uint64_t> total) {
  return {.state = DictationModelState::Downloading,
          .model_id = std::string(id),
          .progress = types::DictationDownloadProgress{downloaded, total}};
}

DictationModelStatus error_status(std::string_view id, std::string message) {
  return {.state = DictationModelState::Error, .model_id = std::string(id), .error = std::move(message)};
}

bool is_downloading(const DictationModelStatus& status, std::string_view id) {
  return status.state == DictationModelState::Downloading && status.model_id == id;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);  // follows symbolic links: a dangling one is not there
}

// The state's status for `id`, recomputed from the disk unless this model is downloading; under the lock.
DictationModelStatus refresh_locked(const Context& context, std::string_view id) {
  auto& status = dictation::runtime(context.state()).dictation.status;
  // A running download is known only to the state, since the disk would show the model as missing;
  // its progress must not be overwritten.
  if (is_downloading(status, id)) return status;
  auto path = model_path(context, id);
  if (!path) {
    // The result is stored as well as returned, so asking about a model makes it the one the state
    // describes.
    status = error_status(id, path.error());
  } else {
    status = path_exists(*path) ? ready_status(id, *path) : missing_status(id);
  }
  return status;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Finalises the digest, so it may be called only once and after the last update. SHA-256 gives
  // 32 bytes, written as 64 lower-case digits, which is the form of the catalogue's text.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The partial file of one download; closed when it goes.
class PartialFile {
 public:
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> create(const fs::path& path) {
    // Truncating discards whatever an earlier attempt left under the same name.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(os_error::text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view bytes) {
    // The system may accept only part of the data: if 4096 of 16384 bytes are taken, the loop goes
    // on with the remaining 12288. An interrupted call is repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error::text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Everything on disk, and the file closed.
  Result<void> finish() {
    const bool synced = ::fsync(fd_) == 0;
    // Each errno is saved at once, because the following call may overwrite it. The file is closed
    // even when the sync failed, and the sync error is the one reported.
    const int sync_error = errno;
    const bool closed = ::close(fd_) == 0;
    const int close_error = errno;
    // Keeps the destructor from closing the same descriptor number again, which might by then
    // belong to another file.
    fd_ = -1;
    if (!synced) return fail(os_error::text(sync_error));
    if (!closed) return fail(os_error::text(close_error));
    return {};
  }

 private:
  int fd_ = -1;
};

// One download, from the request to the model file in place. It reports only through the state's status and
// "dictation-download"; a stop request (the cancel command's abort) ends it without either.
void run_download(Context context, std::string id, CancelFlag cancel, std::stop_token stop) {
  auto end_with_error = [&](std::string message) {
    update_status(context, error_status(id, std::move(message)), stop);
    clear_download_state(context);
  };
  auto target = model_path(context, id);
  auto partial_path = model_temp_path(context, id);
  if (!target || !partial_path) return end_with_error(!target ? target.error() : partial_path.error());
  std::error_code ec;
  fs::create_directories(model_dir(context.app), ec);
  if (ec) return end_with_error(fmt::format("Failed to create model directory: {}", ec.message()));
  auto info = model_info(context.services->catalogue, id);
  if (!info) return end_with_error("Unknown dictation model.");

  http_client::Request request;
  request.url = info->url;
  request.connect_limit = kConnectLimit;
  request.total_limit = kDownloadLimit;
  // The digest that checks the model came over the catalogue's channel: plain http is for this machine only.
  request.plain_http_only_to_loopback = true;

  PartialFile partial;
  Sha256 sha;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  // The callbacks can only return false to end the transfer; these two variables tell the code
  // after it why they did.
  std::optional<std::string> failure;  // the message that ends the task, set by the callbacks
  bool canceled = false;
  auto last_report = std::chrono::steady_clock::now();

  auto on_head = [&](const http_client::Head& head) {
    // Refused before the partial file is created, so an error page is never written as model data.
    if (head.status >= 400 && head.status <= 599) {
      failure = fmt::format("Model download failed: HTTP status {}", http_client::status_text(head.status));
      return false;
    }
    total = head.content_length;
    // A stop seen here ends the download before a partial file is created.
    if (stop.stop_requested()) return false;
    if (auto created = partial.create(*partial_path); !created) {
      failure = fmt::format("Failed to write model: {}", created.error());
      return false;
    }
    // The interval starts anew with the body, so time spent connecting does not trigger an early
    // report.
    last_report = std::chrono::steady_clock::now();
    return true;
  };
  auto on_body = [&](std::string_view piece) {
    if (cancel->load()) {
      canceled = true;
      return false;
    }
    if (auto written = partial.write(piece); !written) {
      failure = fmt::format("Failed to write model: {}", written.error());
      return false;
    }
    downloaded += piece.size();
    sha.update(piece);
    const auto now = std::chrono::steady_clock::now();
    // Limits the reports: with pieces at 60, 120 and 180 ms only the third is reported, and the
    // next report comes no earlier than 330 ms.
    if (now - last_report >= kProgressInterval) {
      last_report = now;
      update_status(context, downloading_status(id, downloaded, total), stop);
    }
    return true;
  };
  auto sent = http_client::stream(request, stop, on_head, on_body);

  // Must come first: a stop also cuts the transfer short, which would otherwise be reported below
  // as a failed download. Whoever requested the stop has already changed the shared state.
  if (stop.stop_requested()) return;  // aborted: the cancel command does the rest
  if (canceled) {
    remove_quietly(*partial_path);
    update_status(context, missing_status(id), stop);
    clear_download_state(context);
    return;
  }
  if (failure || !sent) {
    // The file is removed only if this download created it.
    if (partial.is_open()) remove_quietly(*partial_path);
    // A callback's own message is preferred, as it names the cause; the transfer's error is used
    // when no callback failed.
    if (failure) return end_with_error(std::move(*failure));
    return end_with_error(partial.is_open() ? fmt::format("Model download failed: {}", sent.error())
                                            : fmt::format("Failed to download model: {}", sent.error()));
  }
  // Checked before the rename, so bytes with the wrong digest never reach the final name.
  if (sha.hex() != info->sha256) {
    remove_quietly(*partial_path);
    return end_with_error("Model hash mismatch; download canceled.");
  }
  // The data is synced under the partial name first; renaming earlier could leave an incomplete
  // file under the final name after a crash.
  if (auto finished = partial.finish(); !finished) {
    remove_quietly(*partial_path);
    return end_with_error(fmt::format("Failed to finalize model: {}", finished.error()));
  }
  // Within one file system the rename is atomic: other readers see either no new model or the
  // whole one.
  fs::rename(*partial_path, *target, ec);
  if (ec) {
    remove_quietly(*partial_path);
    return end_with_error(fmt::format("Failed to move model into place: {}", ec.message()));
  }
  update_status(context, ready_status(id, *target), stop);
  clear_download_state(context);
}

}  // namespace

DictationModelStatus refresh_status(const Context& context, std::string_view id) {
  std::lock_guard lock(dictation::runtime(context.state()).mutex);
  return refresh_locked(context, id);
}

void update_status(const Context& context, const DictationModelStatus& status, const std::stop_token& stop) {
  std::lock_guard lock(dictation::runtime(context.state()).mutex);
  // Tested under the mutex that the commands hold while requesting a stop. Once such a command has
  // released it, a late report from the stopped download can no longer replace the new status.
  if (stop.stop_requested()) return;
  dictation::runtime(context.state()).dictation.status = status;
  // Sent while the lock is still held, so these reports go out in the order in which the status
  // changed.
  emit_status(context, status);
}

// Locks the mutex itself; calling it with the mutex held would deadlock.
void clear_download_state(const Context& context) {
  std::lock_guard lock(dictation::runtime(context.state()).mutex);
  dictation::runtime(context.state()).dictation.download_cancel.reset();
  dictation::runtime(context.state()).dictation.download_task.reset();
}

void emit_status(const Context& context, const DictationModelStatus& status) {
  if (context.app.events) context.app.events->emit("dictation-download", json_read::to_json(status));
}

DictationModelStatus dictation_model_status(const Context& context, const std::optional<std::string>& model_id) {
  return refresh_status(context, resolve_model_id(context, model_id));
}

// Starts a download and returns without waiting for it. A model already present or already
// downloading is answered with its current status and no new thread.
DictationModelStatus dictation_download_model(const Context& context, const std::optional<std::string>& model_id) {
  const std::string id = resolve_model_id(context, model_id);
  DictationModelStatus current = refresh_status(context, id);
  if (is_downloading(current, id) || current.state == DictationModelState::Ready) return current;

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    auto& dictation = dictation::runtime(context.state()).dictation;
    // The first check gave up the lock, so the question is asked again in the same locked section
    // that claims the download.
    if (is_downloading(dictation.status, id)) return dictation.status;  // another request got here first
    if (dictation.status.state == DictationModelState::Downloading) {
      // A download of another model is superseded: its flag is raised and its thread told to stop
      // before its handles are replaced.
      if (dictation.download_cancel) dictation.download_cancel->store(true);
      if (dictation.download_task) dictation.download_task->request_stop();
      dictation.download_cancel.reset();
      dictation.download_task.reset();
    }
    dictation.download_cancel = cancel;
    // Set before the thread exists, so a second request for this model sees it as downloading. The
    // total is unknown until the response head arrives.
    dictation.status = downloading_status(id, 0, std::nullopt);
  }
  emit_status(context, refresh_status(context, id));

  std::jthread task([context, id, cancel](std::stop_token stop) { run_download(context, id, cancel, stop); });
  // A detached jthread is neither stopped nor joined by its destructor, so this stop source is
  // kept for later commands to end the download with.
  std::stop_source stopper = task.get_stop_source();
  task.detach();
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    dictation::runtime(context.state()).dictation.download_task = stopper;
  }
  return refresh_status(context, id);
}

DictationModelStatus dictation_cancel_download(const Context& context, const std::optional<std::string>& model_id) {
  const std::string id = resolve_model_id(context, model_id);
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    auto& dictation = dictation::runtime(context.state()).dictation;
    // Both signals are given and the status replaced in one locked section, which is what makes
    // update_status drop later reports.
    if (dictation.download_cancel) dictation.download_cancel->store(true);
    dictation.download_cancel.reset();
    if (dictation.download_task) dictation.download_task->request_stop();
    dictation.download_task.reset();
    // Takes the status out of downloading; otherwise refresh_status below would return it
    // unchanged instead of looking at the disk. If the model file does exist, that refresh makes
    // it ready.
    dictation.status = missing_status(id);
  }
  if (auto partial = model_temp_path(context, id)) remove_quietly(*partial);
  DictationModelStatus status = refresh_status(context, id);
  emit_status(context, status);
  return status;
}

Result<DictationModelStatus> dictation_remove_model(const Context& context,
                                                    const std::optional<std::string>& model_id) {
  const std::string id = resolve_model_id(context, model_id);
  auto path = model_path(context, id);
  if (!path) return fail(path.error());
  // A model that is not there is no error: nothing is unlinked and the status is still refreshed
  // and sent.
  if (path_exists(*path) && ::unlink(path->c_str()) != 0) {
    return fail(fmt::format("Failed to remove model: {}", os_error::text(errno)));
  }
  {
    std::lock_guard lock(dictation::runtime(context.state()).mutex);
    auto& dictation = dictation::runtime(context.state()).dictation;
    // Drops the state's reference to the loaded model, so a later dictation cannot reuse it from
    // the cache. Other holders of the shared pointer keep theirs.
    if (dictation.cached_context && dictation.cached_context->model_id == id) dictation.cached_context.reset();
    dictation.status = missing_status(id);
  }
  DictationModelStatus status = refresh_status(context, id);
  emit_status(context, status);
  return status;
}

}  // namespace dictation
