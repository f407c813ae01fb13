// The program's environment may still be completed after start (the login shell's PATH is imported in the
// background). While it is held, every child process waits before it takes the environment, so none starts with
// a PATH that is about to change; the thread that completes it is not held.
#pragma once

namespace process {

// Before the completing thread starts.
void hold_environment();
// When it is done.
void release_environment();
// Marks the calling thread as the one completing the environment: it starts children without waiting.
void completing_environment_on_this_thread();
// Waits while the environment is held (the completing thread never waits). Every child process start and every
// look-up on PATH calls it.
void wait_for_environment();

}  // namespace process
