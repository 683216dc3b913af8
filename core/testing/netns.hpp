// Test support: network namespaces made by the test itself, so interface and
// routing tests never touch the machine's own network.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace krav::testsupport {

// Runs body on a thread of its own inside a fresh network namespace, so the
// interfaces made there are seen only by that thread (and the commands it
// starts). Gives the reason when no namespace can be made.
inline std::string RunInNewNetns(const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return why;
}

inline bool Sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A set-up step: a failing one is named on standard error with what it
// printed, so a set-up that did not come up says where it stopped.
inline bool Step(const std::string& cmd) {
  std::string full = "(" + cmd + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) == 0) return true;
  std::fprintf(stderr, "set-up step failed: %s\n%s", cmd.c_str(), out.c_str());
  return false;
}

// A dummy interface, or one end of a veth pair (its peer up) where the
// kernel has no dummy driver.
inline bool AddLink(const std::string& name) {
  return Sh("ip link add " + name + " type dummy") ||
         (Sh("ip link add " + name + " type veth peer name " + name + "p") &&
          Sh("ip link set " + name + "p up"));
}

}  // namespace krav::testsupport

#define KRAV_SKIP_WITHOUT_NETNS()                                              \
  do {                                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
    std::string why_ = ::krav::testsupport::RunInNewNetns([] {});                  \
    if (!why_.empty()) GTEST_SKIP() << why_;                                   \
    if (!::krav::testsupport::Sh("ip -V")) GTEST_SKIP() << "no ip command";        \
  } while (0)
