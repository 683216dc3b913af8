// Fixed-target port forwards: every connection of a TCP forward and every
// datagram of a UDP forward goes to one target through the tunnel, pinned
// to a proxy when one is named. Creation errors go back to the caller; an
// open forward ignores accept and read errors and stops silently on Close.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <memory>
#include <string>

namespace krav::listener::tunnel {

using adapter::inbound::Additions;

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address.
  std::string Address() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn {
 public:
  struct State;
  explicit PacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // The socket's local address.
  std::string Address() const;
  Error Close();

 private:
  std::shared_ptr<State> s_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A target that is not host:port fails with "invalid target address %s".
// Clients the LAN gate refuses are closed at once (see LanAdmits).
Result<ListenerPtr> New(const std::string& address, const std::string& target, const std::string& proxy,
                        TunnelPtr tunnel, Additions additions);
// Replies to a datagram go to its sender, whatever address the tunnel names.
Result<PacketConnPtr> NewUDP(const std::string& address, const std::string& target, const std::string& proxy,
                             TunnelPtr tunnel, Additions additions);

}  // namespace krav::listener::tunnel
