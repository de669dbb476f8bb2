// A model of a sound server's playback queue, for tests of an output that keeps a long queue
// and rewrites it: the test moves the server's read index at the pace it chooses, the output
// writes at the write index or over the part not yet read (an offset from the read index, as
// PA_SEEK_RELATIVE_ON_READ), and every byte read is recorded as played.
//
// After a write the write index is the end of what was written. Bytes queued beyond it are
// stale: a rewrite must reach as far as the old queue did, or the server plays them later
// where the client meant its new data to be. The model keeps them and counts them when read,
// so that a test finds such a rewrite. A read beyond everything queued is an underrun: the
// server plays silence and counts it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace soundparts {

namespace dsound::testing {

class ServerQueue {
 public:
  enum class Seek { kAtWriteIndex, kFromReadIndex, kAbsolute };

  // `silence` is the byte the server plays in an underrun (0x80 for 8-bit output).
  explicit ServerQueue(std::uint8_t silence = 0) : silence_(silence) {}

  // Stream indexes in bytes since the start.
  std::uint64_t ReadIndex() const { return read_; }
  std::uint64_t WriteIndex() const { return write_; }
  // What is queued ahead of the read index and will be played as written.
  std::uint64_t Queued() const { return write_ > read_ ? write_ - read_ : 0; }
  // The end of everything the server holds, stale bytes included: a reader that gets past it
  // runs dry.
  std::uint64_t HeldEnd() const { return read_ + queue_.size(); }

  // The client's write. With kFromReadIndex, `offset` bytes after the read index; with
  // kAbsolute at stream index `offset`. What would land behind the read index is played
  // already: the server drops that part.
  void Write(const std::uint8_t* data, std::size_t bytes, Seek seek, std::uint64_t offset = 0) {
    std::uint64_t at = seek == Seek::kAtWriteIndex  ? write_
                       : seek == Seek::kAbsolute ? offset
                                                 : read_ + offset;
    std::uint64_t end = at + bytes;
    if (at < read_) {
      const std::uint64_t late = std::min<std::uint64_t>(read_ - at, bytes);
      data += late;
      bytes -= static_cast<std::size_t>(late);
      // A write wholly behind the read index is dropped; it still moves the write index.
      at = read_;
      end = std::max(end, read_);
    }
    if (end > read_ + queue_.size()) {
      queue_.resize(end - read_, silence_);
      stale_.resize(end - read_, false);
    }
    const std::size_t from = static_cast<std::size_t>(at - read_);
    std::memcpy(queue_.data() + from, data, bytes);
    std::fill(stale_.begin() + from, stale_.begin() + from + bytes, false);
    // Whatever lies after the new write index was meant to be written over.
    std::fill(stale_.begin() + from + bytes, stale_.end(), true);
    write_ = end;
    ++writes_;
  }

  // The server plays `bytes`: queued bytes, then silence for what is missing.
  void Read(std::size_t bytes) {
    const std::size_t have = std::min(bytes, queue_.size());
    played_.insert(played_.end(), queue_.begin(), queue_.begin() + have);
    staleRead_ += static_cast<std::size_t>(std::count(stale_.begin(), stale_.begin() + have, true));
    queue_.erase(queue_.begin(), queue_.begin() + have);
    stale_.erase(stale_.begin(), stale_.begin() + have);
    if (have < bytes) {
      played_.insert(played_.end(), bytes - have, silence_);
      ++underruns_;
    }
    read_ += bytes;
    write_ = std::max(write_, read_);
  }

  const std::vector<std::uint8_t>& Played() const { return played_; }
  int Underruns() const { return underruns_; }
  int Writes() const { return writes_; }
  // Bytes played that a later write should have replaced.
  std::size_t StaleBytesPlayed() const { return staleRead_; }

 private:
  std::uint8_t silence_;
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  std::vector<std::uint8_t> queue_;  // from the read index on
  std::vector<bool> stale_;          // per queued byte
  std::vector<std::uint8_t> played_;
  std::size_t staleRead_ = 0;
  int underruns_ = 0;
  int writes_ = 0;
};

}  // namespace dsound::testing

}  // namespace soundparts
