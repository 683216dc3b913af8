// The "system" packet stack: TCP is carried by the kernel's own stack,
// reached by rewriting each flow's packets towards a listening socket on
// the adapter's address (the port table gives the original ends back);
// each UDP flow of a flow table of the stack's own is a packet connection
// to the handler, and so a session of the tunnel, fed datagram by datagram
// by the reader; its idle flows end with their replies; echo requests are
// answered here or forwarded through a raw socket on the outgoing
// interface. "gvisor" and "mixed" feed their UDP flows through lwIP.
#pragma once

#include "common/result.hpp"
#include "listener/tun/nat.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace krav::listener::tun {

class Device;
class ListenerHandler;

struct StackOptions {
  std::string Name;  // "gVisor", "System", "Mixed" as the settings name it
  uint32_t MTU = 9000;
  TcpNat::Limits Nat;
  // A UDP flow with no datagram either way for this long is dropped, its
  // replies with it.
  std::chrono::steady_clock::duration UDPTimeout = std::chrono::seconds(300);
  // One UDP flow per client end for all its destinations, instead of one
  // per (client end, destination).
  bool EndpointIndependentNat = false;
};

class Stack {
 public:
  // Takes the device's descriptor; the device keeps its routes and rules.
  static Result<std::shared_ptr<Stack>> Start(Device& device, std::shared_ptr<ListenerHandler> handler,
                                              const StackOptions& options, const IpPrefix& inet4,
                                              const IpPrefix& inet6);
  ~Stack();
  Error Close();
  // The flows of the TCP port table and the UDP flows still open (tests).
  size_t TcpFlows() const;
  size_t UdpFlows() const;

  struct State;

 private:
  explicit Stack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::tun
