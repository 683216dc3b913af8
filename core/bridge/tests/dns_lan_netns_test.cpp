// The local DNS server through the real core, asked from an address of
// this machine that is not loopback (in a namespace of the test's own):
// refused with allow-lan off, answered with it on.
#include "bridge/tests/core_session.hpp"
#include "testing/http_server.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include <sched.h>
#include <unistd.h>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;

// Before main: the process, and the core it starts, live in a namespace of
// their own, where 10.88.0.1 is a second address of the machine.
const bool kOwnNetns = [] {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up >/dev/null 2>&1 && ip addr add 10.88.0.1/32 dev lo >/dev/null 2>&1") == 0;
}();

class DnsLanNetns : public CoreSession {
 protected:
  void SetUp() override {
    if (!kOwnNetns) GTEST_SKIP() << "needs root and network namespaces";
    if (!testsupport::HaveProgram("/usr/bin/dig")) GTEST_SKIP() << "dig is not installed";
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    dnsPort_ = testsupport::FreeLoopbackPort();
  }

  void Apply(bool allowLan) {
    std::string yaml = fmt::format(
        "mixed-port: {}\nallow-lan: {}\nbind-address: '*'\nmode: rule\n"
        "hosts:\n  fixed.test: 10.1.2.3\n"
        "dns:\n  enable: true\n  listen: 0.0.0.0:{}\n  use-hosts: true\n  enhanced-mode: redir-host\n"
        "  default-nameserver: ['127.0.0.1:9']\n  nameserver: ['127.0.0.1:9']\n"
        "rules:\n  - MATCH,DIRECT\n",
        testsupport::FreeLoopbackPort(), allowLan ? "true" : "false", dnsPort_);
    ASSERT_EQ(Setup(yaml), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
  }

  // The answer of the hosts entry, asked from source to the server at
  // source; empty when refused.
  std::string Ask(const std::string& source, bool tcp) {
    auto r = testsupport::RunCommand(fmt::format("/usr/bin/dig -b {0} @{0} -p {1} {2} +tries=1 +time=1 +short "
                                                 "fixed.test A",
                                                 source, dnsPort_, tcp ? "+tcp" : "+notcp"),
                                     10);
    return r.out.find("10.1.2.3") != std::string::npos ? "10.1.2.3" : "";
  }
  // Waits (bounded) until loopback clients are answered.
  bool WaitServing() {
    for (int i = 0; i < 100; ++i) {
      if (!Ask("127.0.0.1", false).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  uint16_t dnsPort_ = 0;
};

TEST_F(DnsLanNetns, SecondAddressServedOnlyWithAllowLan) {
  Apply(false);
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    EXPECT_EQ(Ask("127.0.0.1", tcp), "10.1.2.3");
    EXPECT_EQ(Ask("10.88.0.1", tcp), "");
  }
  Apply(true);
  ASSERT_TRUE(WaitServing()) << testsupport::ReadFile(out_ / "core.log");
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    EXPECT_EQ(Ask("10.88.0.1", tcp), "10.1.2.3");
    EXPECT_EQ(Ask("127.0.0.1", tcp), "10.1.2.3");
  }
}

}  // namespace
}  // namespace krav::bridge
