// The plain name server client: classic DNS over UDP or TCP to one server,
// a truncated UDP reply asked again over TCP. UDP exchanges on a lane share
// a few connected sockets of that lane (ids multiplexed); elsewhere, and
// over TCP, each exchange has a connection of its own.
#pragma once

#include "dns/client.hpp"
#include "tunnel/dns_dialer.hpp"

#include <map>
#include <memory>
#include <string>

namespace krav::dns {

class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema);

  std::string Address() const override;
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  // Replaces the shared UDP sockets (as each lane next asks).
  void ResetConnection() override;

  const std::string port;
  const std::string host;
  const tunnel::DNSDialerPtr dialer;
  const std::string schema;  // "udp" or "tcp"

  // The UDP sockets exchanges on the lanes share; null where each exchange
  // dials its own (TCP, a proxy or the rules between, no lanes).
  struct Mux;

 private:
  std::shared_ptr<Mux> mux_;
};

// addr is host:port; a net text beginning with "tcp" gives TCP, anything
// else UDP. The parameters are the wrappers' business.
ClientPtr newClient(const std::string& addr, component::dialer::ResolverPtr resolver, const std::string& net,
                    const std::map<std::string, std::string>& params,
                    std::shared_ptr<ProxyAdapter> proxyAdapter, const std::string& proxyName);

// The time limit of writing a query and of reading its reply.
inline constexpr std::chrono::seconds kExchangeTimeout{5};
// The receive buffer of a UDP reply.
inline constexpr size_t kUDPSize = 4096;

// One query/reply exchange on an open connection (2-byte length framing
// over TCP; over UDP, replies of another id are skipped).
awaitable<Result<Msg>> exchangeOn(StreamConn& conn, bool tcp, const Msg& query);

}  // namespace krav::dns
