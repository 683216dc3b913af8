#include "net/socket/accept_loop.hpp"

#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/log.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace krav::net::socket {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// Counts the accept attempts of the listener it wraps.
class CountingListener final : public StreamListener {
 public:
  explicit CountingListener(StreamListenerPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<StreamConnPtr>> Accept() override {
    ++attempts;
    co_return co_await inner_->Accept();
  }
  Error Close() override { return inner_->Close(); }
  AddrPtr Addr() const override { return inner_->Addr(); }
  std::atomic<int> attempts{0};

 private:
  StreamListenerPtr inner_;
};

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

using testsupport::Eventually;

// The process runs out of descriptors while clients wait: the loop pauses
// instead of spinning, says so once, and serves every waiting client once
// descriptors are free again.
TEST(AcceptLoop, OutOfDescriptorsPausesLogsOnceAndResumes) {
  auto tcp = testsupport::ListenLoopback();
  auto listener = std::make_shared<CountingListener>(tcp);
  uint16_t port = tcp->Addr()->GetAddrPort()->port;

  std::mutex mu;
  std::vector<StreamConnPtr> served;
  std::atomic<bool> stop{false};
  LogCapture log;
  auto loop = testsupport::Start(AcceptLoop(
      listener, "test", [&stop] { return stop.load(); },
      [&](StreamConnPtr c) {
        std::lock_guard l(mu);
        served.push_back(std::move(c));
      }));
  auto servedCount = [&] {
    std::lock_guard l(mu);
    return served.size();
  };

  // The clients' sockets exist before the limit drops; connecting needs
  // no new descriptor, accepting does.
  constexpr int kClients = 12;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // Some are served, then accept fails again and again; the loop backs off.
  bool warned = Eventually([&] { return log.Count("[test] accept failed", log::LogLevel::WARNING) > 0; });
  int attemptsAtWarning = listener->attempts.load();
  // Five more attempts take at least 5+10+20+40+80 ms of pauses.
  bool retried = Eventually([&] { return listener->attempts.load() >= attemptsAtWarning + 5; });
  size_t servedWhileShort = servedCount();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(warned) << "no warning while out of descriptors";
  EXPECT_TRUE(retried);
  EXPECT_LT(servedWhileShort, static_cast<size_t>(kClients));
  EXPECT_EQ(log.Count("[test] accept failed", log::LogLevel::WARNING), 1) << "one line per episode";

  // Descriptors are back: every waiting client is served.
  EXPECT_TRUE(Eventually([&] { return servedCount() == static_cast<size_t>(kClients); })) << servedCount();
  EXPECT_EQ(log.Count("[test] accept failed", log::LogLevel::WARNING), 1);

  stop = true;
  (void)listener->Close();
  Error end = testsupport::Get(loop);
  EXPECT_TRUE(end.Is(ErrClosed())) << end.Message();
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace krav::net::socket
