// A new buffer holds silence in its own sample format, so memory that no data reach plays as
// nothing: 0x80 for unsigned 8-bit samples, 0 for signed 16-bit ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "soundparts/dsound/testing/manual_fixture.h"

namespace soundparts {

namespace dsound::testing {
namespace {

using SilenceTest = ManualFixture;

TEST_F(SilenceTest, ANewBufferHoldsTheSilenceOfItsFormatAndPlaysNothing) {
  struct Case {
    WORD channels;
    WORD bits;
    std::uint8_t silence;
  };
  for (const Case& c : {Case{1, 8, 0x80}, Case{2, 8, 0x80}, Case{1, 16, 0x00}, Case{2, 16, 0x00}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.bits << " bits");
    // An odd page count shows that the last, partly used page is silent too.
    const DWORD bytes = 3 * 4096 + 1000;
    auto buffer = MakeBuffer(Pcm(22050, c.channels, c.bits), bytes);
    ASSERT_TRUE(buffer);
    void* data = nullptr;
    DWORD locked = 0;
    ASSERT_EQ(buffer->Lock(0, 0, &data, &locked, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
    const auto* begin = static_cast<const std::uint8_t*>(data);
    EXPECT_EQ(std::vector<std::uint8_t>(begin, begin + locked), std::vector<std::uint8_t>(locked, c.silence));
    ASSERT_EQ(buffer->Unlock(data, locked, nullptr, 0), DS_OK);

    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(Render16(441), std::vector<std::int16_t>(2 * 441, 0));
    buffer->Stop();
  }
}

}  // namespace
}  // namespace dsound::testing

}  // namespace soundparts
