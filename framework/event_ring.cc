/*
 * Makes one sealed shared memory region split into kSlots fixed slots and lends them by offset:
 * open creates and maps it once, take marks the first free slot busy, give_back frees it again,
 * and the destructor unmaps and closes what open kept.
 */
#include "framework/event_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fw {

EventRing::~EventRing() {
  if (base_) ::munmap(base_, size());
  if (fd_ >= 0) ::close(fd_);
}

bool EventRing::open() {
  if (base_) return true;
  int fd = ::memfd_create("orv-events", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  // The region keeps its size: a process that maps it never finds it cut
  // short under its feet.
  if (::ftruncate(fd, static_cast<off_t>(size())) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return false;
  }
  void* base = ::mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  base_ = static_cast<char*>(base);
  return true;
}

std::optional<std::size_t> EventRing::take(std::size_t bytes) {
  if (!base_ || bytes > kSlotBytes) return std::nullopt;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (busy_[i]) continue;
    busy_[i] = true;
    // Slot i starts at i × kSlotBytes, so slot 2 starts at 1,179,648.
    return i * kSlotBytes;
  }
  return std::nullopt;
}

void EventRing::give_back(std::size_t offset) {
  // An offset that is not a slot's start, or lies past the last slot, is ignored.
  if (offset % kSlotBytes == 0 && offset / kSlotBytes < kSlots) busy_[offset / kSlotBytes] = false;
}

}  // namespace fw
