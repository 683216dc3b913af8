// The DNS service and the local DNS server. A query passes a chain of
// stages built from the enhancer: the hosts table, fake addresses, the
// answered-address mapping and at last the resolver set; each stage
// answers or hands the query on. The local server answers UDP and TCP
// clients on the DNS section's listen address with that service.
#pragma once

#include "common/netip.hpp"
#include "dns/enhancer.hpp"
#include "dns/facade.hpp"
#include "dns/resolver.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::dns {

// One query's context through the chain: the caller's context, a fresh
// identifier, and which stage answered ("host", "fakeip" or "raw").
struct DNSContext {
  ContextPtr ctx;
  std::string id;  // a version-4 UUID
  std::string tp;

  void SetType(std::string type) { tp = std::move(type); }
};
using DNSContextPtr = std::shared_ptr<DNSContext>;
DNSContextPtr NewDNSContext(ContextPtr ctx);

using Handler = std::function<awaitable<Result<Msg>>(DNSContextPtr, const Msg&)>;
using Middleware = std::function<Handler(Handler)>;

// The first middleware is the outermost one.
Handler compose(const std::vector<Middleware>& middlewares, Handler inner);

Middleware withHosts(std::shared_ptr<ResolverEnhancer::Mapping> mapping);
Middleware withFakeIP(fakeip::SkipperPtr skipper, fakeip::PoolPtr pool, fakeip::PoolPtr pool6, int ttl);
Middleware withMapping(std::shared_ptr<ResolverEnhancer::Mapping> mapping);
Handler withResolver(bool ipv6, MessageResolverPtr resolver);

// hosts, fake IP and mapping as the enhancer's mode asks, then the
// resolver.
Handler newHandler(MessageResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

// The chain's answer when every stage it passes answers from what it holds
// (the hosts table, the fake pools, the resolver's cache); none when a
// stage would have to wait, for the awaited chain (missed when that is only
// the resolver's exchange).
using NowHandler = std::function<NowAnswer(const Msg&)>;
// The same stages as newHandler, answering only without waiting.
NowHandler newNowHandler(MessageResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

// What the awaited chain does to a query the now-chain found missed: the
// resolver's exchange, and the mapping recorded when set.
struct MissedStages {
  MessageResolverPtr resolver;
  std::shared_ptr<ResolverEnhancer::Mapping> mapping;
};

class ChainService final : public Service {
 public:
  explicit ChainService(Handler h, NowHandler now = {}, MissedStages missed = {})
      : handler_(std::move(h)), now_(std::move(now)), missed_(std::move(missed)) {}
  // "at least one question is required" for a query without question.
  awaitable<Result<Msg>> ServeMsg(ContextPtr ctx, const Msg& query) override;
  NowAnswer ServeNow(const Msg& query) override;
  awaitable<Result<Msg>> ServeMissed(ContextPtr ctx, const Msg& query) override;

 private:
  Handler handler_;
  NowHandler now_;
  MissedStages missed_;
};
std::shared_ptr<ChainService> NewService(MessageResolverPtr resolver, const ResolverEnhancerPtr& enhancer);

// The reply a client gets from one query: the service's answer, or
// SERVFAIL with the query's id and question when it fails.
awaitable<Msg> answerQuery(std::shared_ptr<Service> service, const Msg& query);

// Which clients the local server answers; everyone when unset.
using ClientAdmitter = std::function<bool(const AddrPtr& client)>;
void SetServerAdmitter(ClientAdmitter admit);

// How long a TCP client may stay silent before it is dropped (8 s; tests
// shorten it).
void SetTCPIdleTimeout(std::chrono::milliseconds timeout);

// How many UDP queries the server answers at once; more are dropped until
// a slot is free (tests lower it).
inline constexpr int64_t kDefaultUDPQueryLimit = 1024;
void SetUDPQueryLimit(int64_t limit);

// How many TCP clients the server serves at once; one more is closed as
// soon as it is accepted (tests lower it).
inline constexpr int64_t kDefaultTCPClientLimit = 1024;
void SetTCPClientLimit(int64_t limit);

// How the server opens its sockets. The inbound listen functions (with the
// core's listen options) live above this area; the configuration apply
// installs them. Without them the server does not start.
struct ServerSockets {
  std::function<Result<DatagramConnPtr>(const std::string& addr)> udp;
  std::function<Result<StreamListenerPtr>(const std::string& addr)> tcp;
};
void SetServerSockets(ServerSockets sockets);

// Starts, swaps the service of, or stops the local DNS server. An empty
// address, port 0 or no service stops it.
void ReCreateServer(const std::string& addr, std::shared_ptr<Service> service);
// The addresses the running server listens on (empty when off).
struct ServerAddrs {
  AddrPtr udp;
  AddrPtr tcp;
};
ServerAddrs ServerListenAddrs();

}  // namespace krav::dns
