// The fuzz targets' one way to report a broken property: print what was
// expected and where, then abort, which libFuzzer records as a crash and
// saves the input for.
#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts the target when `condition` is false.
#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, \
                   __LINE__, #condition);                                   \
      std::abort();                                                         \
    }                                                                       \
  } while (false)
