// Random bytes as the response of an HTTP obfs server: the head ends at the
// first empty line within its cap, and never past the input.
#include "transport/httpobfs/head.hpp"

#include <cstdio>
#include <cstdlib>

namespace httpobfs_fuzz {

using namespace krav::transport::httpobfs;

int TestOneInput(const uint8_t* data, size_t size) {
  HeadScanner scan;
  for (size_t i = 0; i < size; ++i) {
    auto done = scan.Feed(data[i]);
    if (!done) {
      if (i + 1 <= kMaxResponseHead) std::abort();
      return 0;
    }
    if (*done) {
      if (data[i] != '\n' || scan.Size() != i + 1) std::abort();
      return 0;
    }
  }
  if (scan.Size() != size) std::abort();
  return 0;
}

}  // namespace httpobfs_fuzz
