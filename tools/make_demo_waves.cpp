// Writes the demo window's three wave files into the folder named on the command line.
#include <cstdio>
#include <string>

#include "tools/demo_waves.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!demo_waves::WriteDemoWaves(argv[1], error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
