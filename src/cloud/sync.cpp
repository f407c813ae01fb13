#include "cloud/sync.h"

namespace record_sync {

// Stand-in until the cloud account work lands: with no account there is nothing to push to, so the
// call does nothing. The cloud account work replaces the body with the real background push.
void spawn_sync_task(const std::filesystem::path&, std::string_view, std::string_view, std::string_view) {}

}  // namespace record_sync
