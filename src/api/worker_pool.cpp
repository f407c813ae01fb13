#include "api/worker_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

namespace commands {

void run_first_job(std::unique_lock<std::mutex>& lock, std::deque<std::function<void()>>& jobs) {
  auto job = std::move(jobs.front());
  jobs.pop_front();
  lock.unlock();
  job();
  job = nullptr;
  lock.lock();
}

namespace {
constexpr auto kSpareWorkerLinger = std::chrono::seconds(10);
}

bool WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every waiting worker takes one queued job; a job beyond them gets a new worker.
  if (jobs_.size() <= idle_) {
    ready_.notify_one();
    return true;
  }
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    jobs_.pop_back();
    return false;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      run_first_job(lock, jobs_);
      // A worker carries nothing from one command to the next: OpenSSL's state for this thread (error queue,
      // random generator) is let go as it would be when a thread of its own ended.
      lock.unlock();
      OPENSSL_thread_stop();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = ready_.wait_for(lock, kSpareWorkerLinger, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken && threads_ > warm_) break;
  }
  --threads_;
  // Notified under the lock: the pool may be destroyed as soon as it sees no worker left.
  ended_.notify_all();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace commands
