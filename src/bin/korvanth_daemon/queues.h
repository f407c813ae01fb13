// The two queues of the daemon: the broadcast ring that carries agent events to every authenticated
// connection, and the line queue that feeds one connection's writer.
//
// The broadcast ring never makes a publisher wait. Each subscriber reads at its own pace from the point it
// subscribed; one that falls more than the capacity behind skips to the oldest event still held.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace korvanth_daemon {

template <class T>
class BroadcastQueue {
 public:
  explicit BroadcastQueue(std::size_t capacity) : ring_(capacity) {}

  class Subscription {
   public:
    // Moves every event available into `out` (cleared first), waiting until there is one. False once `stop`
    // is requested. `missed` grows by the events skipped because this subscriber fell behind.
    bool receive(std::stop_token stop, std::vector<T>& out, std::uint64_t& missed) {
      out.clear();
      std::unique_lock lock(queue_->mutex_);
      if (!queue_->ready_.wait(lock, stop, [&] { return position_ < queue_->published_; })) return false;
      const std::uint64_t capacity = queue_->ring_.size();
      if (queue_->published_ - position_ > capacity) {
        missed += queue_->published_ - capacity - position_;
        position_ = queue_->published_ - capacity;
      }
      out.reserve(queue_->published_ - position_);
      for (; position_ < queue_->published_; ++position_) out.push_back(queue_->ring_[position_ % capacity]);
      return true;
    }

   private:
    friend class BroadcastQueue;
    Subscription(BroadcastQueue* queue, std::uint64_t position) : queue_(queue), position_(position) {}
    BroadcastQueue* queue_;
    std::uint64_t position_;
  };

  // A reader that starts with the next event published.
  Subscription subscribe() {
    std::lock_guard lock(mutex_);
    return Subscription(this, published_);
  }

  void publish(T value) {
    {
      std::lock_guard lock(mutex_);
      ring_[published_ % ring_.size()] = std::move(value);
      ++published_;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<T> ring_;
  std::uint64_t published_ = 0;
};

// Finished lines (without their line feed) waiting for one connection's writer. Unbounded: putting a line
// never waits. Once closed, new lines are dropped.
class LineQueue {
 public:
  using Line = std::shared_ptr<const std::string>;

  // False when the queue is closed (the line is dropped).
  bool push(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
  }

  // Takes every queued line, waiting for at least one; false when closed or `stop` is requested.
  bool take_all(std::stop_token stop, std::deque<Line>& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return closed_ || !lines_.empty(); }) || closed_) return false;
    out.swap(lines_);
    lines_.clear();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      lines_.clear();
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Line> lines_;
  bool closed_ = false;
};

}  // namespace korvanth_daemon
