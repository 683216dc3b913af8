// KravCore: the proxy core, driven by the app over one connection that the
// core opens back to it. The one argument tells where the app listens.
#include "bridge/action.hpp"
#include "bridge/channel.hpp"
#include "bridge/state.hpp"
#include "common/features/features.hpp"
#include "component/process/process.hpp"
#include "dns/facade.hpp"
#include "tunnel/services.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace {

// The process lookup of this platform, behind the tunnel's seam.
class processFinder final : public krav::tunnel::ProcessFinder {
 public:
  krav::Result<krav::tunnel::ProcessInfo> FindProcessName(std::string_view network, const krav::IpAddr& ip,
                                                          uint16_t port, const krav::IpAddr& inIP,
                                                          uint16_t inPort) override {
    std::optional<krav::component::process::Peer> peer;
    if (inPort != 0) peer = krav::component::process::Peer{inIP, inPort};
    auto owner = krav::component::process::FindProcessName(network, ip, port, peer);
    if (!owner.ok()) return owner.error();
    return krav::tunnel::ProcessInfo{owner->Uid, std::move(owner->Path)};
  }
  krav::Result<std::string> FindPackageName(const krav::Metadata& metadata) override {
    return krav::component::process::FindPackageName(metadata);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace krav::bridge;
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // Before any other thread exists, so all of them inherit the signal mask.
  exitOnTermination();
  krav::features::Init();
  krav::tunnel::SetProcessFinder(std::make_shared<processFinder>());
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
