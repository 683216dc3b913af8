// The userspace TCP of the "gvisor" stack on lwIP. lwIP accepts only
// packets for its own interface, so the system stack's rewrite sits in
// front of it: flows arrive addressed to the adapter's address and the
// stack's port, lwIP answers to the flow's port, and the answers take the
// same way back. lwIP runs with core locking: every call into it holds the
// core lock; its callbacks only queue data and wake tasks.
#pragma once

#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <functional>
#include <memory>
#include <span>

namespace krav::listener::tun {

class LwipTcp {
 public:
  // out: every packet lwIP sends; accept: every connection it accepted,
  // with the peer's port (the flow's port in the table).
  using Output = std::function<void(std::span<uint8_t> packet)>;
  using Accept = std::function<void(StreamConnPtr conn, uint16_t peerPort)>;
  static Result<std::shared_ptr<LwipTcp>> Start(const IpPrefix& inet4, const IpPrefix& inet6, uint16_t port,
                                                Output out, Accept accept);
  ~LwipTcp();
  // One rewritten packet into lwIP.
  void Input(std::span<const uint8_t> packet);
  void Close();

  struct State;

 private:
  explicit LwipTcp(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::tun
