/*
 * Decides whether a sender may use a port, from the associations its client holds there. Add and
 * Remove count them, and Admits looks them up. One mutex guards both tables.
 */
#include "listener/socks/association.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace krav::listener::socks {

struct Associations::State {
  mutable std::mutex mu;
  std::map<uint16_t, int> controlled;
  // (port, client address, client port) -> live associations.
  std::map<std::pair<uint16_t, AddrPort>, int> live;
};

namespace {

AddrPort Normal(const AddrPort& a) {
  IpAddr ip = a.addr.Unmap();
  if (!ip.Zone().empty()) ip = ip.WithZone("");
  return AddrPort{ip, a.port};
}

void Dec(auto& map, const auto& key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  // Two Adds need two Removes; a surplus Remove does nothing.
  if (--it->second <= 0) map.erase(it);
}

}  // namespace

Associations::Associations() : s_(new State) {}
Associations::~Associations() { delete s_; }

Associations& Associations::Default() {
  // Never deleted, so it stays usable during static destruction.
  static Associations* table = new Associations;
  return *table;
}

void Associations::AddControlledPort(uint16_t port) {
  std::lock_guard l(s_->mu);
  ++s_->controlled[port];
}

void Associations::RemoveControlledPort(uint16_t port) {
  std::lock_guard l(s_->mu);
  Dec(s_->controlled, port);
}

void Associations::Add(uint16_t port, const AddrPort& client) {
  std::lock_guard l(s_->mu);
  ++s_->live[{port, Normal(client)}];
}

void Associations::Remove(uint16_t port, const AddrPort& client) {
  std::lock_guard l(s_->mu);
  Dec(s_->live, std::pair{port, Normal(client)});
}

bool Associations::Admits(uint16_t port, const AddrPort& sender) const {
  AddrPort from = Normal(sender);
  std::lock_guard l(s_->mu);
  // Ports nobody registered are open to all.
  if (!s_->controlled.contains(port)) return true;
  if (s_->live.contains({port, from})) return true;
  // An association added with client port 0 admits every port of that address.
  return s_->live.contains({port, AddrPort{from.addr, 0}});
}

}  // namespace krav::listener::socks
