// An unbounded channel between two threads: one sending side, one receiving side, each of which
// can be dropped; the other side notices (a failed send, a closed receive).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dz::meeting {

template <class T>
class Channel {
 public:
  enum class Wait { Value, Timeout, Closed };

  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // Waits until a value arrives, the deadline passes or the sending side is gone with nothing
  // left in the queue.
  template <class Clock, class Duration>
  Wait receive_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_gone_; });
    return take(out);
  }
  Wait try_receive(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    return take(out);
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    cv_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  Wait take(std::optional<T>& out) {
    if (!queue_.empty()) {
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      return Wait::Value;
    }
    return sender_gone_ ? Wait::Closed : Wait::Timeout;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending side; dropping it (destruction or reset) closes the channel for the receiver.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    reset();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Sender() { reset(); }
  bool send(T value) const { return c_ && c_->send(std::move(value)); }
  void reset() {
    if (c_) c_->drop_sender();
    c_.reset();
  }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> c_;
};

template <class T>
class Receiver {
 public:
  using Wait = typename Channel<T>::Wait;
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Receiver() { reset(); }
  template <class Clock, class Duration>
  Wait receive_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) const {
    return c_ ? c_->receive_until(deadline, out) : Wait::Closed;
  }
  Wait try_receive(std::optional<T>& out) const { return c_ ? c_->try_receive(out) : Wait::Closed; }
  void reset() {
    if (c_) c_->drop_receiver();
    c_.reset();
  }

 private:
  std::shared_ptr<Channel<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto c = std::make_shared<Channel<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

struct Empty {};

}  // namespace dz::meeting
