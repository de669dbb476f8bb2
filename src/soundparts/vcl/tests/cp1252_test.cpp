/*
 * Checks the conversion of code page 1252 bytes to UTF-8 from two sides: a table of chosen strings
 * with their exact results, then a sweep over all 256 single bytes that looks at form and
 * uniqueness instead of particular signs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "soundparts/vcl/cp1252.h"

namespace soundparts {

namespace {

TEST(Cp1252ToUtf8, HighBytesAreTheCodePagesOwnSigns) {
  const struct {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"", ""},
      {"Use DirectSoundInitialize first", "Use DirectSoundInitialize first"},
      {"Nur eine DSound-Komponente m\xF6glich!", "Nur eine DSound-Komponente m\u00F6glich!"},
      {"Prim\xE4res Format", "Prim\u00E4res Format"},
      {"caller\xB4s", "caller\u00B4s"},
      {"\x80\x85\x8A\x93\x94\x96\x99\x9F", "\u20AC\u2026\u0160\u201C\u201D\u2013\u2122\u0178"},
      {"\x83\x88\x98", "\u0192\u02C6\u02DC"},
      // Undefined in the code page: their Latin-1 meaning, not dropped.
      {"\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
      {"\x7F\xA0\xFF", "\x7F\u00A0\u00FF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Cp1252ToUtf8(c.bytes), c.utf8) << c.bytes;
}

TEST(Cp1252ToUtf8, EveryByteHasItsOwnWellFormedSign) {
  std::set<std::string> seen;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string utf8 = Cp1252ToUtf8(std::string(1, static_cast<char>(byte)));
    ASSERT_FALSE(utf8.empty()) << byte;
    const auto lead = static_cast<unsigned char>(utf8[0]);
    // The lead byte fixes the length: below 0x80 one byte, 0xC2 to 0xDF two, from 0xE0 three. A
    // lead of 0x80 to 0xC1 gives 0, which no non-empty result matches, so a stray continuation
    // byte or an overlong form fails.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    ASSERT_EQ(utf8.size(), length) << byte;
    for (std::size_t i = 1; i < utf8.size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(utf8[i]) & 0xC0, 0x80) << byte;
    }
    EXPECT_TRUE(seen.insert(utf8).second) << "byte " << byte << " shares its sign";
  }
}

}  // namespace

}  // namespace soundparts
