// Which clients may send SOCKS5 datagrams to a port: a UDP socket beside a
// SOCKS TCP port relays only for clients with a live, authenticated UDP
// ASSOCIATE on that port, and only while its control connection is open.
// A UDP socket on a port without a TCP half in this process relays for
// any sender the LAN check admits.
#pragma once

#include "common/netip.hpp"

#include <cstdint>

namespace krav::listener::socks {

class Associations {
 public:
  // The process-wide table.
  static Associations& Default();

  // A TCP half serves SOCKS5 on the port (counted; one per listener).
  void AddControlledPort(uint16_t port);
  void RemoveControlledPort(uint16_t port);

  // An association of client on port; client's port 0 means any port of
  // that address. Every Add is paired with one Remove.
  void Add(uint16_t port, const AddrPort& client);
  void Remove(uint16_t port, const AddrPort& client);

  // Whether a datagram from sender that arrived on port may be relayed.
  bool Admits(uint16_t port, const AddrPort& sender) const;

  struct State;
  Associations();
  ~Associations();
  Associations(const Associations&) = delete;
  Associations& operator=(const Associations&) = delete;

 private:
  State* s_;
};

}  // namespace krav::listener::socks
