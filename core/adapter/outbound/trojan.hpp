// The Trojan adapter: TCP and UDP over TLS (optionally REALITY or ECH),
// WebSocket over TLS, or the gRPC tunnel, authenticated by the key of the
// password in the header that opens every connection.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "adapter/outbound/reality_opts.hpp"
#include "transport/gun/gun.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/trojan/trojan.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  void describe(structure::Fields& v) {
    v("path,omitempty", Path);
    v("headers,omitempty", Headers);
    v("max-early-data,omitempty", MaxEarlyData);
    v("early-data-header-name,omitempty", EarlyDataHeaderName);
    v("v2ray-http-upgrade,omitempty", V2rayHttpUpgrade);
    v("v2ray-http-upgrade-fast-open,omitempty", V2rayHttpUpgradeFastOpen);
  }
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;

  void describe(structure::Fields& v) {
    v("enabled,omitempty", Enabled);
    v("method,omitempty", Method);
    v("password,omitempty", Password);
  }
};

// A `proxies` entry of type trojan.
struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  // Present (even empty) replaces the transport's default protocols.
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  transport::gun::GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("password", Password);
    v("alpn,omitempty", ALPN);
    v("sni,omitempty", SNI);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("udp,omitempty", UDP);
    v("network,omitempty", Network);
    v("ech-opts,omitempty", ECHOpts);
    v("reality-opts,omitempty", RealityOpts);
    v("grpc-opts,omitempty", GrpcOpts);
    v("ws-opts,omitempty", WSOpts);
    v("ss-opts,omitempty", SSOpts);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

// How long the transport and the header may take together when the
// caller's context allows longer.
inline constexpr auto kTrojanHandshakeTimeout = std::chrono::seconds(10);

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  // Transport and header over a connection to the server.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const TrojanOption& Option() const { return option_; }
  // The TLS settings of the plain and gRPC transports (tests).
  transport::tls::TLSConfig TLSSettings() const;
  std::shared_ptr<transport::gun::Client> GunClient() const { return gunClient_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option, std::string providerName);
  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx);
  awaitable<Result<StreamConnPtr>> transportLayer(ContextPtr ctx, StreamConnPtr c);

  TrojanOption option_;
  transport::trojan::Key key_{};
  std::shared_ptr<transport::gun::Client> gunClient_;
  std::optional<component::tls::RealityConfig> reality_;
  std::shared_ptr<component::ech::Config> ech_;
  transport::shadowsocks::CipherPtr ssCipher_;  // null unless ss-opts is enabled
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
