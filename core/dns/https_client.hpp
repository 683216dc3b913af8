// DNS over HTTPS to one server URL: GET requests with the message (id 0) in
// the "dns" query parameter, over HTTP/1.1 or HTTP/2 on TLS (plain HTTP for
// an http:// URL) or HTTP/3 on QUIC. One long-lived HTTP client per server,
// made on first use and made anew after failures; whether it speaks HTTP/3
// is decided when it is made.
#pragma once

#include "common/url.hpp"
#include "dns/client.hpp"
#include "tunnel/dns_dialer.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace krav::component::tls {
struct Config;
}
namespace krav::transport::quic {
class TokenStore;
}

namespace krav::dns {

// The HTTP client of one server (its connections and their protocol).
class dohRoundTripper;
struct dohQUICState;

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(url::URL u, std::vector<std::string> httpVersions, tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  ~dnsOverHTTPS() override;

  std::string Address() const override { return addr; }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  // Drops the HTTP client; the next query makes a new one.
  void ResetConnection() override;
  // Closes the current client's connections; the client stays set.
  Error Close();

  // How many HTTP clients were made so far.
  int ClientsCreated() const { return created_.load(); }
  // Whether the current client speaks HTTP/3.
  bool UsesHTTP3() const;
  // How many HTTP/3 connections had their 0-RTT data taken.
  int EarlyDataAccepted() const;
  // The address-validation tokens the HTTP/3 servers gave.
  std::shared_ptr<transport::quic::TokenStore> QUICTokens() const;

  const url::URL url;
  // TLS application protocols offered, in order ("http/1.1", "h2", "h3").
  const std::vector<std::string> httpVersions;
  const tunnel::DNSDialerPtr dialer;
  const std::string addr;
  const bool skipCertVerify;

  struct Got {
    std::shared_ptr<dohRoundTripper> client;
    bool cached = false;
  };
  awaitable<Result<Got>> getClient(ContextPtr ctx);
  awaitable<Result<std::shared_ptr<dohRoundTripper>>> resetClient(ContextPtr ctx, Error cause);
  awaitable<Result<Msg>> exchangeHTTPS(ContextPtr ctx, std::shared_ptr<dohRoundTripper> client, const Msg& query);

 private:
  awaitable<Result<std::shared_ptr<dohRoundTripper>>> createClient(ContextPtr ctx);
  // The address HTTP/3 goes to, or why HTTP/2 serves (the race of a QUIC
  // and a TLS connection).
  awaitable<Result<std::string>> probeH3(ContextPtr ctx, std::shared_ptr<component::tls::Config> tlsConfig);
  std::string hostPort() const;

  // Serialises making, replacing and closing the client.
  AsyncMutex createMu_;
  mutable std::mutex clientMu_;
  std::shared_ptr<dohRoundTripper> client_;
  std::atomic<int> created_{0};
  std::shared_ptr<dohQUICState> quicState_;
};

// The protocols for the flags: "http/1.1" and "h2", then "h3" when
// preferH3; "h3" alone when the parameter "h3" is "true".
std::vector<std::string> dohVersions(bool preferH3, const std::map<std::string, std::string>& params);

ClientPtr newDoHClient(const std::string& urlText, component::dialer::ResolverPtr resolver, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<ProxyAdapter> proxyAdapter, const std::string& proxyName);

// The largest DNS message, and so the largest body read.
inline constexpr size_t kMaxDoHBody = 65535;

// The body as an error text shows it: at most 64 bytes, quoted, bytes
// outside printable ASCII escaped, "..." when cut.
std::string bodyPreview(std::span<const uint8_t> body);

// base64url without padding.
std::string base64URL(std::span<const uint8_t> data);

}  // namespace krav::dns
