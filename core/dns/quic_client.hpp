// DNS over dedicated QUIC connections to one server: one connection kept
// open and shared by all queries, one bidirectional stream per query, each
// message after its 2-byte length, the id 0 on the wire.
#pragma once

#include "dns/client.hpp"
#include "tunnel/dns_dialer.hpp"

#include <map>
#include <mutex>
#include <string>

namespace krav::transport::quic {
class Conn;
struct Config;
}  // namespace krav::transport::quic

namespace krav::dns {

class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify);
  ~dnsOverQUIC() override;

  std::string Address() const override { return addr; }
  awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& query) override;
  void ResetConnection() override { closeConnWithError(Error()); }
  Error Close();

  // How many QUIC connections were opened so far.
  int ConnectionsOpened() const;

  const std::string addr;
  const tunnel::DNSDialerPtr dialer;
  const bool skipCertVerify;

  struct State;

 private:
  awaitable<Result<Msg>> exchangeQUIC(ContextPtr ctx, const Msg& query);
  awaitable<Result<std::shared_ptr<transport::quic::Conn>>> getConnection(ContextPtr ctx, bool reuse);
  awaitable<Result<std::shared_ptr<transport::quic::Conn>>> openConnection(ContextPtr ctx);
  void closeConnWithError(Error err);
  bool hasConnection() const;

  std::shared_ptr<State> state_;
};

// The QUIC setting of the name server clients: keep-alive 20 s, a token
// store of 1 origin and 10 tokens; no sessions (DoQ dials without early
// data).
transport::quic::Config dnsQUICConfig();

// The QUIC errors after which a new connection may succeed.
bool isQUICRetryError(const Error& e);

ClientPtr newDoQ(const std::string& addr, component::dialer::ResolverPtr resolver,
                 const std::map<std::string, std::string>& params, std::shared_ptr<ProxyAdapter> proxyAdapter,
                 const std::string& proxyName);

}  // namespace krav::dns
