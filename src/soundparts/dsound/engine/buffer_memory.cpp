/*
 * Maps anonymous pages for a buffer's samples, fills them with silence where that is not zero, and
 * unmaps them when the last shared owner goes.
 */
#include "soundparts/dsound/engine/buffer_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace soundparts {

namespace dsound {

std::shared_ptr<BufferMemory> BufferMemory::Allocate(std::size_t bytes, std::uint8_t silence) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192. Zero bytes give a zero
  // length, which mmap refuses, so the result is null.
  const std::size_t mapped = (bytes + page - 1) / page * page;
  void* data = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  if (silence != 0) std::memset(data, silence, bytes);
  auto* memory = new (std::nothrow) BufferMemory(static_cast<std::uint8_t*>(data), bytes, mapped);
  // Nothing owns the mapping yet, so it is released by hand.
  if (memory == nullptr) {
    munmap(data, mapped);
    return nullptr;
  }
  try {
    return std::shared_ptr<BufferMemory>(memory);
  } catch (...) {
    // shared_ptr deletes the object itself when its control block cannot be allocated.
    return nullptr;
  }
}

BufferMemory::~BufferMemory() { munmap(data_, mapped_); }

}  // namespace dsound

}  // namespace soundparts
