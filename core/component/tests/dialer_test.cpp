/*
 * Drives the dialer over loopback sockets, with fakes at its two seams: a resolver that answers
 * from a fixed list, and a raw dialer that records attempts and can hold or fail them. A test
 * dials a name, the resolver supplies the addresses, and the raw dialer shows which network and
 * address were tried, while listeners show from the server side which connection lived and which
 * was closed. Gates instead of sleeps decide the order in which racing attempts finish. IPv6,
 * concurrent dialing and the default interface are process-wide switches, so the fixture puts them
 * back after each test. Further tests cover UDP, socket options, interface binding, fast open and
 * the system look-ups.
 */
#include "component/dialer/dialer.hpp"

#include "common/async.hpp"
#include "common/log/log.hpp"
#include "component/dialer/tfo_conn.hpp"
#include "component/dialer/udp_stream.hpp"
#include "component/iface/iface.hpp"
#include "net/deadline/pipe.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include "testing/async.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_BINDTOIFINDEX
// Older system headers lack this Linux option, so its number is supplied when the name is missing.
#define SO_BINDTOIFINDEX 62
#endif
#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace krav::component::dialer {
namespace {

using testsupport::Bytes;
using testsupport::Get;
using testsupport::Start;

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

// For literals known to parse: the result is dereferenced without a check.
IpAddr Ip(std::string_view text) { return *IpAddr::Parse(text); }

// Each call starts a fresh deadline. The cancel function is dropped, so the deadline alone ends
// the context.
ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), kWait).first; }

