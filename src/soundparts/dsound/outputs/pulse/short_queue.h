// The short queue, as with the SDL2 output: the server holds two periods and asks for room
// whenever it has played one; the mixer renders that much straight into the server's memory
// block. The output's thread, in the stream's write callback.
#pragma once

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>

#include "soundparts/dsound/engine/mixer.h"

namespace soundparts {

namespace dsound::pulse {

inline void FeedShortQueue(pa_stream* stream, Mixer& mixer, std::size_t bytes, std::uint32_t frameBytes) {
  while (bytes >= frameBytes) {
    void* data = nullptr;
    std::size_t room = bytes;
    if (pa_stream_begin_write(stream, &data, &room) < 0 || data == nullptr) return;
    room -= room % frameBytes;
    if (room == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    mixer.Pull(static_cast<std::uint8_t*>(data), room);
    if (pa_stream_write(stream, data, room, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= room;
  }
}

}  // namespace dsound::pulse

}  // namespace soundparts
