/*
 * Every tunnel starts with getClient, which picks the least loaded client or makes another, and
 * the call then goes on to that client. mu_ guards the client list, and methods ending in Locked
 * expect it to be held. The lock is let go before the tunnel itself is opened, so a slow dial does
 * not hold up other callers.
 */
#include "transport/trusttunnel/pool.hpp"

#include "common/error.hpp"
#include "common/lanes.hpp"

namespace krav::transport::trusttunnel {

Result<std::unique_ptr<PoolClient>> PoolClient::New(ContextPtr ctx, ClientOptions options) {
  std::unique_ptr<PoolClient> p(new PoolClient());
  p->maxConnections_ = options.MaxConnections;
  p->minStreams_ = options.MinStreams;
  p->maxStreams_ = options.MaxStreams;
  // The defaults need all three at 0. MaxStreams set to 4 alone leaves maxConnections_ at 0, which
  // getClient takes as no limit on connections.
  if (p->maxConnections_ == 0 && p->minStreams_ == 0 && p->maxStreams_ == 0) {
    p->maxConnections_ = 8;
    p->minStreams_ = 5;
  }
  p->ctx_ = std::move(ctx);
  p->options_ = std::move(options);
  // Declared after p, so an error return unlocks before p is destroyed, whose destructor locks mu_
  // again in Close.
  std::lock_guard l(p->mu_);
  auto first = p->newTransportLocked();
  if (!first.ok()) return first.error();
  return p;
}

PoolClient::~PoolClient() { (void)Close(); }

Result<ClientPtr> PoolClient::newTransportLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c.ok()) return c.error();
  clients_.push_back(*c);
  return *c;
}

Result<ClientPtr> PoolClient::getClient() {
  std::lock_guard l(mu_);
  // Ties go to a client whose session runs on the caller's lane (the
  // tunnel then stays on one thread), else to the earlier client.
  const int here = runtime::OnLane() ? int(runtime::LaneIndex()) : -1;
  ClientPtr best;
  int64_t least = 0;
  for (const auto& c : clients_) {
    int64_t n = c->Count();
    if (!best || n < least || (n == least && here >= 0 && c->Lane() == here && best->Lane() != here)) {
      best = c;
      least = n;
    }
  }
  if (!best) return newTransportLocked();
  if (least == 0) return best;
  if (maxConnections_ < 1) {
    if (maxStreams_ > 0 && least < maxStreams_) return best;
    return newTransportLocked();
  }
  // With limits 8 and 5, loads of 4 and 6 reuse the client with 4, while 5 and 6 open a third.
  if (clients_.size() >= size_t(maxConnections_) || least < minStreams_) return best;
  return newTransportLocked();
}

Result<StreamConnPtr> PoolClient::Dial(ContextPtr ctx, const std::string& address) {
  auto c = getClient();
  if (!c.ok()) return c.error();
  return (*c)->Dial(std::move(ctx), address);
}

Result<DatagramConnPtr> PoolClient::ListenPacket(ContextPtr ctx) {
  auto c = getClient();
  if (!c.ok()) return c.error();
  return (*c)->ListenPacket(std::move(ctx));
}

Error PoolClient::Close() {
  std::lock_guard l(mu_);
  std::vector<Error> errs;
  for (auto& c : clients_)
    if (Error e = c->Close()) errs.push_back(e);
  clients_.clear();
  return errs.empty() ? Error() : Error::Join(std::move(errs));
}

size_t PoolClient::Size() const {
  std::lock_guard l(mu_);
  return clients_.size();
}

}  // namespace krav::transport::trusttunnel
