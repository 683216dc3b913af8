// The userspace TCP and UDP of the "gvisor" stack on lwIP (UDP alone for
// "mixed"). lwIP accepts only packets for its own interface, so the system
// stack's rewrite sits in front of it: flows arrive addressed to the
// adapter's address and the stack's port, lwIP answers to the flow's port,
// and the answers take the same way back. lwIP runs with core locking:
// every call into it holds the core lock; its callbacks only queue data and
// wake tasks.
//
// lwIP is one stack per process: its interfaces, ports and timers are
// global. Each listener adds an interface of its own and binds its sockets
// to it, so what they send leaves by that interface even when two
// listeners' prefixes overlap (lwIP would otherwise route by address and
// hand one listener's answers to the other).
#pragma once

#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace krav::listener::tun {

class LwipStack {
 public:
  // out: every packet lwIP sends; accept: every connection it accepted,
  // with the peer's port (the flow's port in the table), giving the largest
  // segment to send on it (0: lwIP's own; lwIP caps what the peer offers
  // at its build's 1460, the stack knows better); receive: every
  // datagram, with the peer's port. An empty accept or receive leaves that
  // protocol out. Callbacks run under the core lock: they must not call
  // back into the stack.
  using Output = std::function<void(std::span<uint8_t> packet)>;
  using Accept = std::function<uint16_t(StreamConnPtr conn, uint16_t peerPort)>;
  using Receive = std::function<void(uint16_t peerPort, std::vector<uint8_t> payload)>;
  static Result<std::shared_ptr<LwipStack>> Start(const IpPrefix& inet4, const IpPrefix& inet6, uint16_t port,
                                                  Output out, Accept accept, Receive receive);
  ~LwipStack();
  // One rewritten packet into lwIP.
  void Input(std::span<const uint8_t> packet);
  // A datagram from the stack's port to the peer's port.
  Error SendUdp(const IpAddr& peer, uint16_t peerPort, std::span<const uint8_t> payload);
  void Close();
  // Interfaces lwIP has right now, of all listeners (tests).
  static size_t Interfaces();

  struct State;

 private:
  explicit LwipStack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::tun
