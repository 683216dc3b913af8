// The shared lwIP layer. LwipStack: the userspace TCP and UDP of the TUN
// inbound's "gvisor" stack on lwIP (UDP alone for
// "mixed"). lwIP accepts only packets for its own interface, so the system
// stack's rewrite sits in front of it: flows arrive addressed to the
// adapter's address and the stack's port, lwIP answers to the flow's port,
// and the answers take the same way back (TCP; lwIP's UDP only receives:
// the TUN stack builds its replies itself). lwIP runs with core locking:
// every call into it holds the core lock; its callbacks only queue data and
// wake tasks.
//
// lwIP is one stack per process: its interfaces, ports and timers are
// global. Each listener adds an interface of its own and binds its sockets
// to it, so what they send leaves by that interface even when two
// listeners' prefixes overlap (lwIP would otherwise route by address and
// hand one listener's answers to the other).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace krav::netstack {

// While a connection's Write hands its bytes to lwIP on this thread (and
// so during the Output calls of what lwIP sends at once): the executor
// that write runs on, where a task posted runs once the writer waits. None
// otherwise (input, lwIP's timers).
const Executor* WritingExecutor();

class LwipStack {
 public:
  // out: every packet lwIP sends; accept: every connection it accepted,
  // with the peer's port (the flow's port in the table), giving the largest
  // segment to send on it (0: lwIP's own; lwIP caps what the peer offers
  // at its build's 1460, the stack knows better); receive: every
  // datagram, with the peer's port. An empty accept or receive leaves that
  // protocol out. Callbacks run under the core lock: they must not call
  // back into the stack. out's packet is lwIP's own buffer (a segment it
  // may send again): read it, never change it. kernelSums: out writes into
  // a kernel that finishes TCP checksums itself (a TUN device with
  // offloads), so lwIP leaves them 0 for out to fill in the pseudo header's
  // sum.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  using Accept = std::function<uint16_t(StreamConnPtr conn, uint16_t peerPort)>;
  using Receive = std::function<void(uint16_t peerPort, std::vector<uint8_t> payload)>;
  static Result<std::shared_ptr<LwipStack>> Start(const IpPrefix& inet4, const IpPrefix& inet6, uint16_t port,
                                                  Output out, Accept accept, Receive receive,
                                                  bool kernelSums = false);
  ~LwipStack();
  // The largest packet Input takes (lwIP's 16-bit buffer lengths).
  static constexpr size_t kLargestInput = 0xffff;
  // One rewritten packet into lwIP: a TCP one may be a whole super-packet
  // of one flow, taken as one segment. fromKernel: the local kernel wrote
  // it, so its checksums (then possibly partial, or stale after the
  // rewrite) are not checked.
  void Input(std::span<const uint8_t> packet, bool fromKernel = false);
  void Close();
  // Interfaces lwIP has right now, of all listeners (tests).
  static size_t Interfaces();

  struct State;

 private:
  explicit LwipStack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};


// The stack device of the layer-3 adapters: one lwIP interface with the
// tunnel's local addresses whose every packet goes to Output and which
// takes whole IP packets by Input. Connections and endpoints are opened
// from the interface address of the destination's family and bound to the
// interface, so devices with equal addresses or default routes never mix.
// lwIP has no CUBIC, and its sender no SACK: TCP is its Reno with a 2 MiB
// receive window that acknowledges selectively.
class Device {
 public:
  // Runs under the core lock: it must not call back into the stack.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  // The first IPv4 and the first IPv6 address of prefixes; mtu 576..65535.
  static Result<std::shared_ptr<Device>> Create(const std::vector<IpPrefix>& prefixes, int mtu);
  ~Device();
  void SetOutput(Output out);
  // The TCP of the device's own dials, for a tunnel whose far end takes
  // larger bursts than one UDP socket (the default: a 64 KiB send buffer).
  // Dials made later take it.
  struct TcpTuning {
    // What a connection may have unacknowledged, and its first slow-start
    // threshold; 0: the default.
    uint32_t sendBuffer = 0;
  };
  void SetTcpTuning(TcpTuning tuning);
  // Packets flow from now on.
  Error Start();
  void Input(std::span<const uint8_t> packet);
  awaitable<Result<StreamConnPtr>> DialTcp(ContextPtr ctx, AddrPort to);
  // A UDP endpoint that sends to and takes from to alone.
  Result<DatagramConnPtr> DialUdp(AddrPort to);
  // An unconnected UDP endpoint on the interface address of family's family.
  Result<DatagramConnPtr> ListenUdp(const IpAddr& family);
  void Close();
  int Mtu() const;

  struct State;

 private:
  explicit Device(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<DatagramConnPtr> openUdp(const IpAddr& family, std::optional<AddrPort> remote);
  std::shared_ptr<State> s_;
};

}  // namespace krav::netstack
