// The channel's own rules, with local programs on the loopback port in the
// core's place where the core cannot be made to misbehave: time-outs on the
// manual clock, bad lines, long lines, pushed events, the newest connection
// winning, and the refusal of peers of other users.
#include "core_testing.hpp"

#include "foundation/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvix::core {
namespace {

using namespace testing;
namespace f = foundation;

// A blocking client socket on the channel's port.
struct Peer {
  explicit Peer(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept in ok because a gtest ASSERT cannot be used in a constructor;
    // connectPeer checks it.
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // With fd at -1 the destructor's call after an early close does nothing, instead of closing a
    // descriptor number that may be in use again.
    fd = -1;
  }
  // MSG_NOSIGNAL makes a write to a closed connection fail the ASSERT_EQ instead of ending the
  // test program by SIGPIPE. The ASSERT returns from send, not from the calling test.
  void send(std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  bool readable() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The lines received so far (call when readable).
  std::vector<std::string> lines() {
    char buf[65536];
    // MSG_DONTWAIT keeps this blocking socket from stalling the event loop that also runs the
    // app's side. With nothing to read n is -1, at the end of the stream 0, and pending stays as
    // it was.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    // Cuts whole lines off the front and keeps a started one for the next call: of "ab", a newline
    // and "c", it gives "ab" and leaves "c" in pending.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      out.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return out;
  }
  int fd = -1;
  bool ok = false;
  std::string pending;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connector = std::make_unique<CoreConnector>(h.services);
    ASSERT_TRUE(h.pumpUntil([&] { return connector->server().isCompleted(); }));
    ASSERT_TRUE(connector->server().value()->ok());
    connector->bus().addListener(&events);
  }
  // The bus was given the address of events, which is declared after connector and so destroyed
  // before it; the listener has to leave first.
  void TearDown() override { connector->bus().removeListener(&events); }

  std::unique_ptr<Peer> connectPeer() {
    auto p = std::make_unique<Peer>(connector->port());
    EXPECT_TRUE(p->ok);
    // This holds at once when a connection already exists, so the helper cannot be used to wait
    // for a second peer.
    EXPECT_TRUE(h.pumpUntil([&] { return connector->isConnected(); }));
    return p;
  }
  // The request line the peer received next.
  boost::json::object nextRequest(Peer& p) {
    std::vector<std::string> got;
    // Gathers lines over several turns until one is whole. Just the first is given back and others
    // read with it are dropped, so have one request under way at a time.
    EXPECT_TRUE(h.pumpUntil([&] {
      if (p.readable())
        for (auto& l : p.lines()) got.push_back(l);
      return !got.empty();
    }));
    if (got.empty()) return {};
    return boost::json::parse(got.front()).as_object();
  }

  Harness h;
  std::unique_ptr<CoreConnector> connector;
  CountingListener events;
};

TEST_F(ChannelTest, RequestBeforeTheConnectionWaitsThenGoesOut) {
  // The outer optional tells whether the coroutine has ended; the inner one is the result of
  // invokeCore, empty when no reply came.
  auto reply = std::make_shared<std::optional<std::optional<CoreReply>>>();
  // The connector and the slot are parameters, not captures: the lambda object is gone after this
  // statement, while parameters live on in the coroutine's frame.
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getIsInit);
  }(*connector, reply));
  // Nine seconds stay inside the ten that a request waits for a connection, so it is still waiting
  // when the peer arrives.
  h.manual->advance(9s);
  auto peer = connectPeer();
  auto request = nextRequest(*peer);
  // Keys in the order method, data, id; the id is "<method>#<unique id>".
  std::string text = boost::json::serialize(request);
  EXPECT_EQ(text.find("{\"method\":\"getIsInit\",\"data\":null,\"id\":\"getIsInit#"), 0u) << text;
  peer->send(R"({"id":")" + std::string(request["id"].as_string()) + R"(","method":"getIsInit","data":true,"code":0})" "\n");
  ASSERT_TRUE(h.pumpUntil([&] { return reply->has_value(); }));
  ASSERT_TRUE(**reply);
  EXPECT_TRUE((**reply)->data.value().as_bool());
  ASSERT_EQ(connector->lastActions().size(), 1u);
  EXPECT_EQ(connector->lastActions().front().method, "getIsInit");
}

