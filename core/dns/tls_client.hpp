// DNS over TLS to one server: the 2-byte length framing of DNS over TCP in
// a TLS session. Finished connections wait in a small pool of idle ones
// (last in, first out; the oldest is the first to go when it is full); a
// pooled connection that fails is dropped and the query tried again.
#pragma once

#include "dns/client.hpp"
#include "tunnel/dns_dialer.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace krav::dns {

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skipCertVerify,
             bool disableReuse)
      : port(std::move(port)),
        host(std::move(host)),
        dialer(std::move(dialer)),
        skipCertVerify(skipCertVerify),
        disableReuse(disableReuse) {}
  ~dnsOverTLS() override { ResetConnection(); }

  std::string Address() const override { return "tls://" + JoinHostPort(host, port); }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  // Closes the idle connections; those in use return to the pool later.
  void ResetConnection() override;
  Error Close() {
    ResetConnection();
    return Error();
  }

  // A TCP connection through the dialer with a finished TLS handshake.
  awaitable<Result<StreamConnPtr>> dialContext(ContextPtr ctx) const;
  // How many idle connections the pool holds.
  size_t IdleConnections() const;
  // Steps 1-6 of one exchange, on the worker task.
  awaitable<Result<Msg>> exchangeWorker(ContextPtr ctx, Msg query);

  const std::string port;
  const std::string host;
  const tunnel::DNSDialerPtr dialer;
  const bool skipCertVerify;
  const bool disableReuse;

  // The pool's limit after every return.
  static constexpr size_t kMaxIdle = 8;

 private:
  StreamConnPtr take();
  void giveBack(StreamConnPtr conn);

  mutable std::mutex access;
  std::deque<StreamConnPtr> connections;
};

// addr is host:port; "skip-cert-verify" and "disable-reuse" count only
// with the value "true".
ClientPtr newDoTClient(const std::string& addr, component::dialer::ResolverPtr resolver,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<ProxyAdapter> proxyAdapter, const std::string& proxyName);

}  // namespace krav::dns
