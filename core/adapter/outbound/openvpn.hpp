// The OpenVPN adapter: the tunnel's TCP connections and UDP flows through
// the core's own OpenVPN client, on a userspace stack device built from the
// addresses the server pushed. Built without touching the network; the
// first dial brings the tunnel up, a dead tunnel (link error, ping-restart)
// is torn down and the next dial hand-shakes anew. Close is final.
//
// Keys, passwords and the tls-crypt block stay out of the logs.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/async.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::netstack {
class Device;
}
namespace krav::dns {
class Resolvers;
struct NameServer;
}  // namespace krav::dns
namespace krav::transport::openvpn {
struct ClientConfig;
class Client;
class PacketIO;
}  // namespace krav::transport::openvpn

namespace krav::adapter::outbound {

// A `proxies` entry of type openvpn.
struct OpenVPNOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSCrypt;
  std::string Username;
  std::string Password;
  int64_t Ping = 0;
  int64_t PingRestart = 0;
  int MTU = 0;
  bool UDP = false;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("proto,omitempty", Proto);
    v("dev,omitempty", Dev);
    v("cipher,omitempty", Cipher);
    v("auth,omitempty", Auth);
    v("comp-lzo,omitempty", CompLZO);
    v("ca", CA);
    v("cert,omitempty", Cert);
    v("key,omitempty", Key);
    v("tls-crypt,omitempty", TLSCrypt);
    v("username,omitempty", Username);
    v("password,omitempty", Password);
    v("ping,omitempty", Ping);
    v("ping-restart,omitempty", PingRestart);
    v("mtu,omitempty", MTU);
    v("udp,omitempty", UDP);
    v("remote-dns-resolve,omitempty", RemoteDnsResolve);
    v("dns,omitempty", Dns);
  }
};

class OpenVPN final : public Base {
 public:
  OpenVPN(BaseOption base, OpenVPNOption option);
  ~OpenVPN() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;
  ::krav::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Error Close() override;

  // Tests: handshakes begun, the running tunnel's client, the config.
  uint64_t Handshakes() const { return handshakes_.load(); }
  std::shared_ptr<transport::openvpn::Client> CurrentClient() const;
  bool Running() const;
  const transport::openvpn::ClientConfig& Config() const { return *config_; }
  const std::shared_ptr<dns::Resolvers>& Resolver() const { return resolver_; }

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option, std::string providerName);
  struct Tunnel {
    std::shared_ptr<netstack::Device> device;
    std::shared_ptr<dns::Resolvers> resolver;
  };
  struct Loops;
  awaitable<Result<Tunnel>> run(ContextPtr ctx);
  awaitable<Result<Tunnel>> bringUp(ContextPtr ctx);
  // strand: where the link's reader and the packet loops run (a UDP
  // socket's lane; left empty otherwise).
  awaitable<Result<std::shared_ptr<transport::openvpn::PacketIO>>> openPacketIO(ContextPtr ctx, Executor& strand);
  Error contextErr(const ContextPtr& ctx) const;
  void startPacketLoops(std::shared_ptr<transport::openvpn::Client> client, std::shared_ptr<netstack::Device> dev);
  awaitable<Status> resolveUDP(ContextPtr ctx, Metadata& metadata, const std::shared_ptr<dns::Resolvers>& r) const;

  OpenVPNOption option_;
  std::shared_ptr<transport::openvpn::ClientConfig> config_;
  std::vector<dns::NameServer> dns_;
  ContextPtr runCtx_;
  CancelFunc runCancel_;
  AsyncSemaphore runLock_{1};
  mutable std::mutex mu_;  // the fields below
  std::shared_ptr<netstack::Device> tunDevice_;
  std::shared_ptr<transport::openvpn::Client> client_;
  std::shared_ptr<dns::Resolvers> resolver_;
  bool running_ = false;
  std::atomic<uint64_t> handshakes_{0};
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
