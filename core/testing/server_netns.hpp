// Test support: a test process in a network namespace of its own, with
// named namespaces (prefix + pid) for its server peers.
#pragma once

#include "testing/http_server.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace krav::testsupport {

// Moves the whole process (and every thread the runtime starts later) into
// a fresh namespace with loopback up: call it before main, in a static's
// initialiser. False without root or namespaces.
inline bool EnterOwnNetns() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up >/dev/null 2>&1") == 0;
}

// Ends what still runs in a named namespace, then removes it.
inline void RemoveNamespace(const std::string& name) {
  Sh("for p in $(ip netns pids " + name + "); do kill -9 $p; done");
  Sh("ip netns del " + name);
}

// Removes the namespaces named prefix + pid that earlier runs left behind
// when they did not end normally (their process is gone).
inline void RemoveStaleNamespaces(const std::string& prefix) {
  std::istringstream in(RunCommand("ip netns list", 5).out);
  std::string name;
  while (in >> name) {
    if (!name.starts_with(prefix)) continue;
    int pid = std::atoi(name.c_str() + prefix.size());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) RemoveNamespace(name);
  }
}

// wireguard-go for dev inside the named namespace ns, its output to log.
// True once its control socket answers: the device shows up before the
// socket, and a `wg set` in between fails.
inline bool StartWireGuardGo(PeerProcess& p, const std::string& ns, const std::string& dev,
                             const std::string& log = "/dev/null") {
  if (!p.Start({"/usr/bin/env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "/usr/sbin/ip", "netns", "exec", ns,
                "/usr/bin/wireguard-go", "-f", dev},
               log))
    return false;
  for (int i = 0; i < 250; ++i) {
    if (Sh("ip netns exec " + ns + " wg show " + dev)) return true;
    if (!p.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "wireguard-go did not come up for %s in %s\n", dev.c_str(), ns.c_str());
  return false;
}

}  // namespace krav::testsupport
