// Builds RIFF/WAVE bytes in memory for the tests of the reader and of the sound components, and
// streams that report their own destruction so that a test can see a stream released exactly
// once.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soundparts/vcl/streams.h"

namespace soundparts {

namespace wave_test {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void PutId(Bytes& out, const std::string& id) { out.insert(out.end(), id.begin(), id.end()); }

struct Chunk {
  std::string id;
  Bytes content;
  // The size written into the header, when it is not the content's.
  std::optional<std::uint32_t> statedSize{};
  // Whether odd-sized content gets RIFF's pad byte.
  bool pad = true;
};

// The content of a fmt chunk: the 16 bytes of a PCM format, then `extra` bytes 0xC0, 0xC1...
inline Bytes FmtContent(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                        std::uint16_t bits, std::size_t extra = 0) {
  Bytes out;
  std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * bits / 8);
  Put16(out, tag);
  Put16(out, channels);
  Put32(out, rate);
  Put32(out, rate * blockAlign);
  Put16(out, blockAlign);
  Put16(out, bits);
  for (std::size_t i = 0; i < extra; ++i) out.push_back(static_cast<std::uint8_t>(0xC0 + i));
  return out;
}

// A fmt chunk with the average byte rate given explicitly (for broken divisors).
inline Bytes FmtContentRaw(std::uint16_t tag, std::uint32_t rate, std::uint32_t avgBytes) {
  Bytes out;
  Put16(out, tag);
  Put16(out, 1);
  Put32(out, rate);
  Put32(out, avgBytes);
  Put16(out, 1);
  Put16(out, 8);
  return out;
}

// A PCM format for whole wave files.
struct Pcm {
  std::uint16_t channels;
  std::uint16_t bits;
  std::uint32_t rate = 22050;
  std::uint16_t BlockAlign() const { return static_cast<std::uint16_t>(channels * bits / 8); }
};
inline constexpr Pcm kMono8{1, 8};
inline constexpr Pcm kStereo16{2, 16};

// What stands before the data of a plain PCM wave: RIFF, the fmt chunk and the data chunk's
// header, for `dataBytes` bytes that follow. The data chunk states `statedSize` when given.
inline Bytes PcmWaveHeader(Pcm pcm, std::uint32_t dataBytes, std::optional<std::uint32_t> statedSize = {}) {
  Bytes out;
  PutId(out, "RIFF");
  Put32(out, 4 + 24 + 8 + dataBytes);
  PutId(out, "WAVE");
  PutId(out, "fmt ");
  Put32(out, 16);
  const Bytes fmt = FmtContent(1, pcm.channels, pcm.rate, pcm.bits);
  out.insert(out.end(), fmt.begin(), fmt.end());
  PutId(out, "data");
  Put32(out, statedSize.value_or(dataBytes));
  return out;
}

// A plain PCM wave of `data` (no pad byte after odd data).
inline Bytes PcmWave(Pcm pcm, const Bytes& data, std::optional<std::uint32_t> statedSize = {}) {
  Bytes out = PcmWaveHeader(pcm, static_cast<std::uint32_t>(data.size()), statedSize);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

inline Bytes Le32(std::uint32_t v) {
  Bytes out;
  Put32(out, v);
  return out;
}

// "RIFF", the size of what follows, the form type and the chunks.
inline Bytes Riff(const std::vector<Chunk>& chunks, const std::string& form = "WAVE") {
  Bytes body;
  PutId(body, form);
  for (const Chunk& c : chunks) {
    PutId(body, c.id);
    Put32(body, c.statedSize.value_or(static_cast<std::uint32_t>(c.content.size())));
    body.insert(body.end(), c.content.begin(), c.content.end());
    if (c.pad && c.content.size() % 2 == 1) body.push_back(0);
  }
  Bytes out;
  PutId(out, "RIFF");
  Put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A memory stream that counts its destruction.
class CountedStream : public TMemoryStream {
 public:
  CountedStream(std::vector<std::uint8_t> bytes, int& destroyed) : TMemoryStream(std::move(bytes)), destroyed_(destroyed) {}
  ~CountedStream() override { ++destroyed_; }

 private:
  int& destroyed_;
};

// A stream of a given size that reads as zeros except where bytes are placed; stands in for
// files near the 2 GiB limit of 32-bit positions without holding them in memory.
class SparseStream : public TStream {
 public:
  explicit SparseStream(std::int64_t size) : size_(size) {}

  void Place(std::int64_t at, const Bytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes_[at + static_cast<std::int64_t>(i)] = bytes[i];
  }

  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (count <= 0 || position_ >= size_) return 0;
    std::int64_t n = std::min<std::int64_t>(count, size_ - position_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, static_cast<std::size_t>(n));
    for (auto it = bytes_.lower_bound(position_); it != bytes_.end() && it->first < position_ + n; ++it) {
      out[it->first - position_] = it->second;
    }
    position_ += n;
    return static_cast<std::int32_t>(n);
  }

  std::int32_t Seek(std::int32_t offset, TSeekOrigin origin) override {
    std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                        : origin == TSeekOrigin::soCurrent ? position_
                                                           : size_;
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return static_cast<std::int32_t>(std::min<std::int64_t>(position_, INT32_MAX));
  }

  std::int32_t Size() override { return static_cast<std::int32_t>(size_); }

 private:
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::map<std::int64_t, std::uint8_t> bytes_;
};

}  // namespace wave_test

}  // namespace soundparts
