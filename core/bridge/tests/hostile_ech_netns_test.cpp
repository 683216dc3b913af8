// Encrypted Client Hello from DNS with DNS off, through the real core: the
// system resolver reads the name servers of /etc/resolv.conf and asks them
// for the HTTPS record. The test runs in network and mount namespaces of
// its own, where resolv.conf names 127.0.0.1 and unbound answers on port
// 53; the machine's name servers are never asked.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/ech_peers.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/peer.hpp"
#include "testing/unbound.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace krav::bridge {
namespace {

using testing_session::CoreSession;
using namespace krav::testsupport;

// Runs body on a thread in fresh network and mount namespaces (loopback up)
// that see resolvConf as /etc/resolv.conf; what it starts inherits them.
// Gives the reason when they cannot be made.
std::string InOwnNamespaces(const std::filesystem::path& resolvConf, const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Private first: the bind mount must never reach the machine's tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("mount private: ") + std::strerror(errno);
      return;
    }
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind resolv.conf: ") + std::strerror(errno);
      return;
    }
    if (!Sh("ip link set lo up")) {
      why = "ip link set lo up failed";
      return;
    }
    body();
  });
  t.join();
  return why;
}

class EchLookupNetns : public CoreSession {
 protected:
  // The core starts inside the namespaces, in the test body.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    if (!HaveProgram(kUnbound)) GTEST_SKIP() << "needs unbound";
    if (!Sh("ip -V")) GTEST_SKIP() << "no ip command";
  }
};

TEST_F(EchLookupNetns, SystemResolverWithDnsOff) {
  TempDir dir("krav-ech-netns");
  WriteFile(dir / "resolv.conf", "nameserver 127.0.0.1\n");
  std::string why = InOwnNamespaces(dir / "resolv.conf", [&] {
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    TestTLS13Server server(ech_peers::ServerOptions());
    Unbound dns;
    dns.fixedPort = 53;
    ASSERT_TRUE(dns.Run(ech_peers::HttpsRecords(server))) << dns.Output();
    const uint16_t mixed = FreeLoopbackPort();
    ASSERT_EQ(Setup(ech_peers::TrojanConfig(mixed, server.Port(), "ech.example", "", "")), "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
    ech_peers::ExpectEchRoundTrip(mixed, server, 1, "ping");
    // The system client's servers, from the file.
    EXPECT_NE(ReadFile(out_ / "core.log").find("[DNS] system dns update to [127.0.0.1]"), std::string::npos);
    // Stopped here: the peers go with this scope.
    EXPECT_EQ(core_->Stop(std::chrono::seconds(10)), 0);
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", ReadFile(out_ / "core.log").c_str());
    core_.reset();
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace krav::bridge
