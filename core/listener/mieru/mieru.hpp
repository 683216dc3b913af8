// The mieru server of a `listeners` entry of type mieru: the engine's
// server side (transport/mieru) on the entry's port bindings, its sockets
// opened through the inbound listen functions, and the handling of each
// flow it accepts. The engine's reply segment answers the client's open
// before the tunnel dials (our own wire and client): a CONNECT's stream
// goes to the tunnel as one TCP connection, a UDP association's datagrams
// one packet each.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/metadata.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "transport/mieru/mieru.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace krav::listener::mieru {

// A CONNECT's metadata from the engine's request (target, user, the
// underlay's ends): the user first, then the source and inbound
// addresses, then the listener's additions.
Metadata ConnectMetadata(const Metadata& request, const adapter::inbound::Additions& additions);

struct ServerSettings {
  // The entry's listen address: the bindings open on it.
  std::string ListenIP;
  std::vector<transport::mieru::PortBinding> Bindings;
  std::map<std::string, std::string> Users;
  // Kept with the configuration; the engine does not act on them.
  std::vector<uint8_t> TrafficPattern;
  bool UserHintIsMandatory = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerSettings s) : settings_(std::move(s)) {}
  ~Server() { (void)Stop(); }

  const ServerSettings& Settings() const { return settings_; }
  // Opens every binding's sockets and serves them; sockets opened before a
  // failure are closed again.
  Error Start(TunnelPtr tunnel, adapter::inbound::Additions additions);
  // Closes the sockets; flows being served go on.
  Error Stop();
  bool IsRunning() const;
  std::vector<AddrPtr> AddrList() const;

 private:
  ServerSettings settings_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::vector<StreamListenerPtr> tcp_;
  std::vector<DatagramConnPtr> udp_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace krav::listener::mieru
