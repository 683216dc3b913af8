// libFuzzer's entry points for an executable that holds several targets:
// the program's name (a link named NAME_fuzz) picks the target, before
// libFuzzer reads its options or any input.
#include "support/fuzz_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int (*chosenTarget)(const uint8_t* data, size_t size) = nullptr;

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* name = *argc > 0 ? baseName((*argv)[0]) : "";
  for (size_t i = 0; i < krav::fuzzsupport::kTargetCount; ++i) {
    if (std::strcmp(name, krav::fuzzsupport::kTargets[i].name) == 0) {
      chosenTarget = krav::fuzzsupport::kTargets[i].testOneInput;
      return 0;
    }
  }
  std::fprintf(stderr, "%s is no fuzz target of this program; run it through one of these links beside it:\n", name);
  for (size_t i = 0; i < krav::fuzzsupport::kTargetCount; ++i)
    std::fprintf(stderr, "  %s\n", krav::fuzzsupport::kTargets[i].name);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return chosenTarget(data, size); }
