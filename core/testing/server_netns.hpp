// Test support: a test process in a network namespace of its own, with
// named namespaces (prefix + pid) for its server peers.
#pragma once

#include "testing/http_server.hpp"
#include "testing/netns.hpp"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>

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

}  // namespace krav::testsupport