// Does a single read of at most 64 bytes, so the expected message must be short. An error comes
// back as text, which lets a comparison show its reason.
std::string ReadSome(StreamConn& c) {
  std::string out(64, '\0');
  auto n = RunSync(c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  if (!n.ok()) return "error: " + n.error().Message();
  out.resize(*n);
  return out;
}

// A plain TCP listener served from the test thread with bounded waits.
class Listener {
 public:
  // With port 0 the kernel picks a free port, which Port() then reports. Tests hand that port to a
  // second listener on another address, so one name and port leads to both. A failed bind or
  // listen throws and thereby fails the test.
  explicit Listener(const IpAddr& ip, uint16_t port = 0, int backlog = 16) {
    const bool v6 = ip.Is6();
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Limits the socket to IPv6, so it cannot answer for IPv4 on the same port.
    if (v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = Fill(ip, port, ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, backlog) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    // getsockname reads the buffer's capacity from len and writes the address length back, so the
    // value left by Fill must be replaced.
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // Descriptors handed out by Accept belong to the listener and are closed here; tests must not
  // close them.
  ~Listener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

  // The next connection's descriptor, or -1 after kWait.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    // A bare accept would block forever if the expected connection never came. The kernel
    // completes connections in the backlog, so a client may be connected long before this is
    // called.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

  // Writes the address in the form its family needs and returns that form's size for bind. The
  // caller passes zeroed storage, because the remaining fields are not set here. The port is
  // swapped to network order; the address bytes are copied as they are.
  static socklen_t Fill(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
    if (ip.Is6()) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, ip.data(), 16);
      return sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    return sizeof *sa;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// What a read on a server-side descriptor gives within kWait: the bytes,
// "" for the end of the stream, "timeout".
std::string ServerRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return "timeout";
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A receive error reads as "" as well, so a reset counts as a closed connection here.
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A port with nothing listening on either loopback address.
uint16_t FreePort() { return testsupport::FreeLoopbackPort(); }

// Answers names with fixed addresses, counting the look-ups.
class FixedResolver final : public Resolver {
 public:
  explicit FixedResolver(IpList ips) : ips_(std::move(ips)) {}
  // A resolver that answers true here is the kind that gets asked: the tests below count its
  // look-ups with this answer in place.
  bool Invalid() const override { return true; }
  awaitable<Result<IpList>> LookupIP(ContextPtr, std::string) override {
    ++lookups;
    co_return ips_;
  }
  awaitable<Result<IpList>> LookupIPv4(ContextPtr, std::string) override {
    ++lookups;
    co_return Filter(true);
  }
  awaitable<Result<IpList>> LookupIPv6(ContextPtr, std::string) override {
    ++lookups;
    co_return Filter(false);
  }
  std::atomic<int> lookups{0};

 private:
  IpList Filter(bool v4) const {
    IpList out;
    for (auto& ip : ips_)
      if (ip.Unmap().Is4() == v4) out.push_back(ip);
    return out;
  }
  IpList ips_;
};

// A raw dialer that records every attempt, holds attempts at their gates
// until the test opens them, fails the addresses it is told to, and
// otherwise connects for real.
class GatedDialer final : public NetDialer {
 public:
  struct Attempt {
    std::string network, address;
    // Recorded so that a test can tell whether the attempt ran on its caller's executor.
    Executor executor;
  };

  // Attempts to address wait until Open(address).
  void Gate(const std::string& address) { gates_[address] = std::make_shared<AsyncSemaphore>(0); }
  // Lets one attempt through. The gate must have been set before, since at() throws for an unknown
  // address.
  void Open(const std::string& address) { gates_.at(address)->Release(); }
  // Matched against the whole "host:port" text, with brackets around an IPv6 host, and checked
  // after the gate.
  void Fail(const std::string& address) { failing_.push_back(address); }
  // Runs when an attempt to address has connected.
  void OnConnected(std::function<void(const std::string&)> fn) { onConnected_ = std::move(fn); }

  // Records the attempt first, then waits at the gate, then fails or connects. An attempt held at
  // its gate is thus already visible to WaitStarted and Attempts.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                std::string address) override {
    auto ex = co_await asio::this_coro::executor;
    {
      // The block ends the lock before the waits below. A coroutine may resume on another thread,
      // and a mutex must be unlocked by the thread that locked it.
      std::lock_guard l(mu_);
      attempts_.push_back({network, address, ex});
    }
    cv_.notify_all();
    if (auto it = gates_.find(address); it != gates_.end()) co_await it->second->Acquire();
    for (auto& f : failing_)
      if (f == address) co_return errorf("refused {}", address);
    // Connects with a default configuration, so socket settings chosen by the test do not matter
    // to attempts made through this dialer.
    net::sockopt::DialerConfig plain;
    auto r = co_await DialSocket(ctx, plain, network, address);
    // Runs before the result returns to the dialer, so a test can open another gate at the very
    // moment this address has connected.
    if (r.ok() && onConnected_) onConnected_(address);
    co_return r;
  }

  // Waits until n attempts have started.
  bool WaitStarted(size_t n) {
    std::unique_lock l(mu_);
    // Gives false if fewer than n attempts have begun within kWait. The predicate also covers
    // attempts that started before the wait.
    return cv_.wait_for(l, kWait, [&] { return attempts_.size() >= n; });
  }
  std::vector<Attempt> Attempts() {
    std::lock_guard l(mu_);
    return attempts_;
  }

 private:
  // Gates, failures and the callback are set before a dial starts and then just read, so they go
  // without the lock; mu_ guards attempts_.
  std::map<std::string, std::shared_ptr<AsyncSemaphore>> gates_;
  std::vector<std::string> failing_;
  std::function<void(const std::string&)> onConnected_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
};

// Copes with a connection that has no remote address, so a failed expectation prints text instead
// of crashing.
std::string RemoteOf(const StreamConnPtr& c) {
  auto a = c->RemoteAddr();
  return a ? a->String() : "<none>";
}

// The process-wide switches the tests change, restored after each test.
class DialerTest : public ::testing::Test {
 protected:
  // IPv6 is switched off again after each test, so tests that race both families depend on this
  // line.
  void SetUp() override { SetIPv6(true); }
  void TearDown() override {
    SetIPv6(false);
    SetTcpConcurrent(false);
    SetIP4PConvert(false);
    defaultInterfaceName.Store("");
    defaultInterfaceFinder.Store(nullptr);
  }
};

TEST(DialerOptions, LaterOptionsOverrideEarlierOnes) {
  auto o = applyOptions({WithInterface("eth0"), WithRoutingMark(7), WithPreferIPv4(), WithPreferIPv6(),
                         WithOnlySingleStack(true), WithTFO(true), WithMPTCP(true), WithFallbackBind(true),
                         WithAddrReuse(true), WithInterface("eth1")});
  EXPECT_EQ(o.interfaceName, "eth1");
  EXPECT_EQ(o.routingMark, 7);
  EXPECT_EQ(o.prefer, 6);
  // The numbers are IP versions. WithOnlySingleStack(true) sets 4, WithOnlySingleStack(false) sets
  // 6, and 0 leaves the family open.
  EXPECT_EQ(o.network, 4);
  EXPECT_TRUE(o.tfo && o.mpTcp && o.fallbackBind && o.addrReuse);

  // WithOption copies a whole set over what came before it.
  auto copied = applyOptions({WithTFO(true), WithOption(applyOptions({WithInterface("x")})),
                              WithOptions({WithOnlySingleStack(false), WithRoutingMark(3)})});
  // The copied set had fast open off, which undoes the earlier WithTFO(true). The options after it
  // still apply on top: network becomes 6 and the mark 3.
  EXPECT_FALSE(copied.tfo);
  EXPECT_EQ(copied.interfaceName, "x");
  EXPECT_EQ(copied.network, 6);
  EXPECT_EQ(copied.routingMark, 3);
  EXPECT_EQ(applyOptions({}).network, 0);
}

// Which network and address each attempt gets, and what fails before any.
TEST_F(DialerTest, NetworkRewritingAndResolution) {
  struct Case {
    std::string network;
    IpList resolved;
    Options extra;
    std::vector<std::string> attempts;  // "network address"
    std::string error;                  // a text the error must contain
  };
  // The single-stack option outranks the family in the network name, so "udp6" is tried as "udp4".
  // Unsupported networks and an empty answer must fail without reaching the raw dialer.
  const std::vector<Case> cases = {
      {"tcp", {Ip("127.0.0.1"), Ip("::1")}, {WithOnlySingleStack(true)}, {"tcp4 127.0.0.1:80"}, ""},
      {"udp6", {Ip("127.0.0.1"), Ip("::1")}, {WithOnlySingleStack(true)}, {"udp4 127.0.0.1:80"}, ""},
      {"tcp4", {Ip("::ffff:1.2.3.4")}, {}, {"tcp4 1.2.3.4:80"}, ""},
      {"ip4", {Ip("127.0.0.1")}, {}, {}, "invalided network stack"},
      {"unix", {Ip("127.0.0.1")}, {}, {}, "invalided network stack"},
      {"tcp4", {}, {}, {}, "no ip address"},
      // Only IPv6 under a preference for IPv4: no race, no wrapping.
      {"tcp", {Ip("::1")}, {WithPreferIPv4()}, {"tcp [::1]:80"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto resolver = std::make_shared<FixedResolver>(c.resolved);
    auto raw = std::make_shared<GatedDialer>();
    // Each resolved address is made to fail, so no case depends on what listens on port 80 and
    // each attempt gets recorded.
    for (auto& ip : c.resolved) raw->Fail(JoinHostPort(ip.Unmap().String(), "80"));
    Options opts = {WithResolver(resolver), WithNetDialer(raw)};
    for (auto& o : c.extra) opts.push_back(o);
    auto r = RunSync(DialContext(Ctx(), c.network, "host.test:80", opts));
    ASSERT_FALSE(r.ok());
    // One look-up per dial, even where the network is then rejected.
    EXPECT_EQ(resolver->lookups.load(), 1);
    std::vector<std::string> seen;
    for (auto& a : raw->Attempts()) seen.push_back(a.network + " " + a.address);
    // Compares the whole list, so an extra attempt or a changed order fails too.
    EXPECT_EQ(seen, c.attempts);
    if (!c.error.empty()) {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    } else {
      // The race between families puts "connect failed" before its errors. Its absence shows that
      // a single family was dialed directly.
      EXPECT_EQ(r.error().Message().find("connect failed"), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(DialerTest, ResolutionFailuresAreWrapped) {
  // Undoes the fixture's setting, so a "tcp6" dial has to fail during the look-up.
  SetIPv6(false);
  auto r = RunSync(DialContext(Ctx(), "tcp6", "localhost:80"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dns resolve failed: ipv6 disabled");
  // The prefix changes the message but not the identity: the sentinel is still found below it.
  EXPECT_TRUE(r.error().Is(ErrIPv6Disabled()));

  auto bad = RunSync(DialContext(Ctx(), "tcp", "no-port"));
  ASSERT_FALSE(bad.ok());
  // Without a port the address cannot be split, which fails before the look-up and must not be
  // reported as a resolving error.
  EXPECT_EQ(bad.error().Message().find("dns resolve failed"), std::string::npos);

  // An empty host (":123") fails with the look-up's own reason.
  auto empty = RunSync(DialContext(Ctx(), "udp", ":123"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message().find("<nil>"), std::string::npos) << empty.error().Message();
  EXPECT_NE(empty.error().Message(), "");
}

TEST_F(DialerTest, SerialTriesInOrderAndJoinsEveryError) {
  Listener second(Ip("127.0.0.2"));
  const std::string port = std::to_string(second.Port());
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("127.0.0.1"), Ip("127.0.0.2")});
  auto r = RunSync(DialContext(Ctx(), "tcp4", "two.test:" + port, {WithResolver(resolver)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(RemoteOf(*r), "127.0.0.2:" + port);
  EXPECT_NE(std::dynamic_pointer_cast<net::socket::TcpConn>(*r), nullptr);
  (*r)->Close();

  const std::string closed = std::to_string(FreePort());
  auto failed = RunSync(DialContext(Ctx(), "tcp4", "two.test:" + closed, {WithResolver(resolver)}));
  ASSERT_FALSE(failed.ok());
  // One cause for each address tried.
  ASSERT_EQ(failed.error().Causes().size(), 2u);
  const std::string text = failed.error().Message();
  auto first = text.find("127.0.0.1:" + closed);
  auto second_ = text.find("127.0.0.2:" + closed);
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second_, std::string::npos) << text;
  EXPECT_LT(first, text.find('\n'));
  EXPECT_GT(second_, text.find('\n'));
}

TEST_F(DialerTest, DualStackOverRealSockets) {
  Listener v6(Ip("::1"));
  const std::string port = std::to_string(v6.Port());
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("127.0.0.1"), Ip("::1")});
  // IPv4 is refused; without a preference the IPv6 connection wins as soon
  // as it is there.
  auto r = RunSync(DialContext(Ctx(), "tcp", "both.test:" + port, {WithResolver(resolver)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(RemoteOf(*r), "[::1]:" + port);
  (*r)->Close();

  // Both refused with a preference for IPv6: its error comes first.
  const std::string closed = std::to_string(FreePort());
  // The resolver lists IPv4 first, so an IPv6 error on the first line comes from the preference
  // and not from the order of the addresses.
  auto failed = RunSync(DialContext(Ctx(), "tcp", "both.test:" + closed, {WithResolver(resolver), WithPreferIPv6()}));
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(failed.error().Causes().size(), 2u);
  const std::string text = failed.error().Message();
  const std::string firstLine = text.substr(0, text.find('\n'));
  EXPECT_EQ(firstLine.rfind("connect failed: ", 0), 0u) << text;
  EXPECT_NE(firstLine.find("[::1]:" + closed), std::string::npos) << text;
  EXPECT_NE(text.find("\nconnect failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1:" + closed), std::string::npos) << text;
}

// A refused dial carries the refusal sentinel through every wrap, so callers
// test it by identity (the proxy groups check at once on it).
TEST_F(DialerTest, ARefusedDialIsTheRefusalSentinel) {
  const std::string closed = std::to_string(FreePort());
  auto failed = RunSync(DialContext(Ctx(), "tcp", "127.0.0.1:" + closed, {}));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrConnectionRefused())) << failed.error().Message();
  // The same words in a new error are no match; the check goes by identity, not by text.
  EXPECT_FALSE(errorf("connect: connection refused").Is(ErrConnectionRefused()));
}

// Prefer IPv4; IPv6 connects at once while IPv4 is still pending: the IPv6
// connection is taken at the tick, and the late IPv4 connection is closed by
// its own task.
TEST_F(DialerTest, DualStackTakesTheFallbackAtTheTick) {
  Listener v4(Ip("127.0.0.1"));
  // Uses the port the kernel gave the IPv4 listener, since the dialed name has one port for both
  // families.
  Listener v6(Ip("::1"), v4.Port());
  const std::string port = std::to_string(v4.Port());
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("127.0.0.1"), Ip("::1")});
  auto raw = std::make_shared<GatedDialer>();
  raw->Gate("127.0.0.1:" + port);

  auto f = Start(DialContext(Ctx(), "tcp", "both.test:" + port,
                             {WithResolver(resolver), WithNetDialer(raw), WithPreferIPv4()}));
  // The result arrives while the IPv4 gate is still shut, which shows that the dial did not wait
  // for the preferred family.
  auto r = Get(f);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(RemoteOf(*r), "[::1]:" + port);
  int served = v6.Accept();
  ASSERT_GE(served, 0);

  // The dial has already returned, yet its IPv4 attempt goes on, connects and finds itself too
  // late.
  raw->Open("127.0.0.1:" + port);
  int late = v4.Accept();
  ASSERT_GE(late, 0);
  EXPECT_EQ(ServerRead(late), "");  // closed by the attempt that made it

  // Closing the late connection must not touch the winner, so data still has to pass through it.
  ASSERT_TRUE(RunSync((*r)->Write(Bytes("still here"))).ok());
  EXPECT_EQ(ServerRead(served), "still here");
  (*r)->Close();
}

// Prefer IPv4; IPv4 connects right after IPv6, before the tick: IPv4 wins
// and the held IPv6 connection is closed.
TEST_F(DialerTest, DualStackPreferredFamilyBeatsTheHeldFallback) {
  Listener v4(Ip("127.0.0.1"));
  Listener v6(Ip("::1"), v4.Port());
  const std::string port = std::to_string(v4.Port());
  // IPv6 is listed first, so an IPv4 win can be put down to the preference.
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("::1"), Ip("127.0.0.1")});
  auto raw = std::make_shared<GatedDialer>();
  const std::string v4addr = "127.0.0.1:" + port;
  raw->Gate(v4addr);
  // The callback is stored inside the dialer itself. A shared pointer in it would form a cycle and
  // keep the dialer alive forever.
  std::weak_ptr<GatedDialer> weak = raw;
  raw->OnConnected([weak, v4addr](const std::string& address) {
    // A leading bracket marks the IPv6 address. IPv4 is let through once IPv6 has connected, which
    // fixes the order without a sleep.
    if (address.front() == '[') weak.lock()->Open(v4addr);
  });

  auto r = RunSync(DialContext(Ctx(), "tcp", "both.test:" + port,
                               {WithResolver(resolver), WithNetDialer(raw), WithPreferIPv4()}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(RemoteOf(*r), v4addr);
  // The held connection was real, so the listener can accept it and then see it close.
  int dropped = v6.Accept();
  ASSERT_GE(dropped, 0);
  EXPECT_EQ(ServerRead(dropped), "");
  (*r)->Close();
}

// tcp-concurrent, no preference, two IPv4 and one IPv6 address: the three
// attempts run at once, the first to connect wins, the others close theirs.
TEST_F(DialerTest, ParallelRacesEveryAddress) {
  Listener a(Ip("127.0.0.1"));
  Listener b(Ip("127.0.0.2"), a.Port());
  Listener c(Ip("::1"), a.Port());
  const std::string port = std::to_string(a.Port());
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("127.0.0.1"), Ip("127.0.0.2"), Ip("::1")});
  auto raw = std::make_shared<GatedDialer>();
  const std::vector<std::string> addrs = {"127.0.0.1:" + port, "127.0.0.2:" + port, "[::1]:" + port};
  for (auto& addr : addrs) raw->Gate(addr);
  SetTcpConcurrent(true);

  auto f = Start(DialContext(Ctx(), "tcp", "three.test:" + port, {WithResolver(resolver), WithNetDialer(raw)}));
  ASSERT_TRUE(raw->WaitStarted(3));  // all three before any has finished
  raw->Open(addrs[1]);
  auto r = Get(f);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(RemoteOf(*r), addrs[1]);
  int winner = b.Accept();
  ASSERT_GE(winner, 0);

  // The losers are let through after the winner was returned. Each still connects, and its
  // listener must see the connection close again.
  raw->Open(addrs[0]);
  raw->Open(addrs[2]);
  for (Listener* l : {&a, &c}) {
    int late = l->Accept();
    ASSERT_GE(late, 0);
    EXPECT_EQ(ServerRead(late), "");
  }
  (*r)->Close();
}

// Whether a parallel dial of one address ran its attempt on the caller's
// own executor.
awaitable<bool> AttemptOnCallersExecutor(std::shared_ptr<GatedDialer> d) {
  // Kept for comparison with the executor that the attempt recorded. The caller makes the address
  // fail, so no connection is left to close.
  auto ex = co_await asio::this_coro::executor;
  // Named locals live in the coroutine frame until the awaited dial has finished, so they remain
  // valid even if it holds references to them.
  std::string network = "tcp4", port = "80";
  IpList one = {Ip("127.0.0.1")};
  option opt = applyOptions({WithNetDialer(d)});
  auto r = co_await parallelDialContext(Ctx(), network, one, port, opt);
  co_return !r.ok() && d->Attempts().size() == 1 && d->Attempts()[0].executor == ex;
}

// One address needs no task: the attempt runs on the caller's own executor.
TEST_F(DialerTest, ParallelWithOneAddressStartsNoTask) {
  auto raw = std::make_shared<GatedDialer>();
  raw->Fail("127.0.0.1:80");
  EXPECT_TRUE(RunSync(AttemptOnCallersExecutor(raw)));
  // With no addresses the dial must end at once with an error, since no attempt would ever deliver
  // a result to wait for.
  auto empty = RunSync(parallelDialContext(Ctx(), "tcp4", {}, "80", option{}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "no ip address");
}

TEST_F(DialerTest, UdpDialGivesAConnectedSocket) {
  auto server = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
  ASSERT_TRUE(server.ok());
  const auto port = (*server)->LocalAddr()->GetAddrPort()->port;
  auto r = RunSync(DialContext(Ctx(), "udp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // UDP comes back behind the stream interface; the wrapper still gives access to its datagram
  // socket.
  auto udp = std::dynamic_pointer_cast<UDPStreamConn>(*r);
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(udp->UDPConn(), nullptr);
  ASSERT_TRUE(RunSync((*r)->Write(Bytes("ping"))).ok());
  uint8_t buf[16];
  auto got = RunSync((*server)->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->first), "ping");
  // The server learns the client's address from the datagram it received and answers there, which
  // is the address the client's connected socket reads on.
  ASSERT_TRUE(RunSync((*server)->WriteTo(Bytes("pong"), got->second)).ok());
  EXPECT_EQ(ReadSome(**r), "pong");
  (*r)->Close();
  (*server)->Close();
}

int IntOption(int fd, int level, int name) {
  // A failed query returns -1, a value none of the expectations below ask for, so it cannot pass
  // as a real setting.
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// What each attempt's socket is made with: keep-alive, routing mark,
// multipath TCP.
TEST_F(DialerTest, SocketSettings) {
  Listener l(Ip("127.0.0.1"));
  const std::string addr = "127.0.0.1:" + std::to_string(l.Port());

  auto plain = RunSync(DialContext(Ctx(), "tcp4", addr));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // The descriptor still belongs to the connection, so it is queried before Close.
  int fd = std::dynamic_pointer_cast<net::socket::TcpConn>(*plain)->NativeHandle();
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_MARK), 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  (*plain)->Close();

  // Setting a mark needs the network administration capability, so it is tried just when running
  // as root.
  if (::geteuid() == 0) {
    auto marked = RunSync(DialContext(Ctx(), "tcp4", addr, {WithRoutingMark(42)}));
    ASSERT_TRUE(marked.ok()) << marked.error().Message();
    EXPECT_EQ(IntOption(std::dynamic_pointer_cast<net::socket::TcpConn>(*marked)->NativeHandle(), SOL_SOCKET,
                        SO_MARK),
              42);
    (*marked)->Close();
  }

  auto mp = RunSync(DialContext(Ctx(), "tcp4", addr, {WithMPTCP(true)}));
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  int proto = IntOption(std::dynamic_pointer_cast<net::socket::TcpConn>(*mp)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL);
  // A kernel without multipath TCP leaves an ordinary TCP socket, and that counts as success as
  // well.
  EXPECT_TRUE(proto == IPPROTO_MPTCP || proto == IPPROTO_TCP) << proto;
  (*mp)->Close();
}

class FixedFinder final : public InterfaceFinder {
 public:
  explicit FixedFinder(std::string name) : name_(std::move(name)) {}
  std::string FindInterfaceName(const IpAddr& destination) override {
    // The lock covers the list because the dial appends to it while the test thread may read it.
    std::lock_guard l(mu_);
    asked.push_back(destination.String());
    return name_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu_);
    return asked;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> asked;
};

TEST_F(DialerTest, InterfaceChoiceOfDials) {
  Listener l(Ip("127.0.0.1"));
  const std::string addr = "127.0.0.1:" + std::to_string(l.Port());
  // A name no interface has ends the attempt with the cache's error.
  auto unknown = RunSync(DialContext(Ctx(), "tcp4", addr, {WithInterface("nosuch0")}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(iface::ErrIfaceNotFound())) << unknown.error().Message();

  defaultInterfaceName.Store("nosuch1");
  auto byDefault = RunSync(DialContext(Ctx(), "tcp4", addr));
  ASSERT_FALSE(byDefault.ok());
  EXPECT_TRUE(byDefault.error().Is(iface::ErrIfaceNotFound()));
  // The default name would be used before the finder, so it is cleared for the next part.
  defaultInterfaceName.Store("");

  // The finder is asked for the destination when nothing else names one.
  auto finder = std::make_shared<FixedFinder>("lo");
  defaultInterfaceFinder.Store(finder);
  auto found = RunSync(DialContext(Ctx(), "tcp4", addr));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The finder gets the bare destination address, without the port.
  EXPECT_EQ(finder->Asked(), std::vector<std::string>{"127.0.0.1"});
  (*found)->Close();
  auto named = RunSync(DialContext(Ctx(), "tcp4", addr, {WithInterface("lo")}));
  ASSERT_TRUE(named.ok());
  // Still one question: an interface named in the options is used without asking the finder.
  EXPECT_EQ(finder->Asked().size(), 1u);
  (*named)->Close();
}

// -2 means that this is no UDP socket, which keeps it apart from -1 for a failed query and 0 for a
// socket bound to no interface.
int BoundIndex(const DatagramConnPtr& c) {
  auto udp = std::dynamic_pointer_cast<net::socket::UdpConn>(c);
  return udp ? IntOption(udp->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX) : -2;
}

TEST_F(DialerTest, ListenPacketInterfaceRules) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  const AddrPort global{Ip("192.0.2.1"), 53};
  const AddrPort loopback{Ip("127.0.0.1"), 53};

  // Towards loopback nothing is bound, whatever is named.
  auto local = RunSync(ListenPacket(Ctx(), "udp", "", loopback, {WithInterface("nosuch0")}));
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(BoundIndex(*local), 0);
  (*local)->Close();
  // Loopback in its mapped spelling has to be recognised too, otherwise the unknown interface
  // would make this fail.
  auto mapped = RunSync(ListenPacket(Ctx(), "udp", "", AddrPort{Ip("::ffff:127.0.0.1"), 53}, {WithInterface("nosuch0")}));
  ASSERT_TRUE(mapped.ok()) << mapped.error().Message();
  (*mapped)->Close();

  auto unknown = RunSync(ListenPacket(Ctx(), "udp", "", global, {WithInterface("nosuch0")}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(iface::ErrIfaceNotFound()));

  auto bound = RunSync(ListenPacket(Ctx(), "udp", "", global, {WithInterface("lo"), WithAddrReuse(true)}));
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  EXPECT_EQ(BoundIndex(*bound), lo);
  EXPECT_EQ(IntOption(std::dynamic_pointer_cast<net::socket::UdpConn>(*bound)->NativeHandle(), SOL_SOCKET,
                      SO_REUSEADDR),
            1);
  (*bound)->Close();

  auto finder = std::make_shared<FixedFinder>("lo");
  defaultInterfaceFinder.Store(finder);
  auto found = RunSync(ListenPacket(Ctx(), "udp4", "0.0.0.0:0", AddrPort{Ip("::ffff:192.0.2.7"), 53}));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The mapped destination reaches the finder in its plain IPv4 spelling.
  EXPECT_EQ(finder->Asked(), std::vector<std::string>{"192.0.2.7"});
  (*found)->Close();
  defaultInterfaceFinder.Store(nullptr);

  // The fallback way listens on the interface's own address.
  auto fallback = RunSync(ListenPacket(Ctx(), "udp4", ":0", global, {WithInterface("lo"), WithFallbackBind(true)}));
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message();
  EXPECT_EQ((*fallback)->LocalAddr()->GetAddrPort()->addr, Ip("127.0.0.1"));
  (*fallback)->Close();
}

TEST_F(DialerTest, ListenPacketCarriesDatagrams) {
  auto server = net::socket::UdpConn::Listen(AddrPort{Ip("127.0.0.1"), 0});
  ASSERT_TRUE(server.ok());
  auto to = std::make_shared<const UdpAddr>(*(*server)->LocalAddr()->GetAddrPort());
  // Goes through the dialer object, not the free function used above, with an empty local address.
  auto pc = RunSync(NewDialer()->ListenPacket(Ctx(), "udp", "", to->Value()));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  ASSERT_TRUE(RunSync((*pc)->WriteTo(Bytes("hello"), to)).ok());
  uint8_t buf[16];
  auto got = RunSync((*server)->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->first), "hello");
  (*pc)->Close();
  (*server)->Close();
}

// A server that speaks first: the read dials at once instead of waiting for
// a write that never comes.
TEST_F(DialerTest, FastOpenReadBeforeWriteDials) {
  Listener l(Ip("127.0.0.1"));
  const std::string addr = "127.0.0.1:" + std::to_string(l.Port());
  auto r = RunSync(DialContext(Ctx(), "tcp4", addr, {WithTFO(true)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Where fast open is disabled the dial gives an ordinary connection. The exchange below has to
  // work either way.
  if (!disableTFO.Load()) {
    ASSERT_NE(std::dynamic_pointer_cast<tfoConn>(*r), nullptr);
  }

  // The read blocks until the server speaks, and the server's part is played by this thread, so
  // the read needs another one. The lambda copies the shared pointer, which keeps the connection
  // alive for it.
  auto reading = std::async(std::launch::async, [c = *r] { return ReadSome(*c); });
  int served = l.Accept();
  ASSERT_GE(served, 0);
  // MSG_NOSIGNAL turns a write to a closed peer into an error; the default signal would end the
  // whole test program.
  ASSERT_EQ(::send(served, "220 ready", 9, MSG_NOSIGNAL), 9);
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(reading.get(), "220 ready");

  ASSERT_TRUE(RunSync((*r)->Write(Bytes("QUIT"))).ok());
  EXPECT_EQ(ServerRead(served), "QUIT");
  // Once the read has dialed, the real TCP connection is reachable through the wrapper.
  EXPECT_NE(std::dynamic_pointer_cast<net::socket::TcpConn>((*r)->Upstream()), nullptr);
  EXPECT_TRUE((*r)->ReaderReplaceable());
  (*r)->Close();
}

TEST_F(DialerTest, FastOpenFirstWriteCarriesTheData) {
  Listener l(Ip("127.0.0.1"));
  const std::string addr = "127.0.0.1:" + std::to_string(l.Port());
  auto r = RunSync(DialContext(Ctx(), "tcp4", addr, {WithTFO(true)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Nothing is dialed before the first read or write, so there is no upstream yet and the local
  // address is the placeholder ":0".
  if (auto tfo = std::dynamic_pointer_cast<tfoConn>(*r)) {
    EXPECT_EQ(tfo->NeedHandshake(), std::optional<bool>(true));
    EXPECT_EQ(tfo->Upstream(), nullptr);
    EXPECT_EQ(tfo->LocalAddr()->String(), ":0");
  }
  auto w = RunSync((*r)->Write(Bytes("GET / HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // 14 characters of request line plus two line ends of 2 bytes each. The count must cover the
  // data sent while the connection is being opened.
  EXPECT_EQ(*w, 18u);
  int served = l.Accept();
  ASSERT_GE(served, 0);
  EXPECT_EQ(ServerRead(served), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(::send(served, "HTTP/1.0 200", 12, MSG_NOSIGNAL), 12);
  EXPECT_EQ(ReadSome(**r), "HTTP/1.0 200");
  (*r)->Close();
}

TEST_F(DialerTest, FastOpenClosedBeforeDialing) {
  Listener l(Ip("127.0.0.1"));
  // Calls the fast-open dial directly, so the test has the lazy connection even where the setting
  // would give a plain one.
  auto conn = dialTFO({}, "tcp4", "127.0.0.1:" + std::to_string(l.Port()));
  EXPECT_FALSE(conn->Close());
  // After Close neither a write nor a read may start the dial that was put off; both must report
  // the closed pipe.
  auto w = RunSync(conn->Write(Bytes("late")));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error() == net::deadline::ErrClosedPipe());
  uint8_t b[4];
  auto rd = RunSync(conn->Read(b));
  ASSERT_FALSE(rd.ok());
  EXPECT_TRUE(rd.error() == net::deadline::ErrClosedPipe());
}

// Answers just the IPv4 look-up with an address. The other two give empty lists, so a "tcp4" dial
// that took the wrong path would never reach the raw dialer.
class CountingLookup final : public HostLookup {
 public:
  awaitable<Result<IpList>> LookupIPv4WithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{Ip("127.0.0.9")};
  }
  awaitable<Result<IpList>> LookupIPv6WithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{};
  }
  awaitable<Result<IpList>> LookupIPWithResolver(ContextPtr, std::string, ResolverPtr) override {
    co_return IpList{};
  }
  std::pair<IpAddr, std::string> LookupIP4P(IpAddr ip, std::string port) override {
    // Hands the pair back unchanged, so the address seen by the raw dialer is the one looked up,
    // and the counter shows that the conversion step ran.
    ++converted;
    return {ip, port};
  }
  std::atomic<int> converted{0};
};

TEST_F(DialerTest, InstalledLookupServesTheDialer) {
  auto lookup = std::make_shared<CountingLookup>();
  SetHostLookup(lookup);
  auto raw = std::make_shared<GatedDialer>();
  raw->Fail("127.0.0.9:1");
  auto r = RunSync(DialContext(Ctx(), "tcp4", "anything.test:1", {WithNetDialer(raw)}));
  // The look-up is process-wide and the fixture does not reset it. It is removed before the
  // assertions, which may leave the test early.
  SetHostLookup(nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(raw->Attempts().size(), 1u);
  EXPECT_EQ(raw->Attempts()[0].address, "127.0.0.9:1");
  EXPECT_EQ(lookup->converted.load(), 1);
}

TEST_F(DialerTest, SystemLookups) {
  struct Case {
    std::string family;  // "4", "6", "ip"
    std::string host;
    bool ipv6;
    std::string want;  // first address, or the error text
  };
  // A mapped address counts as IPv4. With IPv6 off, an IPv6 literal gives "ipv6 disabled" when
  // asked for as IPv6, but "ip version error" from the look-up of either family.
  const std::vector<Case> cases = {
      {"4", "1.2.3.4", false, "1.2.3.4"},
      {"4", "::ffff:1.2.3.4", false, "1.2.3.4"},
      {"4", "::1", true, "ip version error"},
      {"6", "::1", false, "ipv6 disabled"},
      {"6", "::1", true, "::1"},
      {"6", "1.2.3.4", true, "ip version error"},
      {"ip", "::1", false, "ip version error"},
      {"ip", "::1", true, "::1"},
      {"ip", "::ffff:1.2.3.4", true, "1.2.3.4"},
      {"4", "localhost", false, "127.0.0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.family + " " + c.host);
    SetIPv6(c.ipv6);
    // A starting value, replaced by whichever of the three look-ups the case names.
    Result<IpList> r = IpList{};
    if (c.family == "4") r = RunSync(LookupIPv4WithResolver(Ctx(), c.host, nullptr));
    if (c.family == "6") r = RunSync(LookupIPv6WithResolver(Ctx(), c.host, nullptr));
    if (c.family == "ip") r = RunSync(LookupIPWithResolver(Ctx(), c.host, nullptr));
    // One comparison serves both outcomes: the first address on success, the error text otherwise.
    ASSERT_EQ(r.ok() ? r->front().String() : r.error().Message(), c.want);
  }

  // A usable resolver answers names; while IPv6 is off, for IPv4 only.
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("10.0.0.1"), Ip("fd00::1")});
  SetIPv6(false);
  auto v4only = RunSync(LookupIPWithResolver(Ctx(), "name.test", resolver));
  ASSERT_TRUE(v4only.ok());
  EXPECT_EQ(*v4only, IpList{Ip("10.0.0.1")});
  SetIPv6(true);
  auto both = RunSync(LookupIPWithResolver(Ctx(), "name.test", resolver));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->size(), 2u);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the look-up starts, so even a name that resolves locally must end with the
  // cancellation error.
  cancel(Error());
  auto ended = RunSync(SystemLookup(ctx, "localhost", AF_INET));
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error() == ErrCanceled());
}

TEST_F(DialerTest, IP4PConversion) {
  // The last three groups carry the target: 0x1f90 is port 8080, and 0102:0304 is 1.2.3.4.
  const IpAddr encoded = Ip("2001::1f90:102:304");
  // While the switch is off, address and port pass through unchanged.
  EXPECT_EQ(LookupIP4P(encoded, "443"), std::make_pair(encoded, std::string("443")));
  SetIP4PConvert(true);
  EXPECT_EQ(LookupIP4P(encoded, "443"), std::make_pair(Ip("1.2.3.4"), std::string("8080")));
  // This address does not have the leading groups of the encoded form, so it stays as it is, and
  // so does an IPv4 address.
  EXPECT_EQ(LookupIP4P(Ip("2001:db8::1"), "443"), std::make_pair(Ip("2001:db8::1"), std::string("443")));
  EXPECT_EQ(LookupIP4P(Ip("1.2.3.4"), "443"), std::make_pair(Ip("1.2.3.4"), std::string("443")));
}

TEST_F(DialerTest, PlainSocketDialerStartsTheConfiguration) {
  Listener l(Ip("127.0.0.1"));
  net::sockopt::DialerConfig config;
  config.LocalAddr = AddrPort{Ip("127.0.0.3"), 0};
  auto r = RunSync(DialContext(Ctx(), "tcp4", "127.0.0.1:" + std::to_string(l.Port()),
                               {WithNetDialer(std::make_shared<SocketDialer>(config))}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->LocalAddr()->GetAddrPort()->addr, Ip("127.0.0.3"));
  (*r)->Close();
}

TEST_F(DialerTest, ICMPControlBindsToTheProcessChoice) {
  // Runs the control step on a fresh socket and returns the interface index it got bound to: 0 for
  // none, -3 when the step itself failed.
  auto step = [](const IpAddr& to) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Error e = ICMPControl(to)("udp4", to.String() + ":0", fd);
    int idx = e ? -3 : IntOption(fd, SOL_SOCKET, SO_BINDTOIFINDEX);
    ::close(fd);
    return idx;
  };
  EXPECT_EQ(step(Ip("192.0.2.1")), 0);  // nothing chosen: nothing done
  defaultInterfaceFinder.Store(std::make_shared<FixedFinder>("lo"));
  EXPECT_EQ(step(Ip("192.0.2.1")), static_cast<int>(::if_nametoindex("lo")));
  // The finder is still installed, so the error shows that the default name is preferred to it.
  defaultInterfaceName.Store("nosuch0");
  EXPECT_EQ(step(Ip("192.0.2.1")), -3);
}

// The same fixture under a suite name of its own, so that a test filter can pick or skip the
// stress run.
class DialerStress : public DialerTest {};

// Many racing dials at once, over both strategies; every loser is closed by
// its own task.
TEST_F(DialerStress, ConcurrentRaces) {
  // This test never accepts, so finished connections stay in the kernel's queue. A backlog of 512
  // leaves room for all 48 dials, where the default of 16 could fill up.
  Listener a(Ip("127.0.0.1"), 0, 512);
  Listener b(Ip("127.0.0.2"), a.Port(), 512);
  Listener c(Ip("::1"), a.Port(), 512);
  const std::string address = "race.test:" + std::to_string(a.Port());
  auto resolver = std::make_shared<FixedResolver>(IpList{Ip("127.0.0.1"), Ip("127.0.0.2"), Ip("::1")});
  constexpr int kDials = 48;
  std::vector<std::future<Result<StreamConnPtr>>> dials;
  for (int i = 0; i < kDials; ++i) {
    // Dials 0 to 23 start with concurrent dialing off and 24 to 47 with it on; earlier ones may
    // still be running when it changes.
    if (i == kDials / 2) SetTcpConcurrent(true);
    Options opts = {WithResolver(resolver)};
    // The remainder rotates between no preference, IPv4 and IPv6, which gives each half of the run
    // eight dials of each kind.
    if (i % 3 == 1) opts.push_back(WithPreferIPv4());
    if (i % 3 == 2) opts.push_back(WithPreferIPv6());
    dials.push_back(Start(DialContext(Ctx(), "tcp", address, opts)));
  }
  for (auto& f : dials) {
    auto r = Get(f);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    (*r)->Close();
  }
}

TEST(DialerMark, WarningOnce) {
  // Subscribes before the calls, so the first warning cannot be missed.
  auto sub = log::Subscribe();
  for (int i = 0; i < 3; ++i) printMarkWarn();
  int seen = 0;
  // The events are queued by now: the logger publishes before it returns.
  while (auto ev = sub->TryPop()) {
    // Counts by text, since other log events may arrive on the same subscription.
    if (ev->Payload == "Routing mark on socket is not supported on current platform") ++seen;
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace krav::component::dialer
