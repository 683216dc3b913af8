/*
 * Keeps the process-wide hosts table, resolver enhancer and process finder in one mutex-guarded
 * struct, whose getters hand out a copy of the shared pointer, so a caller keeps its service alive
 * even when another thread replaces it meanwhile.
 */
#include "tunnel/services.hpp"

#include <mutex>
#include <random>

namespace krav::tunnel {

namespace {

struct Installed {
  std::mutex mu;
  HostsPtr hosts;
  ResolverEnhancerPtr enhancer;
  ProcessFinderPtr finder;
};

Installed& installed() {
  static Installed s;
  return s;
}

template <class T>
void Put(T Installed::*slot, T value) {
  auto& s = installed();
  std::lock_guard l(s.mu);
  s.*slot = std::move(value);
}

template <class T>
T Take(T Installed::*slot) {
  auto& s = installed();
  std::lock_guard l(s.mu);
  return s.*slot;
}

}  // namespace

Result<IpAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return errorf("value type is error");
  // Each thread seeds a generator of its own once, so concurrent calls share no state and need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return IPs[std::uniform_int_distribution<size_t>(0, IPs.size() - 1)(rng)];
}

const Error& ErrIPNotFound() {
  // Allocated and never freed, so the reference stays valid even for code that runs during static
  // destruction at exit.
  static const Error& e = *new Error(Error::New("couldn't find ip", ErrorKind::NotFound));
  return e;
}

const Error& ErrProcessNotSupported() {
  static const Error& e = *new Error(Error::New("not support on this platform"));
  return e;
}

void SetHosts(HostsPtr hosts) { Put(&Installed::hosts, std::move(hosts)); }
HostsPtr DefaultHosts() { return Take(&Installed::hosts); }
void SetResolverEnhancer(ResolverEnhancerPtr enhancer) { Put(&Installed::enhancer, std::move(enhancer)); }
ResolverEnhancerPtr DefaultResolverEnhancer() { return Take(&Installed::enhancer); }
void SetProcessFinder(ProcessFinderPtr finder) { Put(&Installed::finder, std::move(finder)); }
ProcessFinderPtr DefaultProcessFinder() { return Take(&Installed::finder); }

}  // namespace krav::tunnel
