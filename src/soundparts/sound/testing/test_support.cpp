/*
 * Repeatable test data, the text of a raised Exception, a per-test folder on disk, and the
 * arithmetic for where a stream's refills and stop fall. Only the folder keeps state between
 * calls.
 */
#include "soundparts/sound/testing/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "soundparts/vcl/exception.h"

namespace soundparts {

namespace sound_testing {

Bytes Noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    // The high byte varies best in such a generator; setting the low bit makes every byte odd, so
    // 0x80 becomes 0x81 and 0 cannot occur.
    byte = static_cast<std::uint8_t>((seed >> 24) | 1);
  }
  return out;
}

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TempFolder::TempFolder(const std::string& prefix) {
  // One flat folder per test; parameterised tests have a '/' in their names.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  path_ = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" + name);
}

TempFolder::~TempFolder() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(path_);
  std::string path = (path_ / name).string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<std::int32_t> RefillsThenStop(std::size_t refills) {
  std::vector<std::int32_t> indexes;
  for (std::size_t i = 0; i < refills; ++i) indexes.push_back(static_cast<std::int32_t>(i % 2));
  indexes.push_back(2);
  return indexes;
}

std::uint64_t StreamStopByte(std::uint64_t dataBytes, std::uint64_t halfBytes) {
  const std::uint64_t r = dataBytes % halfBytes;
  // With halves of 100, 250 bytes stop at (2 + 1) * 100 = 300, and 200 bytes also at 200 + 100 =
  // 300. A half of 0 would divide by zero.
  return r == 0 ? dataBytes + halfBytes : (dataBytes / halfBytes + 1) * halfBytes;
}

}  // namespace sound_testing

}  // namespace soundparts
