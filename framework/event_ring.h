// The page's share of memory for its event batches: one region the window's
// process maps for writing and hands once, as a descriptor, to the web
// process that shows the page, which maps it for reading. The window writes
// each batch into a free slot and tells the page where it is; the slot is
// free again once the page's side has taken the batch out. So a flood costs
// one copy into memory both processes already have mapped, and no region
// made, filled, sent and unmapped for every batch.
//
// Main thread only (the window's thread owns it).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace fw {

class EventRing {
 public:
  // Room for a full batch and its framing; twice as many slots as batches
  // may be in a page's hands, so that those a page that went away still
  // holds leave room for the next document's.
  static constexpr std::size_t kSlotBytes = 576u << 10;
  static constexpr std::size_t kSlots = 8;

  EventRing() = default;
  ~EventRing();
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Makes and maps the region the first time; false when the system
  // refuses (the batches then travel inside their messages).
  bool open();
  int fd() const { return fd_; }
  static constexpr std::size_t size() { return kSlotBytes * kSlots; }

  // The offset of a free slot for `bytes`, now taken; none when every slot
  // is taken or the batch does not fit one.
  std::optional<std::size_t> take(std::size_t bytes);
  char* at(std::size_t offset) { return base_ + offset; }
  void give_back(std::size_t offset);

 private:
  int fd_ = -1;
  char* base_ = nullptr;
  std::array<bool, kSlots> busy_{};
};

}  // namespace fw