TEST_F(ChannelTest, NoConnectionWithinTenSecondsSendsNothing) {
  auto done = std::make_shared<bool>(false);
  detach([](CoreConnector& c, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    auto r = co_await c.invokeCore(f::ActionMethod::forceGc);
    *d = !r.has_value();
  }(*connector, done));
  // The time-out fires inside advance, so the result can be checked without turning the event
  // loop.
  h.manual->advance(10s);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(connector->lastActions().empty());
  ASSERT_FALSE(h.appLogs.empty());
  EXPECT_EQ(h.appLogs.back(), "[APP] Invoke pre forceGc timeout TimeoutException after 0:00:10.000000: Future not completed");
}

TEST_F(ChannelTest, UnansweredRequestGivesNoneAfter180sAndLeavesAt180_3s) {
  auto peer = connectPeer();
  auto reply = std::make_shared<std::optional<std::optional<CoreReply>>>();
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getProxies);
  }(*connector, reply));
  // Reading the request first proves that it went out, so the 180 seconds below measure the wait
  // for a reply, and it gives the id for the late one.
  auto request = nextRequest(*peer);
  h.manual->advance(179s);
  EXPECT_FALSE(reply->has_value());
  h.manual->advance(1s);
  ASSERT_TRUE(reply->has_value());
  EXPECT_FALSE(**reply);
  // The caller has its empty result at 180 s, but the entry stays for another 300 ms.
  EXPECT_EQ(connector->pendingCount(), 1u);
  h.manual->advance(300ms);
  EXPECT_EQ(connector->pendingCount(), 0u);
  // A late reply and a second one are ignored.
  std::string late = R"({"id":")" + std::string(request["id"].as_string()) + R"(","method":"getProxies","data":{}})" "\n";
  // Both late lines go ahead of the answer to the second request on the same stream, so once that
  // answer is in, they have been read and passed over.
  peer->send(late + late);
  auto second = std::make_shared<std::optional<std::optional<CoreReply>>>();
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getIsInit);
  }(*connector, second));
  auto next = nextRequest(*peer);
  peer->send(R"({"id":")" + std::string(next["id"].as_string()) + R"(","method":"getIsInit","data":false})" "\n");
  ASSERT_TRUE(h.pumpUntil([&] { return second->has_value(); }));
  EXPECT_TRUE(**second);
  EXPECT_TRUE(h.errors.reported.empty());
}

TEST_F(ChannelTest, BadLinesAreDroppedAndReportedTheConnectionStays) {
  auto peer = connectPeer();
  const std::string secret = "hunter2-very-secret";
  peer->send("not json " + secret + "\n[1,2]\n" R"({"id":"a","method":"getIsInit","data":true,"code":5})" "\n"
             R"({"id":"a","method":"unknownThing","data":")" + secret + "\"}\n" "{\"id\":\"\xC3\x28\"}\n"
             R"({"id":"","method":"message","data":{"type":"nope","data":1}})" "\n");
  ASSERT_TRUE(h.pumpUntil([&] { return h.errors.reported.size() == 6; }));
  // Six lines were sent and six errors reported, yet five count as dropped: a report and a dropped
  // line are not the same thing.
  EXPECT_EQ(connector->stats().droppedLines, 5u);
  std::string log = h.logText();
  // The length is 9 for "not json " plus 19 for the secret. The sample shows the first 24
  // characters with letters masked and spaces and hyphens kept.
  EXPECT_NE(log.find("[core] dropped a line from the core (length=28, starts=*** **** *******-****-**...): syntax error"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_TRUE(connector->isConnected());

  auto reply = std::make_shared<std::optional<std::optional<CoreReply>>>();
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getIsInit);
  }(*connector, reply));
  auto request = nextRequest(*peer);
  // This reply ends in a carriage return and a newline, which must be read like a plain newline.
  peer->send(R"({"id":")" + std::string(request["id"].as_string()) + R"(","method":"getIsInit","data":true})" "\r\n");
  ASSERT_TRUE(h.pumpUntil([&] { return reply->has_value(); }));
  ASSERT_TRUE(**reply);
}

