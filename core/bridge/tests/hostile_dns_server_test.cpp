// The core's local DNS server under many TCP clients, through the real core:
// clients beyond the server's limit are turned away at once while the
// others are still answered, and the memory of clients that came and went
// is given back.
#include "bridge/tests/core_session.hpp"
#include "bridge/tests/process_rss.hpp"
#include "bridge/tests/descriptor_limits.hpp"
#include "dns/msg.hpp"
#include "testing/async.hpp"
#include "testing/peer.hpp"
#include "testing/raw_http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace krav::bridge {
namespace {

using namespace std::chrono_literals;
using testing_session::CoreSession;
using testsupport::ConnectLoopbackFd;
using testsupport::Eventually;
using testsupport::SendAllFd;
using testing_limits::RaiseDescriptorLimit;
using testing_limits::WithDescriptorLimit;

constexpr int kClientLimit = 1024;  // the server's limit of TCP clients at once

// The process's open descriptors, or only its sockets.
size_t OpenDescriptorsOf(pid_t pid, bool socketsOnly = true) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link;
    if (!socketsOnly || std::filesystem::read_symlink(e.path(), link).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Up to want bytes that arrive within waitMs; closed when the stream ended.
struct Received {
  std::string data;
  bool closed = false;
};
Received ReceiveFd(int fd, size_t want, int waitMs) {
  Received out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (out.data.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.data.size()), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.data.append(buf, size_t(n));
  }
  return out;
}

class HostileDnsServer : public CoreSession {
 protected:
  void SetUp() override {
    // The clients' ends here, theirs in the core.
    if (!RaiseDescriptorLimit(4 * kClientLimit)) GTEST_SKIP() << "descriptor limit too low for this many clients";
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    dnsPort_ = testsupport::FreeLoopbackPort();
    ApplyDns();
  }

  void ApplyDns() {
    ASSERT_EQ(Setup(fmt::format("mode: rule\nlog-level: warning\nhosts:\n  fixed.test: 10.1.2.3\n"
                                "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n  use-hosts: true\n"
                                "  default-nameserver: ['127.0.0.1:9']\n  nameserver: ['127.0.0.1:9']\n"
                                "rules:\n  - MATCH,DIRECT\n",
                                dnsPort_)),
              "");
    ASSERT_EQ(Call("startListener").data, boost::json::value(true));
    ASSERT_TRUE(Eventually([&] { return NewClientAnswers(); }));
  }

  // A new client is served (the server may still be busy closing others).
  bool NewClientAnswers() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(dnsPort_);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && Answers(fd, 500);
    ::close(fd);
    return up;
  }

  // Asks fixed.test over the client's stream; true when the hosts answer
  // comes back.
  bool Answers(int fd, int waitMs = 5000) {
    auto q = dns::Msg::NewQuery("fixed.test", dns::TypeA);
    if (!q) return false;
    auto wire = *q->Pack();
    std::string frame{char(wire.size() >> 8), char(wire.size())};
    frame.append(wire.begin(), wire.end());
    if (!SendAllFd(fd, frame)) return false;
    auto len = ReceiveFd(fd, 2, waitMs);
    if (len.data.size() != 2) return false;
    const size_t n = size_t(uint8_t(len.data[0])) << 8 | uint8_t(len.data[1]);
    auto body = ReceiveFd(fd, n, waitMs);
    auto reply = dns::Msg::Unpack(std::span(reinterpret_cast<const uint8_t*>(body.data.data()), body.data.size()));
    return reply && reply->Id() == q->Id() && dns::msgToIP(*reply) == std::vector<IpAddr>{IpAddr::V4(10, 1, 2, 3)};
  }

  // Open client streams, closed when it goes.
  struct Clients {
    std::vector<int> fds;
    ~Clients() { CloseAll(); }
    void CloseAll() {
      for (int fd : fds) ::close(fd);
      fds.clear();
    }
  };
  void Open(Clients& c, int n) {
    for (int i = 0; i < n; ++i) c.fds.push_back(ConnectLoopbackFd(dnsPort_));
  }

  uint16_t dnsPort_ = 0;
};

// Idle clients up to the limit are held; the next one is closed at once,
// and the first is still answered. Once they leave, a new client is served.
TEST_F(HostileDnsServer, DnsTcpClientsBeyondTheLimitAreTurnedAway) {
  const pid_t core = core_->Pid();
  const size_t baseline = OpenDescriptorsOf(core);
  Clients held;
  Open(held, kClientLimit);
  // Accepted in order: the last one answered, so all are held.
  ASSERT_TRUE(Answers(held.fds.back()));
  int extra = ConnectLoopbackFd(dnsPort_);
  auto refused = ReceiveFd(extra, 1, 3000);
  EXPECT_TRUE(refused.closed) << "a client beyond the limit was kept";
  ::close(extra);
  EXPECT_TRUE(Answers(held.fds.front()));
  held.CloseAll();
  EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(core) <= baseline; }));
  EXPECT_TRUE(Eventually([&] { return NewClientAnswers(); }));
}

// The core out of descriptors (RLIMIT_NOFILE 1024) under more clients than
// that: accepting pauses instead of ending, and once the clients left a new
// one is answered.
TEST_F(HostileDnsServer, DnsTcpServerOutOfDescriptorsServesAgain) {
  ASSERT_EQ(core_->Stop(10s), 0);
  core_.reset();
  constexpr rlim_t kLow = 1024;
  ASSERT_TRUE(WithDescriptorLimit(kLow, [this] { CoreSession::SetUp(); }));  // the core inherits the limit
  ASSERT_FALSE(HasFatalFailure());
  ApplyDns();
  {
    Clients held;
    Open(held, 1100);
    const pid_t core = core_->Pid();
    ASSERT_TRUE(Eventually([&] { return OpenDescriptorsOf(core, false) >= kLow; }))
        << "the core did not run out of descriptors";
  }
  EXPECT_TRUE(Eventually([&] { return NewClientAnswers(); })) << "the server stopped accepting";
}

// Waves of clients that hold their streams open, half of them asking once:
// while they are there each costs little, and after they left the core's
// resident memory is back near where it started.
TEST_F(HostileDnsServer, DnsTcpClientsThatLeftGiveTheirMemoryBack) {
  const pid_t core = core_->Pid();
  const size_t sockets = OpenDescriptorsOf(core);
  const long before = RssKiB(core);
  long peak = before;
  constexpr int kWave = 1000;
  for (int wave = 0; wave < 2; ++wave) {
    Clients held;
    Open(held, kWave);
    for (size_t i = 1; i < held.fds.size(); i += 2) ASSERT_TRUE(Answers(held.fds[i])) << i;
    peak = std::max(peak, RssKiB(core));
    held.CloseAll();
    ASSERT_TRUE(Eventually([&] { return OpenDescriptorsOf(core) <= sockets; }));
  }
  // 64 KiB a client before: 62 MiB for a wave.
  EXPECT_LT(peak - before, 24 * 1024) << "core RSS " << before << " KiB before, " << peak << " KiB with "
                                      << kWave << " clients";
  long after = 0;
  const bool back = Eventually([&] {
    after = RssKiB(core);
    return after - before < 8 * 1024;
  });
  EXPECT_TRUE(back) << "core RSS " << before << " KiB before, " << after << " KiB after the clients left";
}

}  // namespace
}  // namespace krav::bridge
