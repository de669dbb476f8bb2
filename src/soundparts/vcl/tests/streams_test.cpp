/*
 * Runs one sequence of reads and seeks against a memory stream and a file stream, so that both
 * must agree on positions, short reads and failed seeks. The tests after it cover what concerns
 * the file stream alone: its open mode, a writer working on the same file, and the refusal of
 * paths that are not regular files. Temporary names carry the process id, which keeps test
 * processes running side by side apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "soundparts/vcl/exception.h"
#include "soundparts/vcl/streams.h"

namespace soundparts {

namespace {

std::vector<std::uint8_t> TenBytes() {
  std::vector<std::uint8_t> bytes(10);
  // The byte at offset n holds n + 1, so a value that was read also tells where it came from.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Owns the file on disk for its own lifetime. The name depends on the process id alone, so two
// objects alive at once in one process would share, and remove, the same file.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("streams_test_" + std::to_string(::getpid()) + ".bin")) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the path is opened for reading.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct StreamKind {
  const char* name;
  // The second parameter lets an opener hand its backing file to the test, which keeps it alive;
  // the memory kind leaves it null.
  std::function<std::unique_ptr<TStream>(const std::vector<std::uint8_t>&, std::unique_ptr<TempFile>&)>
      open;
};

class StreamReading : public ::testing::TestWithParam<StreamKind> {};

TEST_P(StreamReading, ReadsSeeksAndReportsPositionAndSize) {
  // Declared before the stream and so destroyed after it: the file is not removed while the stream
  // still exists.
  std::unique_ptr<TempFile> file;
  std::unique_ptr<TStream> stream = GetParam().open(TenBytes(), file);
  std::uint8_t got[16] = {};

  EXPECT_EQ(stream->Size(), 10);
  EXPECT_EQ(stream->Position(), 0);
  EXPECT_EQ(stream->Read(got, 4), 4);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[3], 4);
  EXPECT_EQ(stream->Position(), 4);
  EXPECT_EQ(stream->Seek(2, TSeekOrigin::soCurrent), 6);
  // From position 6 only 4 of the 10 bytes are left, with the values 7 to 10.
  EXPECT_EQ(stream->Read(got, 10), 4) << "fewer at the end";
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(stream->Read(got, 10), 0);
  EXPECT_EQ(stream->Seek(-3, TSeekOrigin::soCurrent), 7);
  EXPECT_EQ(stream->Seek(1, TSeekOrigin::soBeginning), 1);
  EXPECT_EQ(stream->Read(got, 1), 1);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(stream->Read(got, 0), 0);
  EXPECT_EQ(stream->Read(got, -5), 0);
  EXPECT_EQ(stream->Seek(-1, TSeekOrigin::soBeginning), -1) << "before the start";
  EXPECT_EQ(stream->Position(), 2) << "a failed seek moves nothing";
  EXPECT_EQ(stream->Seek(20, TSeekOrigin::soBeginning), 20) << "past the end is allowed";
  EXPECT_EQ(stream->Read(got, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamReading,
    ::testing::Values(
        StreamKind{"Memory",
                   [](const std::vector<std::uint8_t>& bytes, std::unique_ptr<TempFile>&) {
                     return std::make_unique<TMemoryStream>(bytes);
                   }},
        StreamKind{"File",
                   [](const std::vector<std::uint8_t>& bytes, std::unique_ptr<TempFile>& file) {
                     file = std::make_unique<TempFile>(bytes);
                     return std::make_unique<TFileStream>(file->Path(), fmOpenRead | fmShareDenyNone);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileStream, OpenModeOfTheWaveLoaderIsReadDenyNone) {
  EXPECT_EQ(fmOpenRead | fmShareDenyNone, 0x40);
}

TEST(FileStream, OthersMayWriteTheFileWhileItIsOpen) {
  TempFile file(TenBytes());
  TFileStream stream(file.Path(), fmOpenRead | fmShareDenyNone);
  int writer = ::open(file.Path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "xy", 2), 2);
  ::close(writer);
  // 10 bytes plus the 2 appended: the size must reflect the file as it is now, not as it was at
  // opening.
  EXPECT_EQ(stream.Size(), 12);
}

TEST(FileStream, FileThatCannotBeOpenedRaisesWithItsName) {
  // A FIFO without a writer would block a plain open for good, and a device reads forever:
  // only regular files are taken, and the open never waits.
  const std::filesystem::path fifo = std::filesystem::temp_directory_path() /
                                     ("streams_test_fifo_" + std::to_string(::getpid()) + ".wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cases[] = {
      "/nonexistent/dir/jump.wav",                         // missing
      std::filesystem::temp_directory_path().string(),     // a directory
      fifo.string(),                                       // a FIFO nobody writes to
      "/dev/zero",                                         // a character device
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    try {
      TFileStream stream(name, fmOpenRead | fmShareDenyNone);
      ADD_FAILURE() << "opened";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), "Cannot open file " + name);
    }
  }
  std::filesystem::remove(fifo);
}

}  // namespace

}  // namespace soundparts
