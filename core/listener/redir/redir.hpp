// The redirect listener behind redir-port. This platform cannot tell which
// destination a redirected client addressed, so every connection is
// accepted and closed at once; nothing reaches the tunnel.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace krav::listener::redir {

// "host:port" as the plain listen call takes it: an empty host listens on
// every address, "localhost" on 127.0.0.1; other names are not looked up.
Result<AddrPort> ListenAddrPort(std::string_view address);

class Listener {
 public:
  Listener(StreamListenerPtr listener, std::string addr);
  // Closes the socket when nobody did.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address.
  std::string Address() const;
  // The address text it was created with.
  std::string RawAddress() const { return addr; }
  // Sets closed, then closes the socket; connections already accepted are
  // not touched.
  Error Close();

 private:
  friend Result<std::shared_ptr<Listener>> New(std::string addr, TunnelPtr tunnel,
                                               adapter::inbound::Additions additions);

  StreamListenerPtr listener;
  std::string addr;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions the traffic would be named "DEFAULT-REDIR".
Result<ListenerPtr> New(std::string addr, TunnelPtr tunnel, adapter::inbound::Additions additions);

}  // namespace krav::listener::redir
