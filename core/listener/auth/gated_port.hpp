// A TCP port of the proxy kinds (HTTP, SOCKS, mixed): every accepted client
// passes the LAN gate and is then served on a task of its own.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/auth/auth_server.hpp"

#include <functional>
#include <memory>
#include <string>

namespace krav::listener::auth {

using ConnHandler =
    std::function<awaitable<void>(StreamConnPtr, TunnelPtr, AuthStorePtr, adapter::inbound::Additions)>;

struct GatedPortOptions {
  // The traffic name of a listener made without additions ("DEFAULT-HTTP").
  std::string defaultName;
  // Names the port's tasks in logs ("http").
  std::string kind;
  ConnHandler handler;
  // Called with the socket once it listens and once it is closed.
  std::function<void(const StreamListener&)> onListen;
  std::function<void(const StreamListener&)> onClose;
};

class GatedPort {
 public:
  struct State;
  explicit GatedPort(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~GatedPort();
  GatedPort(const GatedPort&) = delete;
  GatedPort& operator=(const GatedPort&) = delete;

  // Without additions the port is a default one: its traffic gets the
  // default name and every client passes the LAN gate.
  static Result<std::shared_ptr<GatedPort>> Start(const AuthServer& config, TunnelPtr tunnel,
                                                  adapter::inbound::Additions additions, GatedPortOptions options);

  // The bound address, from the socket.
  std::string Address() const;
  // The configured address text.
  std::string RawAddress() const;
  // Stops accepting; connections already served go on.
  Error Close();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace krav::listener::auth
