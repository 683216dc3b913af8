// The TPROXY listeners behind tproxy-port. The transparent socket option
// does not exist on this platform: both constructors open their socket,
// fail to make it transparent and release it again.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace krav::listener::tproxy {

// "not supported on current platform".
const Error& ErrNotSupported();

class Listener {
 public:
  Listener(StreamListenerPtr listener, std::string addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Address() const;
  std::string RawAddress() const { return addr; }
  Error Close();

 private:
  StreamListenerPtr listener;
  std::string addr;
  std::atomic<bool> closed{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener {
 public:
  UDPListener(DatagramConnPtr packetConn, std::string addr);
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  // The socket's local address.
  std::string Address() const;
  std::string RawAddress() const { return addr; }
  Error Close();

 private:
  DatagramConnPtr packetConn;
  std::string addr;
  std::atomic<bool> closed{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// Both fail: with the socket's error when it cannot be opened (a port in
// use), else with ErrNotSupported() and the port left free.
Result<ListenerPtr> New(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions);
Result<UDPListenerPtr> NewUDP(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions);

}  // namespace krav::listener::tproxy
