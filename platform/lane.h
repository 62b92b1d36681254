// Lanes: work that may wait on one thing outside the program (a store
// file's lock, the secret store, the desktop's device database, a path the
// user named) runs in a lane of its own, so that a stall there holds up
// only the work queued behind it in that same lane.
//
// A lane is one thread that belongs to it alone and runs its work one piece
// at a time, in the order it was posted. No lane shares its thread with
// another lane, with the async runtime or with the window's thread. A lane
// is bounded: at most `capacity` pieces are queued or running at once, and
// a post beyond that is refused (the work is dropped unrun, and the caller
// answers for it).
//
// Lanes are meant to live as long as the process (a function-local static
// that is never destroyed, as the runtime's pools are). Destroying one
// stops its thread after the running piece; what is still queued is
// destroyed unrun.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace orv {

class Lane {
 public:
  explicit Lane(std::size_t capacity) : capacity_(capacity) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `work` (a callable taking nothing, may be move-only); false
  // when the lane is full, with `work` destroyed unrun.
  template <class Work>
  bool post(Work&& work) {
    if (queued_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    asio::post(pool_, [this, work = std::forward<Work>(work)]() mutable {
      Leave leave{queued_};
      work();
    });
    return true;
  }

  // Pieces queued or running now.
  std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }

  // The lane's thread as an executor, for timers and coroutines that must
  // run in it. Work handed to it directly is not counted against the
  // capacity.
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  struct Leave {
    std::atomic<std::size_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
  };

  const std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
  asio::thread_pool pool_{1};
};

}  // namespace orv
