// The two queues of the daemon: the broadcast ring that carries agent events to every authenticated
// connection, and the line queue that feeds one connection's writer.
//
// The broadcast ring never makes a publisher wait. Each subscriber reads at its own pace from the point it
// subscribed; one that falls more than the capacity behind skips to the oldest event still held and learns how
// many it missed.
#pragma once
#include <algorithm>
#include <chrono>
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

// Finished lines (without their line feed) waiting for one connection's writer. Bounded by bytes: a line is
// taken while the queue holds less than its bound (so one line larger than the bound still goes through), and
// lines the writer has taken count until it reports them written. Pushing waits while the queue is full, so a
// client that sends requests without reading the replies stops being read. Once closed, new lines are dropped.
class LineQueue {
 public:
  using Line = std::shared_ptr<const std::string>;

  explicit LineQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // How push() treats a full queue.
  enum class WhenFull { Wait, Refuse };

  // Waits while the queue is full (or, with WhenFull::Refuse, answers false at once); false when the queue is
  // closed (the line is dropped) or the line was refused.
  bool push(Line line, WhenFull when_full = WhenFull::Wait) {
    {
      std::unique_lock lock(mutex_);
      if (when_full == WhenFull::Wait) room_.wait(lock, [&] { return closed_ || bytes_ < max_bytes_; });
      if (closed_ || bytes_ >= max_bytes_) return false;
      bytes_ += line->size() + 1;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
  }

  // Takes every queued line, waiting for at least one; false when closed or `stop` is requested. The lines
  // count against the bound until written() reports them.
  bool take_all(std::stop_token stop, std::deque<Line>& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return closed_ || !lines_.empty(); }) || closed_) return false;
    out.swap(lines_);
    lines_.clear();
    return true;
  }

  // The writer has sent `bytes` (line feeds included) of the lines it took.
  void written(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      bytes_ -= std::min(bytes, bytes_);
    }
    room_.notify_all();
  }

  // Waits until every line pushed so far has been written, the queue is closed or `limit` has passed; true
  // when everything was written.
  bool wait_written(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, limit, [&] { return closed_ || bytes_ == 0; }) && !closed_;
  }

  // Drops every line not yet taken by the writer and queues `line` alone, whatever the bound; false when closed.
  bool replace_waiting(Line line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (const auto& waiting : lines_) bytes_ -= std::min(bytes_, waiting->size() + 1);
      lines_.clear();
      bytes_ += line->size() + 1;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    room_.notify_all();
    return true;
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      lines_.clear();
      bytes_ = 0;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable room_;  // bytes_ went down, or the queue closed
  std::deque<Line> lines_;
  std::size_t bytes_ = 0;  // queued and taken but not yet written
  bool closed_ = false;
};

}  // namespace korvanth_daemon
