// Waiting in tests for something another thread or process brings about.
#pragma once
#include <chrono>
#include <thread>

namespace testkit {

// Asks `done` every 10 ms until it answers true (true) or `limit` has passed (false).
template <class Done>
bool poll_until(std::chrono::milliseconds limit, const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testkit
