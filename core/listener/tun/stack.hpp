// The "system" packet stack: TCP is carried by the kernel's own stack,
// reached by rewriting each flow's packets towards a listening socket on
// the adapter's address (the port table gives the original ends back);
// UDP datagrams go one by one to the handler, and so into the tunnel's
// NAT, with replies built here; echo requests are answered here or
// forwarded through a raw socket on the outgoing interface.
#pragma once

#include "common/result.hpp"
#include "listener/tun/nat.hpp"

#include <memory>
#include <string>

namespace krav::listener::tun {

class Device;
class ListenerHandler;

struct StackOptions {
  std::string Name;  // "gVisor", "System", "Mixed" as the settings name it
  uint32_t MTU = 9000;
  TcpNat::Limits Nat;
};

class Stack {
 public:
  // Takes the device's descriptor; the device keeps its routes and rules.
  static Result<std::shared_ptr<Stack>> Start(Device& device, std::shared_ptr<ListenerHandler> handler,
                                              const StackOptions& options, const IpPrefix& inet4,
                                              const IpPrefix& inet6);
  ~Stack();
  Error Close();
  // The flows of the TCP port table (tests).
  size_t TcpFlows() const;

  struct State;

 private:
  explicit Stack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::tun
