/*
 * Runs the whole service on a thread of the test process and talks to it over real loopback
 * connections, covering routing, body limits, timeouts, stopping and the retries when the port is
 * taken. A test waits for the Running state before its first request, because the port may not be
 * bound earlier. Timeouts and pauses are shortened through ServerOptions to keep the runs quick.
 * What happened is read from the replies, the states the host recorded and helper.log.
 */
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace krav::helper {
namespace {

namespace ts = krav::testsupport;
using platform::ServiceState;
using testing::InProcessHelper;
using testing::Request;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A listener on 127.0.0.1:port held by the test.
struct HeldPort {
  // The outcome goes into ok because a constructor cannot use ASSERT; a test must check it before
  // relying on the port being taken.
  explicit HeldPort(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~HeldPort() { Release(); }
  void Release() {
    // Setting fd to -1 keeps the destructor from closing the same number again, which by then
    // could belong to another socket.
    if (fd >= 0) ::close(fd), fd = -1;
  }
  int fd = -1;
  bool ok = false;
};

TEST(ServiceShellTest, ControlHandlerAcceptsOnlyStopAndInterrogate) {
  struct Case {
    uint32_t control;
    uint32_t result;
    bool stops;
  };
  // Control 1 returns 0 and sets the flag, 4 returns 0 and leaves it alone, and the remaining rows
  // return 120 with the flag untouched.
  std::vector<Case> cases = {{1, 0, true},     {4, 0, false},   {5, 120, false}, {15, 120, false}, {2, 120, false},
                             {3, 120, false},  {6, 120, false}, {128, 120, false}, {255, 120, false},
                             {9999, 120, false}};
  for (auto c : cases) {
    platform::ShutdownFlag flag;
    EXPECT_EQ(platform::control_handler(c.control, flag), c.result) << c.control;
    EXPECT_EQ(flag.is_set(), c.stops) << c.control;
    // In the first row the flag is already set, and a repeated Stop must still be answered with 0.
    EXPECT_EQ(platform::control_handler(platform::SERVICE_CONTROL_STOP, flag), 0u);  // a second Stop
  }
  auto running = platform::status_report(ServiceState::Running);
  EXPECT_EQ(running.controls_accepted, platform::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(platform::status_report(ServiceState::StartPending).wait_hint, std::chrono::milliseconds(10000));
  EXPECT_EQ(platform::status_report(ServiceState::StopPending).wait_hint, std::chrono::milliseconds(11500));
  EXPECT_EQ(platform::status_report(ServiceState::Stopped, 1).exit_code, 1u);
}

TEST(HelperServerTest, ServesTheRoutesOverHttp) {
  InProcessHelper h;
  ASSERT_TRUE(h.WaitRunning());
  const std::string digest(64, 'a');
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::string content_type, reply;
  };
  // The rows run in order against one helper. The mixed methods show that the method does not
  // matter: DELETE stops and GET starts. The /logs row comes last and expects the bare state line,
  // so the refused starts before it must have left nothing in the in-memory log.
  std::vector<Case> cases = {
      {"GET", "/ping", "", "", 200, "text/plain; charset=utf-8", digest},
      {"POST", "/ping/extra?q=1", "", "", 200, "text/plain; charset=utf-8", digest},
      {"GET", "/PING", "", "", 404, "", ""},
      {"GET", "/", "", "", 404, "", ""},
      {"GET", "/start", R"({"arg":"8080"})", "Content-Type: application/json\r\n", 200, "text/plain; charset=utf-8",
       "core executable not found next to helper"},
      {"POST", "/start", R"({"arg":"8080"})", "Content-Type: text/plain\r\n", 415, "text/plain; charset=utf-8",
       "The request's content-type is not supported"},
      {"POST", "/start", R"({"arg":8080})", "", 400, "text/plain; charset=utf-8",
       "Request body deserialize error: invalid type: integer `8080`, expected a string"},
      {"DELETE", "/stop", "", "", 200, "text/plain; charset=utf-8", ""},
      {"GET", "/logs", "", "", 200, "text/plain", "# core: not running\n"},
  };
  for (const auto& c : cases) {
    auto r = Request(h.port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.content_type, c.content_type) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }
  // A client that waits for 100 Continue before its body gets it.
  {
    ts::RawClient c(h.port);
    std::string body = R"({"arg":"x"})";
    c.Send("POST /start HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    // The first Head() reads the interim reply and the second one the final reply, so the body may
    // only be sent between the two.
    EXPECT_TRUE(c.Head().starts_with("HTTP/1.1 100 Continue"));
    c.Send(body);
    std::string head = c.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(c.Body(head), "invalid core argument: x");
  }
  // Keep-alive: two requests on one connection.
  ts::RawClient c(h.port);
  // Without "Connection: close" the server must keep the connection open. The first body is read
  // in full before the next request, or its bytes would be taken for the second head.
  for (int i = 0; i < 2; ++i) {
    c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c.Head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(c.Body(head), digest);
  }
}

TEST(HelperServerTest, BodiesAbove64KiBAreRefused) {
  InProcessHelper h;
  ASSERT_TRUE(h.WaitRunning());
  std::string json = R"({"arg":"x"})";
  // JSON allows blanks after the value, so 11 bytes of object and 65525 blanks make a valid body
  // of exactly 65536 bytes. One blank more gives 413.
  std::string at_limit = json + std::string(64 * 1024 - json.size(), ' ');
  auto ok = Request(h.port, "POST", "/start", at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "invalid core argument: x");
  EXPECT_EQ(Request(h.port, "POST", "/start", at_limit + " ").status, 413);
  // A chunked body is held to the same limit.
  ts::RawClient c(h.port);
  // Hex 10001 is 65537, one byte over the limit. There is no Content-Length here, so the server
  // cannot refuse on that header alone.
  c.Send("POST /start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(0x10001, ' ') +
         "\r\n0\r\n\r\n");
  EXPECT_TRUE(c.Head().starts_with("HTTP/1.1 413"));
}

TEST(HelperServerTest, SlowClientsAreDroppedWhileOthersAreServed) {
  ServerOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  InProcessHelper h(options);
  ASSERT_TRUE(h.WaitRunning());
  ts::RawClient slow(h.port);
  ts::RawClient idle(h.port);
  // The blank line that ends the head is missing, so this request never becomes complete; the idle
  // client sends nothing at all. Both must be dropped by the request timeout.
  slow.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");  // and never the rest
  EXPECT_EQ(Request(h.port, "GET", "/ping").status, 200);
  EXPECT_TRUE(slow.Closed());
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(Request(h.port, "GET", "/ping").status, 200);
}

TEST(HelperServerTest, StopClosesIdleConnectionsAndKillsTheCore) {
  // With exec the shell becomes the sleep itself, so the logged pid is the process to kill and no
  // child is left behind.
  InProcessHelper h({}, "exec sleep 1000\n");
  ASSERT_TRUE(h.WaitRunning());
  ASSERT_EQ(testing::Start(h.port, "8080").body, "");
  pid_t pid = testing::StartedPid(*h.log);
  ASSERT_TRUE(testing::Alive(pid));
  ts::RawClient idle(h.port);
  idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = idle.Head();
  // Reading the reply to its end leaves the connection kept alive with no request in progress when
  // the stop comes.
  idle.Body(head);
  EXPECT_EQ(h.Stop(), 0);
  EXPECT_TRUE(idle.Closed());
  EXPECT_FALSE(testing::Alive(pid));
  // An idle connection is closed directly and must not use up the grace period.
  EXPECT_EQ(h.FileLog().find("grace period"), std::string::npos);
  EXPECT_EQ(h.host.States(), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                                         ServiceState::StopPending, ServiceState::Stopped}));
}

TEST(HelperServerTest, RequestOpenPastTheGracePeriodIsCut) {
  ServerOptions options;
  options.grace_period = std::chrono::milliseconds(200);
  InProcessHelper h(options);
  ASSERT_TRUE(h.WaitRunning());
  ts::RawClient open(h.port);
  // 100 bytes are announced and one is sent, so the request can't finish by itself and outlasts
  // the 200 ms grace period.
  open.Send("POST /start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  // The request is in progress once a ping behind it was answered.
  EXPECT_EQ(Request(h.port, "GET", "/ping").status, 200);
  EXPECT_EQ(h.Stop(), 0);
  EXPECT_TRUE(open.Closed());
  EXPECT_EQ(Count(h.FileLog(), "[helper] connections still open after the grace period, closing them\n"), 1u);
}

TEST(HelperServerTest, PortHeldThroughoutEndsTheServiceAfterFiveAttempts) {
  ServerOptions options;
  options.port = ts::FreeLoopbackPort();
  options.bind_pause = std::chrono::milliseconds(20);
  // The port must be taken before the helper is built, since its constructor already starts the
  // service thread.
  HeldPort held(options.port);
  ASSERT_TRUE(held.ok);
  InProcessHelper h(options);
  // Join, not Stop: the service has to give up by itself, and a Stop would set the flag and hide a
  // failure to do so.
  EXPECT_EQ(h.Join(), 1);
  std::string log = h.FileLog();
  std::string cause = "error creating server listener: Address already in use (os error 98)";
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(log.find(fmt::format("[helper] bind 127.0.0.1:{} failed (attempt {}/5): {}\n", options.port, i, cause)),
              std::string::npos)
        << log;
  EXPECT_NE(log.find(fmt::format("[helper] service stopped with error: run helper service: bind helper server "
                                 "127.0.0.1:{}: {}\n",
                                 options.port, cause)),
            std::string::npos)
      << log;
  // Running must never be reported when no attempt could bind the port.
  EXPECT_EQ(h.host.States(), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Stopped}));
}

TEST(HelperServerTest, PortFreedBetweenAttemptsIsBound) {
  ServerOptions options;
  options.port = ts::FreeLoopbackPort();
  options.bind_pause = std::chrono::milliseconds(200);
  HeldPort held(options.port);
  ASSERT_TRUE(held.ok);
  InProcessHelper h(options);
  // Once the second failure is logged, at least one retry has been refused and up to three
  // attempts remain. The 200 ms pause leaves time to free the port before the next one.
  ASSERT_TRUE(testing::Eventually([&] { return h.FileLog().find("(attempt 2/5)") != std::string::npos; }));
  held.Release();
  ASSERT_TRUE(h.WaitRunning());
  EXPECT_EQ(Request(h.port, "GET", "/ping").status, 200);
  EXPECT_EQ(h.Stop(), 0);
  EXPECT_EQ(h.FileLog().find("attempt 5/5"), std::string::npos);
  EXPECT_EQ(h.FileLog().find("service stopped with error"), std::string::npos);
}

TEST(HelperServerTest, ListensOnLoopbackOnly) {
  InProcessHelper h;
  ASSERT_TRUE(h.WaitRunning());
  std::optional<in_addr> other;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // An interface entry may have no address, so the pointer is tested before its family is read.
    for (auto* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        auto a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) != 127) other = a;
      }
    ::freeifaddrs(list);
  }
  if (!other) GTEST_SKIP() << "no IPv4 address besides loopback";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = *other;
  a.sin_port = htons(h.port);
  // A listener bound to all interfaces would accept this connection.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

}  // namespace
}  // namespace krav::helper
