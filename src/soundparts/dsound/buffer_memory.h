// The sample memory of a secondary buffer, shared by the buffer and all its duplicates.
// Pages come from the kernel zeroed on first touch, so a large buffer costs nothing until
// it is written and reads as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace soundparts {

namespace dsound {

class BufferMemory {
 public:
  // Null when the address space cannot be had.
  static std::shared_ptr<BufferMemory> Allocate(std::size_t bytes) noexcept;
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
