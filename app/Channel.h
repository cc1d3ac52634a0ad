#pragma once
// The program's one queue type: a closable channel of T, bounded (capacity > 0) or
// rendezvous (capacity 0: Send waits until a receiver has taken the value).
// Safe to share between any number of senders and receivers.
//
// A thread is woken only when one waits for what just changed: a queue that is seldom empty or
// full then costs no thread switch per value. The wake-ups are made while the lock is held, as
// a receiver may destroy the channel as soon as it has its value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zentrova {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room (or, for a rendezvous channel, until a receiver takes it).
  // False when the channel is closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (capacity_ == 0) {
      WaitForRoom(lock, [&] { return closed_ || items_.empty(); });
      if (closed_) return false;
      std::uint64_t ticket = ++sent_;  // values are taken in push order
      PushLocked(std::move(value));
      ++waiting_takes_;
      taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      --waiting_takes_;
      return taken_ >= ticket;  // false: closed before anyone took it
    }
    WaitForRoom(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Never blocks: false when full (a rendezvous channel is full unless a receiver is waiting) or closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    std::size_t room = capacity_ == 0 ? (waiting_receivers_ > items_.size() ? 1 : 0) : capacity_ - items_.size();
    if (room == 0) return false;
    if (capacity_ == 0) ++sent_;
    PushLocked(std::move(value));
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return TakeLocked();
  }

  // As Receive, but gives up after timeout (nullopt).
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  // Wakes every waiter; later sends fail, receivers drain what is left.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  template <typename Pred>
  void WaitForRoom(std::unique_lock<std::mutex>& lock, Pred ready) {
    ++waiting_senders_;
    not_full_.wait(lock, ready);
    --waiting_senders_;
  }

  void PushLocked(T&& value) {
    items_.push_back(std::move(value));
    if (waiting_receivers_ > 0) not_empty_.notify_one();
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (capacity_ == 0) {
      ++taken_;
      if (waiting_takes_ > 0) taken_cv_.notify_all();
    }
    if (waiting_senders_ > 0) not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> items_;
  // Threads blocked in Receive/ReceiveFor, in Send for room, and in a rendezvous Send for the
  // receiver to take its value.
  std::size_t waiting_receivers_ = 0, waiting_senders_ = 0, waiting_takes_ = 0;
  std::uint64_t sent_ = 0, taken_ = 0;  // rendezvous tickets
  bool closed_ = false;
};

}  // namespace zentrova
