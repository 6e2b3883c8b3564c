// The hand-over queue between two pipeline stages: it has no capacity, so a send completes only
// when the receiving stage takes the message. Every wait also ends when the transfer is cancelled
// or the other side has gone, so no stage waits forever after another stage has stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace ravlen {

template <typename T>
class HandOverQueue {
 public:
  static std::shared_ptr<HandOverQueue> Make() { return std::make_shared<HandOverQueue>(); }

  // Waits until the receiver has taken the message. False when it was not taken: the receiver
  // abandoned the queue or `stop` was signalled first.
  bool Send(T message, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (abandoned_ || closed_) return false;
    slot_ = std::move(message);
    const uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return taken_ >= ticket || abandoned_; });
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // The next message; nothing once the sender has closed the queue after its last message, or when
  // `stop` was signalled while waiting (the caller tells the two apart through its token).
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> message = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return message;
  }

  // Called by the sender after its last message.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Called by the receiver when it takes nothing more, so that a waiting sender gives up.
  void Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace ravlen
