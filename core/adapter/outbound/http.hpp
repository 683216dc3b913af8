// The HTTP adapter: streams through an HTTP proxy's CONNECT method,
// optionally inside TLS and with Basic proxy authentication. No UDP.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/tls/config.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace krav::adapter::outbound {

// A `proxies` entry of type http.
struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;

  void describe(structure::Fields& v) {
    v.embed(Basic);
    v("name", Name);
    v("server", Server);
    v("port", Port);
    v("username,omitempty", UserName);
    v("password,omitempty", Password);
    v("tls,omitempty", TLS);
    v("sni,omitempty", SNI);
    v("skip-cert-verify,omitempty", SkipCertVerify);
    v("fingerprint,omitempty", Fingerprint);
    v("certificate,omitempty", Certificate);
    v("private-key,omitempty", PrivateKey);
    v("headers,omitempty", Headers);
  }
};

// The User-Agent of a CONNECT request whose headers set none.
inline constexpr std::string_view kHttpDefaultUserAgent = "KravCore";
// A proxy's reply header (status line and fields) longer than this is
// refused: nothing legitimate needs more.
inline constexpr size_t kMaxConnectResponseHeader = 64 * 1024;
// How long TLS and the CONNECT exchange may take together when the
// caller's context allows longer (or never ends).
inline constexpr auto kHttpHandshakeTimeout = std::chrono::seconds(10);

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tlsConfig);

  awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata) override;
  // TLS (when set) and the CONNECT exchange over an open stream to the
  // proxy; gives the stream to relay on, with any bytes the proxy sent
  // behind its reply still to be read.
  awaitable<Result<StreamConnPtr>> StreamConnContext(ContextPtr ctx, StreamConnPtr c, const Metadata& metadata);
  ::krav::ProxyInfo ProxyInfo() const override;

  const component::tls::ConfigPtr& TLSConfig() const { return tlsConfig_; }
  // Tests only, before the adapter is shared.
  void SetHandshakeTimeout(Clock::duration d) { handshakeTimeout_ = d; }

 private:
  awaitable<Result<StreamConnPtr>> shakeHandContext(StreamConnPtr c, const Metadata& metadata);

  HttpOption option_;
  component::tls::ConfigPtr tlsConfig_;  // null without tls
  Clock::duration handshakeTimeout_ = kHttpHandshakeTimeout;
};

// providerName is "" for the configuration's own proxies.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option, std::string providerName = "");

}  // namespace krav::adapter::outbound
