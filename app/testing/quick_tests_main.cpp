// The one program of the app's Qt Quick Test cases: "-area <name>" picks
// the area whose setup runs (its fixtures, scheduler and context
// properties); the other arguments are Qt Quick Test's own.
#include "testing/quick_tests.hpp"

#include <QtQuickTest/quicktest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tarvix::testing {
namespace {
std::map<std::string, QuickSetupFactory>& setups() {
  static std::map<std::string, QuickSetupFactory> all;
  return all;
}
}  // namespace

bool registerQuickSetup(const char* area, QuickSetupFactory make) {
  setups()[area] = make;
  return true;
}

}  // namespace tarvix::testing

int main(int argc, char** argv) {
  std::string area;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-area") == 0 && i + 1 < argc) {
      area = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  auto& all = tarvix::testing::setups();
  auto it = all.find(area);
  if (it == all.end()) {
    std::fprintf(stderr, "tarvix_quick_tests: -area must name one of:");
    for (const auto& [name, make] : all) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto setup = it->second();
  const std::string name = "tarvix_" + area;
  args.push_back(nullptr);
  return quick_test_main_with_setup(int(args.size()) - 1, args.data(), name.c_str(), nullptr, setup.get());
}
