// Tunnels spread over several clients by their load: a new connection
// opens when every client carries enough tunnels, up to a limit.
#pragma once

#include "transport/trusttunnel/client.hpp"

#include <mutex>
#include <vector>

namespace krav::transport::trusttunnel {

class PoolClient {
 public:
  // All three limits 0: 8 connections, 5 streams before a new one.
  static Result<std::unique_ptr<PoolClient>> New(ContextPtr ctx, ClientOptions options);
  ~PoolClient();

  Result<StreamConnPtr> Dial(ContextPtr ctx, const std::string& address);
  Result<DatagramConnPtr> ListenPacket(ContextPtr ctx);
  // Closes and forgets every client; a later Dial makes a fresh one.
  Error Close();

  size_t Size() const;
  int MaxConnections() const { return maxConnections_; }
  int MinStreams() const { return minStreams_; }
  int MaxStreams() const { return maxStreams_; }

 private:
  PoolClient() = default;
  Result<ClientPtr> getClient();
  Result<ClientPtr> newTransportLocked();

  mutable std::mutex mu_;
  int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  ContextPtr ctx_;
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};

}  // namespace krav::transport::trusttunnel
