// The Sudoku server of one listening address: every accepted connection
// may first be unwrapped from an HTTP-mask tunnel, then runs the Sudoku
// handshake and serves one session: a stream, a multiplex of streams (each
// through the bridge's HandleSocket) or UDP over TCP (each datagram to the
// tunnel). A peer that is no Sudoku client is relayed to the fallback, when
// one is set, with every byte it sent; without one it is closed.
//
// No third-party Sudoku program has been tried against it: the core's own
// adapter is its only proven peer.
#pragma once

#include "adapter/inbound/addition.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "common/tunnel.hpp"
#include "listener/config/servers.hpp"

#include <memory>
#include <string>
#include <vector>

namespace krav::listener::sudoku {

struct Options {
  // allow-private-destinations: without it, direct dials of this
  // listener's streams and datagrams refuse private destinations.
  bool AllowPrivateDestinations = false;
  std::string Name;
};

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Listener();

  // Without additions: inbound name "DEFAULT-SUDOKU" and empty special
  // rules. The configuration is checked here ("invalid config: ..."), as
  // are the tables; aead-method "none" is refused off loopback.
  static Result<std::shared_ptr<Listener>> New(config::SudokuServer settings, TunnelPtr tunnel,
                                               adapter::inbound::Additions additions, Options options = {});

  // The listening socket's address, or "" once there is none.
  std::string Address() const;
  // Stops accepting; running sessions go on.
  Error Close();
  // Sessions that finished the handshake (tests).
  uint64_t Handshakes() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace krav::listener::sudoku
