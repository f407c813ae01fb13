// What the cloud services' background work shares: the logging facade their outcomes go to, the detached tasks
// they run in, and the account they act for.
//
// Background tasks are never awaited by the program; `wait_idle` exists so that a test can wait for the work it
// started instead of sleeping. The account is installed once at start-up; until then (and while the settings say
// `cloudEnabled` false) nothing is sent to any cloud service. The log, the count of running tasks and the account
// are the process's own: one program, one standard error, one signed-in account.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct AppState;

namespace cloud_runtime {

enum class Level { Info, Warning };

// Writes "[<target>] <line>" (warnings as "[<target>] warning: <line>") to standard error, or hands it to the
// sink a test installed.
void log(Level level, std::string_view target, std::string_view line);
using LogSink = std::function<void(Level level, std::string_view target, std::string_view line)>;
// Installs `sink` (an empty one restores standard error) and answers the one before.
LogSink set_log_sink(LogSink sink);

// Runs `work` on a detached thread of its own. An exception it throws is logged under "cloud" and dropped.
void spawn(std::function<void()> work);
// Blocks until no task started by `spawn` is running.
void wait_idle();

// A bearer token for a cloud call of the account installed at start-up (product_api::cloud_access_token for its
// state), or none when cloud services are off (no account installed, or the settings say `cloudEnabled` false):
// then nothing may be sent.
std::optional<Result<std::string>> access_token();

// True when the installed account's settings have `cloudEnabled` on (false with no account): background work
// that would only end in sending starts nothing otherwise.
bool enabled();

// The account of background work that is handed only a database path (record sync, repository set-up). The
// state is held weakly: once it is gone, cloud services are off.
void install_account(const std::shared_ptr<AppState>& state);
// The installed account's state while it lives; null otherwise.
std::shared_ptr<AppState> account();

}  // namespace cloud_runtime
