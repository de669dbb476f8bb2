// Writes the seed corpus of the wave fuzzer into the folder given as the argument: small
// valid files of each PCM layout and files that stop at each test of the reader.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "soundparts/wave/testing/riff_builder.h"

using namespace soundparts;

using namespace wave_test;

// Returns 2 for a wrong argument count and 1 when the folder cannot be created or a stream reports
// a failed write, so a calling script can tell the two apart.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " SEED_FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  // An existing folder is no error, so a second run overwrites the seeds in place; the overload
  // with an error_code reports failure without throwing.
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::cerr << "cannot create " << folder << ": " << error.message() << "\n";
    return 1;
  }

  const Chunk pcm8{"fmt ", FmtContent(1, 1, 8000, 8)};
  const Chunk pcm16{"fmt ", FmtContent(1, 2, 22050, 16)};
  // With one channel of 4 bits FmtContent computes a block align of 4 / 8 = 0, and from it an
  // average byte rate of 0.
  const Chunk adpcm{"fmt ", FmtContent(2, 1, 22050, 4, 4)};
  const Chunk list{"LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 2, 0, 0, 0, 'x', 0}};
  // The first of each pair becomes the file name. A chunk with a third value states that size
  // instead of its content's, while Riff still writes the true total into the RIFF header, so the
  // false size is met only in the walk over the chunks.
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"pcm8", Riff({pcm8, {"data", Pattern(33)}})},
      {"pcm16", Riff({pcm16, {"data", Pattern(64)}})},
      {"extended-fmt", Riff({{"fmt ", FmtContent(1, 2, 44100, 16, 2)}, {"data", Pattern(16)}})},
      {"long-fmt", Riff({{"fmt ", FmtContent(1, 1, 11025, 8, 34)}, {"data", Pattern(16)}})},
      {"chunks", Riff({list, pcm16, {"odd ", Pattern(3)}, {"fact", Le32(4)}, {"data", Pattern(16)}})},
      {"adpcm", Riff({adpcm, {"fact", Le32(99)}, {"data", Pattern(16)}})},
      {"data-first", Riff({{"data", Pattern(8)}, pcm8})},
      {"oversized-data", Riff({pcm8, {"data", Pattern(8), 0xFFFFFFFF}})},
      {"oversized-chunk", Riff({pcm8, {"JUNK", Pattern(4), 0x7FFFFFF0}, {"data", Pattern(8)}})},
      {"zero-rate", Riff({{"fmt ", FmtContentRaw(1, 0, 8000)}, {"data", Pattern(8)}})},
      {"no-chunks", Riff({})},
      {"not-wave", Riff({pcm8}, "AVI ")},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << (folder / name) << "\n";
      return 1;
    }
  }
  return 0;
}
