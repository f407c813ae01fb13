// Work the program does on threads of its own after a command has answered or beside its start: finishing a
// worktree removal, cleaning up what an earlier run left half done. The program's end waits a short while for
// such work; what still runs then is cut off with the process (std::_Exit) rather than left to run while static
// objects it uses are destroyed.
#pragma once
#include <chrono>
#include <functional>

namespace background {

// Runs `task` on a new thread, counted until it returns. Throws std::system_error when no thread can be had.
void start(std::function<void()> task);

// True once no counted task runs; false when some still runs after `limit`.
bool wait_idle_for(std::chrono::milliseconds limit);

}  // namespace background
