// The mieru adapter: streams and UDP flows through a mieru server, by the
// project's own mieru engine (transport/mieru). The engine's client is
// started by the first dial and stopped by Close; a later dial starts it
// again with the same configuration.
#pragma once

#include "adapter/outbound/base.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::transport::mieru {
class Client;
struct ClientConfig;
struct NetAddrSpec;
}  // namespace krav::transport::mieru

namespace krav::adapter::outbound {

// A `proxies` entry of type mieru.
struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port,omitempty", Port);
    v("port-range,omitempty", PortRange);
    v("transport", Transport);
    v("udp,omitempty", UDP);
    v("username", UserName);
    v("password", Password);
    v("multiplexing,omitempty", Multiplexing);
    v("handshake-mode,omitempty", HandshakeMode);
    v("traffic-pattern,omitempty", TrafficPattern);
  }
};

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::shared_ptr<transport::mieru::Client> client);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Tests: whether the engine's client runs.
  bool ClientRunning() const;

 private:
  Error ensureClientIsRunning();

  MieruOption option_;
  std::shared_ptr<transport::mieru::Client> client_;
  std::mutex mu_;
};

// The validation texts, in their order; "" when the entry is valid.
Error validateMieruOption(const MieruOption& option);
// Begin and end of a "begin-end" range; text after the second number is not
// examined.
Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view range);
Result<transport::mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const Metadata& metadata);

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
