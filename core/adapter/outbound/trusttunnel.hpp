// The TrustTunnel adapter: TCP and UDP as CONNECT tunnels over HTTP/2 on
// TLS or HTTP/3 on QUIC, spread over a pool of connections.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "transport/trusttunnel/pool.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type trusttunnel.
struct TrustTunnelOption {
  // Supplies the adapter's dialer through NewDialer, and the DialerProxy name that ProxyInfo
  // reports.
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  // Empty means that Server is used as the TLS host.
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  // When this is empty and SkipCertVerify is set, building the adapter logs a warning but still
  // succeeds.
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  // The congestion controller, CWND and BBR profile below are copied to the pool's settings
  // whatever this flag says.
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  // This and the two stream bounds reach the pool as given, zero included; the adapter puts no
  // default in their place.
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  // Ties each configuration key to its field. A field added above also needs a line here, spelled
  // as users write the key.
  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("username,omitempty", UserName);
    v("password,omitempty", Password);
    v("alpn,omitempty", ALPN);
    v("sni,omitempty", SNI);
    v("ech-opts,omitempty", ECHOpts);
    v("client-fingerprint,omitempty", ClientFingerprint);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("udp,omitempty", UDP);
    v("health-check,omitempty", HealthCheck);
    v("quic,omitempty", Quic);
    v("congestion-controller,omitempty", CongestionController);
    v("cwnd,omitempty", CWND);
    v("bbr-profile,omitempty", BBRProfile);
    v("max-connections,omitempty", MaxConnections);
    v("min-streams,omitempty", MinStreams);
    v("max-streams,omitempty", MaxStreams);
  }
};

// Instances are meant to come from NewTrustTunnel: the constructor alone leaves client_ null, and
// dialing needs it set.
class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option);
  ~TrustTunnel() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  // Usable once the factory has returned the adapter; the reference is good for as long as the
  // adapter lives.
  transport::trusttunnel::PoolClient& Pool() const { return *client_; }
  const transport::trusttunnel::ClientOptions& Settings() const { return settings_; }

 private:
  // The factory fills settings_ and client_ after construction, because the settings include a
  // dialer made from the constructed adapter.
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option, std::string providerName);
  TrustTunnelOption option_;
  transport::trusttunnel::ClientOptions settings_;
  // Owned by the adapter alone, set last by the factory and closed by the destructor.
  std::unique_ptr<transport::trusttunnel::PoolClient> client_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option, std::string providerName = {});

}  // namespace krav::adapter::outbound
