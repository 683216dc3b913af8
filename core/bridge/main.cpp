// KravCore: the proxy core, driven by the app over one connection that the
// core opens back to it. The one argument tells where the app listens.
#include "bridge/action.hpp"
#include "bridge/channel.hpp"
#include "bridge/state.hpp"
#include "common/features/features.hpp"
#include "dns/facade.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  using namespace krav::bridge;
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // Before any other thread exists, so all of them inherit the signal mask.
  exitOnTermination();
  krav::features::Init();
  // Every name the core dials goes through the DNS facade from here on.
  krav::dns::Start();
  SetShutdownHandler([] {
    isInit = false;
    handleForceGC();
  });
  auto served = startServer(argv[1], handleAction);
  if (!served.ok()) {
    std::fprintf(stderr, "%s\n", served.error().Message().c_str());
    ExitProcess(2);
  }
  ExitProcess(0);
}
