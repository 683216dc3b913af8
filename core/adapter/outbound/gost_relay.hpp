// The gost relay adapter: TCP and UDP through a gost relay server, the
// connection to it optionally over TLS and inside the gost plug-in's
// one-stream smux session.
#pragma once

#include "adapter/outbound/base.hpp"
#include "transport/gost/relay.hpp"

#include <memory>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type gost-relay.
struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("forward,omitempty", Forward);
    v("udp,omitempty", UDP);
    v("tls,omitempty", TLS);
    v("mux,omitempty", Mux);
    v("sni,omitempty", SNI);
    v("username,omitempty", Username);
    v("password,omitempty", Password);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("client-fingerprint,omitempty", ClientFingerprint);
  }
};

class GostRelay final : public Base {
 public:
  GostRelay(BaseOption base, GostRelayOption option);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;

  const GostRelayOption& Option() const { return option_; }
  // Whether the user and password travel where others could read them
  // (warned once, when the adapter is made).
  bool CredentialsExposed() const;

 private:
  friend Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option, std::string providerName);
  GostRelayOption option_;
  std::unique_ptr<transport::gost::RelayDialer> relay_;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
