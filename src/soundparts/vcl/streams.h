// Seekable byte streams with 32-bit signed positions and sizes, in bytes. A stream is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soundparts {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes, combined with |.
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to `count` bytes; returns how many arrived (fewer at the end, 0 after a failure
  // or for a count of 0 or below).
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Returns the new position, or -1 when the position cannot be set.
  virtual std::int32_t Seek(std::int32_t offset, TSeekOrigin origin) = 0;
  virtual std::int32_t Size() = 0;
  std::int32_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
};

// A regular file opened for reading; others may read and write it meanwhile (fmShareDenyNone).
// Raises Exception "Cannot open file <name>" when the file cannot be opened or is no regular
// file (a FIFO, a device, a folder); opening never waits for another process. Owns the file
// and closes it when destroyed.
class TFileStream final : public TStream {
 public:
  TFileStream(const std::string& fileName, std::uint16_t mode);
  ~TFileStream() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, TSeekOrigin origin) override;
  std::int32_t Size() override;

 private:
  int fd_ = -1;
};

// A stream over bytes held in memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, TSeekOrigin origin) override;
  std::int32_t Size() override;

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

}  // namespace soundparts
