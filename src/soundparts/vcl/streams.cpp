#include "soundparts/vcl/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace {

// Positions and sizes are 32-bit signed; a larger file is cut off at the largest position.
std::int32_t ClampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, -1, INT32_MAX));
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, std::uint16_t /*mode*/) {
  // Read-only and never locked: other processes may go on reading and writing the file.
  // O_NONBLOCK keeps the open itself from waiting (a FIFO without a writer, a device); only a
  // regular file is taken, and its reads then block as usual.
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    throw Exception("Cannot open file " + fileName);
  }
  struct stat info {};
  const bool regular = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
  const int flags = regular ? ::fcntl(fd_, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw Exception("Cannot open file " + fileName);
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<char*>(buffer);
  std::int64_t total = 0;
  while (total < count) {
    ssize_t got = ::read(fd_, out + total, static_cast<std::size_t>(count - total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += got;
  }
  return static_cast<std::int32_t>(total);
}

std::int32_t TFileStream::Seek(std::int32_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  off_t at = ::lseek(fd_, offset, whence);
  return at < 0 ? -1 : ClampToInt32(at);
}

std::int32_t TFileStream::Size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return 0;
  return ClampToInt32(info.st_size);
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  std::int64_t size = static_cast<std::int64_t>(bytes_.size());
  if (position_ >= size) return 0;
  std::int64_t n = std::min<std::int64_t>(count, size - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return static_cast<std::int32_t>(n);
}

std::int32_t TMemoryStream::Seek(std::int32_t offset, TSeekOrigin origin) {
  std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                      : origin == TSeekOrigin::soCurrent ? position_
                                                         : static_cast<std::int64_t>(bytes_.size());
  std::int64_t target = base + offset;
  if (target < 0) return -1;
  position_ = target;
  return ClampToInt32(position_);
}

std::int32_t TMemoryStream::Size() { return ClampToInt32(static_cast<std::int64_t>(bytes_.size())); }

}  // namespace soundparts
