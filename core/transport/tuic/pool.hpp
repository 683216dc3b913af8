// The clients of one adapter: TCP and UDP on separate clients (so separate
// QUIC connections), the least busy chosen, a further one opened when the
// chosen one is full, and clients idle for half an hour retired.
#pragma once

#include "transport/tuic/client.hpp"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace krav::transport::tuic {

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  using NowFunc = std::function<TimePoint()>;
  // One of the two options is set: the version the pool speaks. now: the
  // clock of the visit times (tests inject one).
  PoolClient(std::optional<v4::ClientOption> v4, std::optional<v5::ClientOption> v5, DialFunc dial,
             NowFunc now = nullptr);

  // Both results hold the pool as long as they are open.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, const Metadata& metadata);
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr ctx, const Metadata& metadata);

  // Newest first.
  std::vector<ClientPtr> Clients(bool udp) const;

 private:
  struct list {
    mutable std::mutex mu;
    std::list<ClientPtr> clients;
  };
  ClientPtr getClient(bool udp);
  ClientPtr newClient(bool udp);
  list& of(bool udp) { return udp ? udp_ : tcp_; }

  std::optional<v4::ClientOption> v4_;
  std::optional<v5::ClientOption> v5_;
  DialFunc dial_;
  NowFunc now_;
  list tcp_, udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace krav::transport::tuic
