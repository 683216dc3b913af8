// The AnyTLS adapter: TCP, and UDP as UDP over TCP version 2, as streams of
// padded AnyTLS sessions over TLS, idle sessions reused newest first.
#pragma once

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ech_opts.hpp"
#include "transport/anytls/client.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {

// A `proxies` entry of type anytls.
struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  int MinIdleSession = 0;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("password", Password);
    v("alpn,omitempty", ALPN);
    v("sni,omitempty", SNI);
    v("ech-opts,omitempty", ECHOpts);
    v("client-fingerprint,omitempty", ClientFingerprint);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("udp,omitempty", UDP);
    v("idle-session-check-interval,omitempty", IdleSessionCheckInterval);
    v("idle-session-timeout,omitempty", IdleSessionTimeout);
    v("min-idle-session,omitempty", MinIdleSession);
  }
};

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  ::krav::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const AnyTLSOption& Option() const { return option_; }
  transport::anytls::Client& GetClient() const { return *client_; }
  const transport::anytls::ClientConfig& Settings() const { return settings_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLSWrapped(const AnyTLSOption& option, std::string providerName,
                                                          std::function<StreamConnPtr(StreamConnPtr)> wrapTLS);
  AnyTLSOption option_;
  transport::anytls::ClientConfig settings_;
  std::unique_ptr<transport::anytls::Client> client_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option, std::string providerName = "");
// The same with each TLS connection wrapped before its first write (tests
// that watch the writes).
Result<std::shared_ptr<AnyTLS>> NewAnyTLSWrapped(const AnyTLSOption& option, std::string providerName,
                                                 std::function<StreamConnPtr(StreamConnPtr)> wrapTLS);

}  // namespace krav::adapter::outbound
