/*
 * Spreads new streams and associations over a changing set of clients, with one list for TCP and
 * one for UDP, each under its own mutex. DialContext and ListenPacket ask getClient for a client
 * and turn to newClient when that one is full.
 */
#include "transport/tuic/pool.hpp"

#include "net/conn/ref_conn.hpp"
#include "net/packet/packet.hpp"

namespace krav::transport::tuic {

namespace {
constexpr auto kIdle = std::chrono::minutes(30);
}

PoolClient::PoolClient(std::optional<v4::ClientOption> v4, std::optional<v5::ClientOption> v5, DialFunc dial,
                       NowFunc now)
    : v4_(std::move(v4)), v5_(std::move(v5)), dial_(std::move(dial)), now_(now ? std::move(now) : NowFunc(&Clock::now)) {}

ClientPtr PoolClient::newClient(bool udp) {
  // Without a version 4 option the version 5 one must be set, as it is dereferenced here.
  auto c = v4_ ? v4::NewClient(*v4_, udp, dial_) : v5::NewClient(*v5_, udp, dial_);
  c->SetLastVisited(now_());
  auto& l = of(udp);
  std::lock_guard g(l.mu);
  l.clients.push_front(c);
  return c;
}

ClientPtr PoolClient::getClient(bool udp) {
  auto& l = of(udp);
  ClientPtr chosen;
  std::vector<ClientPtr> retired;
  {
    std::lock_guard g(l.mu);
    // Ties go to the front-most, the newest.
    for (auto& c : l.clients)
      if (!chosen || c->OpenStreams() < chosen->OpenStreams()) chosen = c;
    auto now = now_();
    for (auto it = l.clients.begin(); it != l.clients.end();) {
      // The chosen client is spared however long it was idle. Another with nothing open goes when
      // its last visit was 31 minutes ago, but stays at exactly 30.
      if (*it != chosen && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdle) {
        retired.push_back(*it);
        it = l.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // From here on the mutex is released: newClient locks it again.
  for (auto& c : retired) c->Close();
  if (!chosen) return newClient(udp);
  chosen->SetLastVisited(now_());
  return chosen;
}

awaitable<Result<StreamConnPtr>> PoolClient::DialContext(ContextPtr ctx, const Metadata& metadata) {
  auto self = shared_from_this();
  auto c = co_await getClient(false)->DialContext(ctx, metadata);
  // Retried once, on a fresh client; a second failure goes to the caller.
  if (!c.ok() && c.error().Is(ErrTooManyOpenStreams())) c = co_await newClient(false)->DialContext(ctx, metadata);
  if (!c.ok()) co_return c.error();
  co_return StreamConnPtr(net::NewRefConn(*c, self));
}

awaitable<Result<DatagramConnPtr>> PoolClient::ListenPacket(ContextPtr ctx, const Metadata& metadata) {
  auto self = shared_from_this();
  auto c = co_await getClient(true)->ListenPacket(ctx, metadata);
  if (!c.ok() && c.error().Is(ErrTooManyOpenStreams())) c = co_await newClient(true)->ListenPacket(ctx, metadata);
  if (!c.ok()) co_return c.error();
  co_return DatagramConnPtr(net::packet::NewRefPacketConn(*c, self));
}

std::vector<ClientPtr> PoolClient::Clients(bool udp) const {
  auto& l = udp ? udp_ : tcp_;
  std::lock_guard g(l.mu);
  return {l.clients.begin(), l.clients.end()};
}

}  // namespace krav::transport::tuic
