// The WireGuard adapter: the tunnel's TCP connections and UDP flows inside a
// WireGuard tunnel, on a userspace stack device behind our engine. Built
// eagerly, brought up by the first dial; with remote-dns-resolve and dns it
// resolves through its own resolver whose queries travel the tunnel.
//
// The configuration text and every key stay out of the logs.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/async.hpp"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krav::netstack {
class Device;
}
namespace krav::transport::wireguard {
class Device;
}
namespace krav::dns {
class Resolvers;
}

namespace krav::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  void describe(structure::Fields& v) {
    v("server", Server);
    v("port", Port);
    v("public-key,omitempty", PublicKey);
    v("pre-shared-key,omitempty", PreSharedKey);
    v("reserved,omitempty", Reserved);
    v("allowed-ips,omitempty", AllowedIPs);
  }
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t ITime = 0;

  void describe(structure::Fields& v) {
    v("jc,omitempty", JC);
    v("jmin,omitempty", JMin);
    v("jmax,omitempty", JMax);
    v("s1,omitempty", S1);
    v("s2,omitempty", S2);
    v("s3,omitempty", S3);
    v("s4,omitempty", S4);
    v("h1,omitempty", H1);
    v("h2,omitempty", H2);
    v("h3,omitempty", H3);
    v("h4,omitempty", H4);
    v("i1,omitempty", I1);
    v("i2,omitempty", I2);
    v("i3,omitempty", I3);
    v("i4,omitempty", I4);
    v("i5,omitempty", I5);
    v("j1,omitempty", J1);
    v("j2,omitempty", J2);
    v("j3,omitempty", J3);
    v("itime,omitempty", ITime);
  }
};

// A `proxies` entry of type wireguard.
struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the single-peer form
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<outbound::AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v.embed(Peer);
    v("name", Name);
    v("ip,omitempty", Ip);
    v("ipv6,omitempty", Ipv6);
    v("private-key", PrivateKey);
    v("workers,omitempty", Workers);
    v("mtu,omitempty", MTU);
    v("udp,omitempty", UDP);
    v("persistent-keepalive,omitempty", PersistentKeepalive);
    v("amnezia-wg-option,omitempty", AmneziaWG);
    v("peers,omitempty", Peers);
    v("remote-dns-resolve,omitempty", RemoteDnsResolve);
    v("dns,omitempty", Dns);
    v("refresh-server-ip-interval,omitempty", RefreshServerIPInterval);
  }

  // The local prefixes of ip and ipv6, IPv4 first.
  Result<std::vector<IpPrefix>> Prefixes() const;
};

// The engine's UDP transport. In connect mode every message goes to the
// connect address over one association; otherwise one unconnected socket
// sends each message to its peer's endpoint. Bytes 1..3 of every outgoing
// message are the endpoint's reserved bytes (else the default ones), and
// are zeroed on receive, unless the reserved-bytes flag is off.
class WireGuardBind : public std::enable_shared_from_this<WireGuardBind> {
 public:
  using Reserved = std::array<uint8_t, 3>;
  using ErrorHandler = std::function<void(const Error&)>;
  using Receiver = std::function<void(std::span<const uint8_t> message, const AddrPort& from)>;

  WireGuardBind(ErrorHandler onError, std::shared_ptr<::krav::Dialer> dialer, bool connect, AddrPort connectAddr,
                Reserved reserved, bool reservedOn);
  ~WireGuardBind();
  void SetReceiver(Receiver r);
  void SetConnectAddr(AddrPort addr);
  void SetReserved(const AddrPort& endpoint, Reserved bytes);
  void ClearReserved();
  void SetReservedOn(bool on);
  // Queues one message; a task of the binding sends it.
  void Send(std::vector<uint8_t> message, const AddrPort& to);
  void Close();

 private:
  struct Out {
    std::vector<uint8_t> message;
    AddrPort to;
  };
  // Messages one system call sends or takes at most.
  static constexpr size_t kSendBatch = 64, kReadBatch = 16;
  awaitable<void> writer();
  awaitable<void> reader(DatagramConnPtr conn, AddrPort fixedFrom, uint64_t generation);
  awaitable<Result<DatagramConnPtr>> socketFor(const AddrPort& to, AddrPort& sendTo);

  ErrorHandler onError_;
  std::shared_ptr<::krav::Dialer> dialer_;
  const bool connect_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Receiver receiver_;
  AddrPort connectAddr_;
  Reserved reserved_;
  bool reservedOn_;
  std::map<AddrPort, Reserved> perEndpoint_;
  DatagramConnPtr conn_;
  uint64_t generation_ = 0;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool idle_ = false;  // the writer waits on wake_
  bool closed_ = false;
  AsyncSemaphore wake_{0};
  // The writer, the reader and their socket run on one connection lane:
  // a completed read or write resumes its task there, not on whichever
  // shared thread the reactor hands it to.
  boost::asio::io_context* lane_ = nullptr;
  Executor strand_;
};

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) const override;
  ::krav::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Error Close() override;

  // The configuration text (tests: the first one and the update_only ones).
  awaitable<Result<std::string>> genIpcConf(ContextPtr ctx, bool updateOnly);
  const std::shared_ptr<transport::wireguard::Device>& Engine() const { return device_; }
  const std::shared_ptr<WireGuardBind>& Bind() const { return bind_; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option, std::string providerName);
  awaitable<Error> init(ContextPtr ctx);
  awaitable<Error> init0(ContextPtr ctx);
  awaitable<void> updateServerAddr(ContextPtr ctx);
  awaitable<Result<AddrPort>> resolve(ContextPtr ctx, const std::string& server, int port);
  void startTicks();

  std::shared_ptr<WireGuardBind> bind_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::shared_ptr<netstack::Device> tunDevice_;
  std::shared_ptr<dns::Resolvers> resolver_;
  std::atomic<bool> initOk_{false};
  AsyncMutex initMutex_;
  Error initErr_;
  WireGuardOption option_;  // keys in lowercase hexadecimal
  std::string connectServer_;
  int connectPort_ = 0;
  std::vector<IpPrefix> localPrefixes_;
  std::map<std::string, AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};  // steady nanoseconds
  std::atomic<bool> serverAddrBusy_{false};
  std::shared_ptr<std::atomic<bool>> ticking_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
