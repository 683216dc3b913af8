// Configured inbound listeners.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// One listener of the configuration's listeners list.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Binds and starts accepting; flows go to tunnel, which the listener keeps
  // until it is closed.
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<AddrPtr> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace krav
