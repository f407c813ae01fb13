/*
 * Binds the dictation operations to the command names the web interface calls. Each registered
 * body takes the application handle from the incoming call, joins it with the shared services into
 * a Context, and passes that and the decoded arguments to the operation.
 */
#include "dictation/dictation_commands.h"

#include "dictation/capture.h"
#include "dictation/model_download.h"
#include "dictation/transcription.h"

namespace dictation {

namespace {

// `command` with the dictation context of the call before the decoded values, for commands::body.
template <class Command>
auto with_context(std::shared_ptr<const Services> services, Command command) {
  // The services pointer is captured by value, so each registered command keeps the services
  // alive. The pack may be empty, which is how stop and cancel run with the context alone.
  return [services, command](commands::Call& call, const auto&... values) {
    return command(Context{call.app, services}, values...);
  };
}

}  // namespace

void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services) {
  using commands::body;
  using commands::optional;
  // The quoted argument names are part of the interface: callers must send exactly these keys.
  registry.add("dictation_model_status",
               body(with_context(services, dictation_model_status), optional<std::string>("modelId")));
  registry.add("dictation_download_model",
               body(with_context(services, dictation_download_model), optional<std::string>("modelId")));
  registry.add("dictation_cancel_download",
               body(with_context(services, dictation_cancel_download), optional<std::string>("modelId")));
  registry.add("dictation_remove_model",
               body(with_context(services, dictation_remove_model), optional<std::string>("modelId")));
  registry.add("dictation_start", body(with_context(services, dictation_start), optional<std::string>("preferredLanguage")));
  registry.add("dictation_stop", body(with_context(services, dictation_stop)));
  registry.add("dictation_cancel", body(with_context(services, dictation_cancel)));
}

}  // namespace dictation
