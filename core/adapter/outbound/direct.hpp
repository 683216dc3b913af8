// DIRECT and COMPATIBLE: the adapter that opens the connection to the
// destination itself, and the same under its own name for groups without
// members.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/loopback/loopback.hpp"

#include <memory>
#include <string>

namespace krav::adapter::outbound {

class Direct final : public Base {
 public:
  // loopBack: absent when loopback detection is off.
  Direct(BaseOption option, component::loopback::Detector loopBack);

  // Refuses a stream that comes from one of this adapter's own live streams
  // ("reject loopback connection to: host:port"), else dials the
  // destination and registers the new stream with the detector.
  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Resolves the host through directTargetResolver when the IP is unset or
  // the direct resolver differs from the main one.
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;
  bool IsL3Protocol(const Metadata& metadata) const override;

  const component::loopback::Detector& LoopBack() const { return loopBack; }

 private:
  component::loopback::Detector loopBack;
};

// A `proxies` entry of type direct.
struct DirectOption {
  BasicOption Basic;
  std::string Name;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
  }
};

// The built-in "DIRECT" (type Direct) and "COMPATIBLE" (type Compatible).
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
// A direct entry of the configuration; providerName is "" for the file's own
// proxies. dialer-proxy and a dialer handed in are accepted and ignored.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
