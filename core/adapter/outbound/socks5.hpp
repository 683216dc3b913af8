// The SOCKS5 adapter: streams through a SOCKS5 server's CONNECT, optionally
// inside TLS, and UDP flows through its UDP ASSOCIATE relay.
//
// Every dial and every UDP flow opens its own TCP connection to the server;
// the adapter keeps no mutable state after creation.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/tls/config.hpp"
#include "transport/socks5/socks5.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type socks5.
struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("username,omitempty", UserName);
    v("password,omitempty", Password);
    v("tls,omitempty", TLS);
    v("udp,omitempty", UDP);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
  }
};

// How long the TLS and SOCKS handshakes with the server may take together
// when the caller's context allows longer (or never ends): a server that
// stalls must not hold a dial forever.
inline constexpr auto kProxyHandshakeTimeout = std::chrono::seconds(10);

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, component::tls::ConfigPtr tlsConfig);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  // TLS (when set) and the CONNECT handshake over an open stream to the
  // server; gives the stream to relay on.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx, const Metadata& metadata) override;
  ::krav::ProxyInfo ProxyInfo() const override;

  const component::tls::ConfigPtr& TLSConfig() const { return tlsConfig_; }
  // Tests only, before the adapter is shared.
  void SetHandshakeTimeout(Clock::duration d) { handshakeTimeout_ = d; }

 private:
  struct Handshaken {
    StreamConnPtr conn;
    transport::socks5::Addr bound;
  };
  // TLS and the SOCKS handshake under one deadline; closing c ends both.
  awaitable<Result<Handshaken>> handshake(ContextPtr ctx, StreamConnPtr c, transport::socks5::Addr target,
                                          uint8_t command);
  // The SOCKS step of handshake, on the (TLS) stream.
  awaitable<Result<Handshaken>> socksHandshake(StreamConnPtr stream, transport::socks5::Addr target,
                                               uint8_t command);
  std::optional<transport::socks5::User> user() const;

  Socks5Option option_;
  component::tls::ConfigPtr tlsConfig_;  // null without tls
  Clock::duration handshakeTimeout_ = kProxyHandshakeTimeout;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
