// The TUIC adapter: version 4 with a token, else version 5 with a UUID and
// password, over a pool of clients that dial the server through the
// adapter's dialer. UDP goes through TUIC's own relay, or with
// udp-over-stream through UDP over TCP on one TUIC stream.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tuic/pool.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type tuic.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  // When set, version 4 is used, and UUID and Password are not read.
  std::string Token;
  // Without a token this must parse, or NewTuic fails.
  std::string UUID;
  std::string Password;
  // Dialled in place of Server when set.
  std::string Ip;
  // Zero or less becomes 10000. It is used as the QUIC keep-alive period.
  int HeartbeatInterval = 0;  // ms
  // Empty offers "h3" alone.
  std::vector<std::string> ALPN;
  // Makes the dials early ones and gives the adapter a session store to resume from.
  bool ReduceRtt = false;
  // Zero becomes 8000. Only the version 4 client receives it.
  int RequestTimeout = 0;  // ms
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  // Zero becomes 1252, then the value is computed again from the frame size, so Option() may show
  // another number than the one configured.
  int MaxUdpRelayPacketSize = 0;
  // Sets TFO in the base options and, for version 4, the client's FastOpen too.
  bool FastOpen = false;
  // Zero becomes 100. Two limits come from it: the streams granted to the peer, a tenth more, and
  // the client's own, which is 90 for 100.
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Window of a single stream; zero starts at 1572864 and allows up to 15728640.
  int ReceiveWindowConn = 0;
  // Window of the whole connection; zero starts at 6710886 and allows up to 67108864.
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Zero derives it from the relay size plus the version's overhead; values above 1400 are cut to
  // 1400.
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  // Zero becomes 1. Values other than 1 and 2 make NewTuic fail, even with UDPOverStream off.
  int UDPOverStreamVersion = 0;

  // Ties each configuration key to its field, so a new field needs a line here to be configurable.
  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("token,omitempty", Token);
    v("uuid,omitempty", UUID);
    v("password,omitempty", Password);
    v("ip,omitempty", Ip);
    v("heartbeat-interval,omitempty", HeartbeatInterval);
    v("alpn,omitempty", ALPN);
    v("reduce-rtt,omitempty", ReduceRtt);
    v("request-timeout,omitempty", RequestTimeout);
    v("udp-relay-mode,omitempty", UdpRelayMode);
    v("congestion-controller,omitempty", CongestionController);
    v("disable-sni,omitempty", DisableSni);
    v("max-udp-relay-packet-size,omitempty", MaxUdpRelayPacketSize);
    v("fast-open,omitempty", FastOpen);
    v("max-open-streams,omitempty", MaxOpenStreams);
    v("cwnd,omitempty", CWND);
    v("bbr-profile,omitempty", BBRProfile);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("recv-window-conn,omitempty", ReceiveWindowConn);
    v("recv-window,omitempty", ReceiveWindow);
    v("disable-mtu-discovery,omitempty", DisableMTUDiscovery);
    v("max-datagram-frame-size,omitempty", MaxDatagramFrameSize);
    v("sni,omitempty", SNI);
    v("ech-opts,omitempty", ECHOpts);
    v("udp-over-stream,omitempty", UDPOverStream);
    v("udp-over-stream-version,omitempty", UDPOverStreamVersion);
  }
};

// Meant to be made by NewTuic: the constructor stores only the base and the option, and dialing
// needs the pool that the factory sets last.
class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;

  // The settings NewTuic derived, for tests.
  const TuicOption& Option() const { return option_; }
  const transport::quic::Config& QuicSettings() const { return quic_; }
  const component::tls::ConfigPtr& TLSSettings() const { return tls_; }
  // Of V4 and V5, the one for the version in use holds a value and the other is empty.
  const std::optional<transport::tuic::v4::ClientOption>& V4() const { return v4_; }
  const std::optional<transport::tuic::v5::ClientOption>& V5() const { return v5_; }
  const std::shared_ptr<component::ech::Config>& ECH() const { return ech_; }
  const transport::tuic::PoolClientPtr& Pool() const { return pool_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option, std::string providerName);
  // The pool's DialFunc.
  awaitable<Result<transport::quic::ConnPtr>> dial(ContextPtr ctx);

  TuicOption option_;
  // Null until NewTuic's last step.
  transport::tuic::PoolClientPtr pool_;
  // A copy for QuicSettings(); the dials read the snapshot made in NewTuic, so changing this later
  // does not affect them.
  transport::quic::Config quic_;
  component::tls::ConfigPtr tls_;
  std::shared_ptr<component::ech::Config> ech_;  // kept, not applied
  std::optional<transport::tuic::v4::ClientOption> v4_;
  std::optional<transport::tuic::v5::ClientOption> v5_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
