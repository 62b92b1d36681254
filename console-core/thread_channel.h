// An unbounded channel between threads. Sending never waits; it fails only
// when the receiving end is gone. Receiving waits, optionally with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace orv {

template <class T>
class ThreadChannel {
 public:
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  // Waits until a value arrives or every sender is gone (then nullopt).
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    return pop_locked();
  }
  // Like recv, but gives up after `limit` (nullopt, with timed_out set).
  std::optional<T> recv_for(std::chrono::milliseconds limit, bool* timed_out = nullptr) {
    std::unique_lock lock(mu_);
    bool ready = cv_.wait_for(lock, limit, [&] { return !queue_.empty() || senders_ == 0; });
    if (timed_out) *timed_out = !ready;
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }
  bool senders_gone() const {
    std::lock_guard lock(mu_);
    return senders_ == 0;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// The sending end: the channel's receiver sees "all senders gone" once
// every ThreadSender of it has been destroyed.
template <class T>
class ThreadSender {
 public:
  explicit ThreadSender(std::shared_ptr<ThreadChannel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  ThreadSender(ThreadSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ThreadSender& operator=(ThreadSender&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ThreadSender(const ThreadSender&) = delete;
  ThreadSender& operator=(const ThreadSender&) = delete;
  ~ThreadSender() { reset(); }
  bool send(T value) const { return ch_ && ch_->send(std::move(value)); }

 private:
  void reset() {
    if (ch_) ch_->drop_sender();
    ch_.reset();
  }
  std::shared_ptr<ThreadChannel<T>> ch_;
};

// The receiving end: destroying it makes every later send fail.
template <class T>
class ThreadReceiver {
 public:
  explicit ThreadReceiver(std::shared_ptr<ThreadChannel<T>> ch) : ch_(std::move(ch)) {}
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&&) noexcept = default;
  ~ThreadReceiver() {
    if (ch_) ch_->drop_receiver();
  }
  ThreadChannel<T>* operator->() const { return ch_.get(); }

 private:
  std::shared_ptr<ThreadChannel<T>> ch_;
};

template <class T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> make_thread_channel() {
  auto ch = std::make_shared<ThreadChannel<T>>();
  return {ThreadSender<T>(ch), ThreadReceiver<T>(ch)};
}

}  // namespace orv
