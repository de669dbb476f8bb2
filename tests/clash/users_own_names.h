// Names a program may well have of its own, also as macros.
#pragma once

#define INFINITE (-1)

struct Exception {
  int code;
};

class TStream {
 public:
  int Size() const { return 0; }
};