TEST_F(ChannelTest, LongLinesAreParsedOffTheInterfaceThread) {
  auto peer = connectPeer();
  // Pads the payload so that the line without its newline has exactly the wanted length. That
  // length must be at least head plus tail, or the unsigned subtraction wraps.
  auto logLine = [](std::size_t length) {
    std::string head = R"({"id":"","method":"message","data":{"type":"log","data":{"LogLevel":"info","Payload":")";
    std::string tail = R"("}}})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  // One unit below the limit is parsed in place, the limit itself in the background; the two sends
  // pin both sides of the border.
  peer->send(logLine(kBackgroundParseUnits - 1) + "\n");
  ASSERT_TRUE(h.pumpUntil([&] { return events.logs.size() == 1; }));
  EXPECT_EQ(connector->stats().backgroundParses, 0u);
  peer->send(logLine(kBackgroundParseUnits) + "\n");
  ASSERT_TRUE(h.pumpUntil([&] { return events.logs.size() == 2; }));
  EXPECT_EQ(connector->stats().backgroundParses, 1u);
}

TEST_F(ChannelTest, AnErrorReplyGivesItsDataAndEventsArriveInOrder) {
  auto peer = connectPeer();
  peer->send(R"({"id":"","method":"message","data":{"type":"loaded","data":"p1"},"code":0})" "\n"
             R"({"id":"","method":"message","data":{"type":"delay","data":{"name":"a","url":"u","value":12}}})" "\n"
             R"({"id":"","method":"message","data":{"type":"loaded","data":{"not":"text"}}})" "\n");
  // The failure of the third event is awaited too, so the check of loaded below runs after all
  // three were handled and shows that the bad one added nothing.
  ASSERT_TRUE(h.pumpUntil([&] { return events.delays.size() == 1 && h.logHas("[core] dispatch loaded event failed"); }));
  EXPECT_EQ(events.loaded, std::vector<std::string>{"p1"});
  EXPECT_EQ(events.delays[0].value, 12);
}

TEST_F(ChannelTest, TheNewestConnectionWinsWithoutACrash) {
  auto first = connectPeer();
  // Made directly, because connectPeer would return at once on the first peer's connection.
  auto second = std::make_unique<Peer>(connector->port());
  // The first is closed by the app: its end is no crash.
  ASSERT_TRUE(h.pumpUntil([&] {
    char c;
    // A result of 0 is the orderly end of the stream; while the connection is open and silent recv
    // gives -1.
    return ::recv(first->fd, &c, 1, MSG_DONTWAIT) == 0;
  }));
  ASSERT_TRUE(h.pumpUntil([&] { return connector->retiredCount() == 0; }));
  h.manual->runPending();  // events are delivered on the next turn
  EXPECT_TRUE(events.crashes.empty());
  EXPECT_TRUE(connector->isConnected());
  // An end that the app did not ask for is: waiting requests get none.
  auto reply = std::make_shared<std::optional<std::optional<CoreReply>>>();
  detach([](CoreConnector& c, auto out) -> QCoro::Task<void> {
    *out = co_await c.invokeCore(f::ActionMethod::getIsInit);
  }(*connector, reply));
  // Seeing the request here proves that it went to the second connection and is waiting when that
  // one closes.
  nextRequest(*second);
  second->close();
  ASSERT_TRUE(h.pumpUntil([&] { return reply->has_value() && events.crashes.size() == 1; }));
  EXPECT_FALSE(**reply);
  EXPECT_EQ(events.crashes[0], "socket done");
  EXPECT_FALSE(connector->isConnected());
}

TEST_F(ChannelTest, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  const int port = connector->port();
  pid_t child = ::fork();
  // The group is given up before the user, since a process without root may no longer change it.
  // The exit code tells the parent which step failed: 2 for the identity, 3 for the connection, 4
  // for an unexpected byte.
  if (child == 0) {
    // Only async-signal-safe calls in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    // If this line were taken, the crash would show up in events, which the parent checks is
    // empty.
    const char line[] = "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":\"crash\",\"data\":\"forged\"}}\n";
    (void)::write(fd, line, sizeof line - 1);
    char c;
    ssize_t n = ::read(fd, &c, 1);  // ends when the app closes it
    ::_exit(n == 0 || n < 0 ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(h.pumpUntil([&] { return connector->stats().refusedPeers == 1; }));
  int status = 0;
  // WNOHANG lets the event loop keep turning while the child ends.
  ASSERT_TRUE(h.pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(connector->isConnected());
  EXPECT_TRUE(events.crashes.empty());
  EXPECT_TRUE(h.logHas("[core] refused a channel connection from 127.0.0.1:"));
  EXPECT_TRUE(h.logHas("(uid=65534)"));
  // Our own user's connection is taken.
  auto mine = connectPeer();
  EXPECT_TRUE(connector->isConnected());
}

}  // namespace
}  // namespace tarvix::core
