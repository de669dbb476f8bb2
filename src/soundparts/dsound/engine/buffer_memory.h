// The sample memory of a secondary buffer, shared by the buffer and all its duplicates.
// A new buffer holds silence in its own format, so memory that no data reach plays as nothing.
// Pages come from the kernel zeroed on first touch: where zero is the silence (16-bit
// samples) a large buffer costs nothing until it is written; 8-bit silence (0x80) is written
// into every page at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace soundparts {

namespace dsound {

class BufferMemory {
 public:
  // Any thread. `bytes` of memory, each byte `silence` (0x80 for 8-bit samples, 0 for
  // 16-bit). Null when the address space cannot be had.
  static std::shared_ptr<BufferMemory> Allocate(std::size_t bytes, std::uint8_t silence = 0) noexcept;
  ~BufferMemory();
  BufferMemory(const BufferMemory&) = delete;
  BufferMemory& operator=(const BufferMemory&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  BufferMemory(std::uint8_t* data, std::size_t size, std::size_t mapped)
      : data_(data), size_(size), mapped_(mapped) {}
  std::uint8_t* data_;
  std::size_t size_;
  std::size_t mapped_;
};

}  // namespace dsound

}  // namespace soundparts
