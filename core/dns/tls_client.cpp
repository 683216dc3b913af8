/*
 * Runs DNS queries over TLS connections kept for reuse. ExchangeContext spawns a worker and waits
 * on a shared slot; the worker takes an idle connection or dials one, runs the exchange, then
 * pools or closes the connection. Concurrent workers share the idle deque, guarded by a mutex that
 * is held only while the deque is read or changed, so closing and network waits happen outside it.
 */
#include "dns/tls_client.hpp"

#include "component/ca/ca.hpp"
#include "component/tls/client.hpp"
#include "dns/udp_client.hpp"

#include <optional>

namespace krav::dns {

namespace {

namespace ca = component::ca;
namespace tls = component::tls;

// The worker's result, waited for by the caller until its context ends.
struct Slot {
  std::mutex mu;
  std::optional<Result<Msg>> result;
  AsyncSemaphore wake{0};

  void Put(Result<Msg> r) {
    {
      std::lock_guard l(mu);
      result = std::move(r);
    }
    // Released only after the result is stored, so a caller woken by it finds the reply in the
    // slot.
    wake.Release();
  }
  std::optional<Result<Msg>> Get() {
    std::lock_guard l(mu);
    return result;
  }
};

// Owns all it uses: self keeps the client alive, and the query is a copy because the caller may
// already have returned.
awaitable<void> Worker(std::shared_ptr<dnsOverTLS> self, ContextPtr ctx, Msg query, std::shared_ptr<Slot> slot) {
  slot->Put(co_await self->exchangeWorker(std::move(ctx), std::move(query)));
}

}  // namespace

awaitable<Result<Msg>> dnsOverTLS::ExchangeContext(ContextPtr ctx, const Msg& query) {
  auto slot = std::make_shared<Slot>();
  // The worker finishes on its own when the caller gives up: its
  // connection still goes back to the pool or is closed.
  Spawn(Worker(shared_from_this(), ctx, query, slot), "dns-tls");
  Status woke = co_await slot->wake.Acquire(ctx);
  // The slot is read before the wait's status, so a reply that lands just as the context ends is
  // still returned.
  if (auto r = slot->Get()) co_return std::move(*r);
  Error why = woke.error();
  co_return why ? why : ctx->Err();
}

awaitable<Result<Msg>> dnsOverTLS::exchangeWorker(ContextPtr ctx, Msg query) {
  // Each failed turn on a pooled connection uses one up, so the loop reaches a new dial at the
  // latest when the pool is empty, and a failure on a dialed connection is final.
  for (;;) {
    if (ctx->Done()) co_return ctx->Err();
    StreamConnPtr conn = disableReuse ? nullptr : take();
    const bool pooled = conn != nullptr;
    if (!conn) {
      auto dialed = co_await dialContext(ctx);
      if (!dialed.ok()) co_return dialed.error();
      conn = *dialed;
    }
    // The context is not passed on here; the exchange is bounded by its own read and write
    // deadlines.
    auto reply = co_await exchangeOn(*conn, true, query);
    if (reply.ok()) {
      if (disableReuse)
        conn->Close();
      else
        giveBack(std::move(conn));
      co_return reply;
    }
    conn->Close();
    // A pooled connection may have been closed by the server while idle:
    // the next one, or a new one, gets the query.
    if (!pooled) co_return reply;
  }
}

StreamConnPtr dnsOverTLS::take() {
  std::lock_guard l(access);
  if (connections.empty()) return nullptr;
  StreamConnPtr c = std::move(connections.back());
  connections.pop_back();
  return c;
}

void dnsOverTLS::giveBack(StreamConnPtr conn) {
  StreamConnPtr oldest;
  {
    std::lock_guard l(access);
    // With 8 idle the front one leaves before the new one is added, so the size stays at 8.
    if (connections.size() >= kMaxIdle) {
      oldest = std::move(connections.front());
      connections.pop_front();
    }
    connections.push_back(std::move(conn));
  }
  if (oldest) oldest->Close();
}

void dnsOverTLS::ResetConnection() {
  if (disableReuse) return;
  // Swapping the deque out empties the pool in one step, and the closing then needs no lock.
  std::deque<StreamConnPtr> idle;
  {
    std::lock_guard l(access);
    idle.swap(connections);
  }
  for (auto& c : idle) c->Close();
}

size_t dnsOverTLS::IdleConnections() const {
  std::lock_guard l(access);
  return connections.size();
}

awaitable<Result<StreamConnPtr>> dnsOverTLS::dialContext(ContextPtr ctx) const {
  auto raw = co_await dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
  if (!raw.ok()) co_return raw.error();
  auto base = std::make_shared<tls::Config>();
  // An IP address is checked against the certificate's IP entries.
  base->ServerName = host;
  base->InsecureSkipVerify = skipCertVerify;
  auto cfg = ca::GetTLSConfig(ca::Option{.TLSConfig = base});
  if (!cfg.ok()) {
    (*raw)->Close();
    co_return cfg.error();
  }
  auto conn = tls::Client(*raw, *cfg);
  if (!conn.ok()) {
    (*raw)->Close();
    co_return conn.error();
  }
  auto st = co_await (*conn)->Handshake(ctx);
  // From here the TLS connection is the one to close; the earlier failures close the raw one.
  if (!st.ok()) {
    (*conn)->Close();
    co_return st.error();
  }
  co_return StreamConnPtr(*conn);
}

ClientPtr newDoTClient(const std::string& addr, component::dialer::ResolverPtr resolver,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<ProxyAdapter> proxyAdapter, const std::string& proxyName) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr); hp.ok()) {
    host = hp->first;
    port = hp->second;
  }
  auto dialer = tunnel::NewDNSDialer(std::move(resolver), std::move(proxyAdapter), proxyName);
  return std::make_shared<dnsOverTLS>(std::move(host), std::move(port), std::move(dialer),
                                      paramOn(params, "skip-cert-verify"), paramOn(params, "disable-reuse"));
}

}  // namespace krav::dns
