// Speech-model download, removal and status. A download runs on a thread of its own: it streams the file into
// "<file>.partial" while hashing it, reports progress as "dictation-download" at most every 150 ms, and moves the
// file into place only when its SHA-256 digest is the catalogue's. The dictation lock is held only for short
// bookkeeping, never across the network or a file operation, and events are sent after it is released.
#pragma once
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/types.h"
#include "dictation/context.h"

namespace dictation {

using types::DictationModelStatus;

// The commands; each resolves the model id first (absent: the model of the settings).
DictationModelStatus dictation_model_status(const Context& context, const std::optional<std::string>& model_id);
DictationModelStatus dictation_download_model(const Context& context, const std::optional<std::string>& model_id);
DictationModelStatus dictation_cancel_download(const Context& context, const std::optional<std::string>& model_id);
Result<DictationModelStatus> dictation_remove_model(const Context& context, const std::optional<std::string>& model_id);

// The model's current status, stored as the state's status: a running download of this model as it stands,
// else "ready" or "missing" from the disk. Sends nothing.
DictationModelStatus refresh_status(const Context& context, std::string_view id);
// Stores `status` and sends it as "dictation-download", unless `stop` was requested: a download that the
// cancel command stopped reports nothing more. Sent under the lock, so that no report of a download can
// follow the cancel command's own.
void update_status(const Context& context, const DictationModelStatus& status, const std::stop_token& stop = {});
// Empties the download slots (the task is not stopped).
void clear_download_state(const Context& context);
// Sends "dictation-download" with `status` to every page.
void emit_status(const Context& context, const DictationModelStatus& status);

}  // namespace dictation
