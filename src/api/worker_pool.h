// Threads for command bodies. A job goes to a waiting worker when there is one, else to a new worker, so a long
// command never holds up another. Up to `warm` workers stay for the next calls; those beyond end after a few
// seconds without work.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace commands {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t warm) : warm_(warm) {}
  ~WorkerPool();  // lets the workers finish their jobs, then waits for them to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and the job is dropped) when no worker was free and no thread could be started.
  bool post(std::function<void()> job);

 private:
  void work();

  const std::size_t warm_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool stopping_ = false;
};

// Takes the first of `jobs` and runs it with `lock` (the queue's) released; whatever the job held goes before the
// lock is taken again.
void run_first_job(std::unique_lock<std::mutex>& lock, std::deque<std::function<void()>>& jobs);

}  // namespace commands
