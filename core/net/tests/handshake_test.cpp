/*
 * Runs listeners, handshakes and contexts against real loopback TCP sockets and checks who gets a
 * connection, who loses it and with which error. The client end is the probe: its first byte picks
 * what the handshake does, and what it reads back (data or EOF) shows what became of the server
 * end. A handshake calls SetupContextForConn before its first read and awaits the returned done as
 * its last use of the connection, which is where a context's end can replace its result.
 * Handshakes run beside the test, so a shared Record carries what they saw back to it. The stress
 * tests repeat the races between finishing, cancelling and closing.
 */
#include "common/async.hpp"
#include "common/metadata.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/conn_context.hpp"
#include "net/conn/custom_addr.hpp"
#include "net/conn/dns_context.hpp"
#include "net/conn/handle_context_listener.hpp"
#include "net/conn/handshake.hpp"
#include "net/socket/tcp_listener.hpp"

#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace krav::net {
namespace {

using testsupport::Start;
using testsupport::Get;
using testsupport::Bytes;

using namespace std::chrono_literals;
using socket::TcpConn;
using socket::TcpListener;

constexpr auto kWait = 10s;  // bound of every wait; never reached when things work

// Port 0 lets the kernel pick a free port, so tests that run side by side do not collide; read the
// real port back with AddrOf.
AddrPort Loopback() { return AddrPort{IpAddr::V4(127, 0, 0, 1), 0}; }

// The helpers throw because gtest's ASSERT macros work only in functions returning void; gtest
// reports the exception as a failure of the running test.
std::shared_ptr<TcpListener> Listen() {
  auto l = TcpListener::Listen(Loopback());
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  return *l;
}

AddrPort AddrOf(const StreamListener& l) { return *l.Addr()->GetAddrPort(); }

// The read deadline is one fixed moment, 10 seconds after the dial, shared by all reads on the
// connection. A missing reply or close thus ends as an error text from ReadOnce and not as a hang.
std::shared_ptr<TcpConn> Dial(AddrPort to) {
  auto c = RunSync(TcpConn::Connect(to));
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  (*c)->SetReadDeadline(Clock::now() + kWait);
  return *c;
}

// One read: the bytes, "EOF", or "error: <text>".
awaitable<std::string> ReadOnce(StreamConnPtr c) {
  // One read takes at most 64 bytes, so keep test messages shorter than that.
  std::string out(64, '\0');
  auto n = co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  // Every outcome becomes text, so a failed EXPECT_EQ prints the unexpected error itself.
  if (!n.ok()) co_return n.error().Is(ErrEof()) ? std::string("EOF") : "error: " + n.error().Message();
  out.resize(*n);
  co_return out;
}

std::string ReadString(const StreamConnPtr& c) { return RunSync(ReadOnce(c)); }

struct Pair {
  StreamConnPtr client, server;
};

// Dialing before accepting works on one thread because the kernel completes the connection in the
// listener's backlog. The listener goes out of scope at the return; the two ends live on without
// it.
Pair MakePair() {
  auto l = Listen();
  auto client = Dial(AddrOf(*l));
  auto server = RunSync(l->Accept());
  if (!server.ok()) throw std::runtime_error(server.error().Message());
  return {client, *server};
}

TEST(TcpListener, AcceptsConnectionsOnTheAddressItTells) {
  auto l = Listen();
  EXPECT_EQ(l->Addr()->Network(), "tcp");
  EXPECT_NE(AddrOf(*l).port, 0);
  auto p = MakePair();
  ASSERT_NE(std::dynamic_pointer_cast<TcpConn>(p.server), nullptr);
  EXPECT_EQ(p.server->RemoteAddr()->String(), p.client->LocalAddr()->String());
  ASSERT_TRUE(RunSync(p.client->Write(Bytes("hello"))).ok());
  EXPECT_EQ(ReadString(p.server), "hello");

  // MakePair used a listener of its own, so l is still open here and a second bind to its exact
  // port has to fail.
  auto taken = TcpListener::Listen(AddrOf(*l));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(),
            fmt::format("listen tcp {}: bind: {}", l->Addr()->String(), std::strerror(EADDRINUSE)));
}

TEST(TcpListener, CloseFromAnotherThreadFailsPendingAndLaterAccepts) {
  auto l = Listen();
  // The accept may or may not be waiting yet when the other thread closes the listener; both
  // orders have to give the same error.
  auto pending = Start(l->Accept());
  std::thread([l] { EXPECT_FALSE(l->Close()); }).join();
  auto r = Get(pending);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_EQ(r.error().Message(), fmt::format("accept tcp {}: use of closed network connection", l->Addr()->String()));
  EXPECT_TRUE(RunSync(l->Accept()).error().Is(ErrClosed()));
  EXPECT_FALSE(l->Close());  // idempotent
}

// The congestion control of a socket, as Linux names it.
std::string CongestionOf(int fd) {
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "error";
  // The reported length can include zero padding after the name, so the copy stops at the first
  // NUL, and at len if there is none: "reno" comes back as 4 characters.
  return std::string(name, strnlen(name, len));
}

TEST(TcpListener, SetOptionReachesTheSocketsItAccepts) {
  auto l = Listen();
  static constexpr char kReno[] = "reno";  // built into every kernel, open to everyone
  // The option goes on the listener before the client dials, so the accepted socket is created
  // after it. The size leaves out the closing NUL: 4 for "reno".
  ASSERT_FALSE(l->SetOption(IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1));
  auto client = Dial(AddrOf(*l));
  auto server = RunSync(l->Accept());
  ASSERT_TRUE(server.ok());
  // The raw pointer is valid only while server holds the connection.
  auto* tcp = dynamic_cast<TcpConn*>(server->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(CongestionOf(tcp->NativeHandle()), "reno");

  static constexpr char kNone[] = "no-such-control";
  // An unknown algorithm gives ENOENT from the kernel, passed on as the bare system text without
  // the "listen tcp" prefix that Listen adds.
  Error e = l->SetOption(IPPROTO_TCP, TCP_CONGESTION, kNone, sizeof kNone - 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), std::strerror(ENOENT));
  ASSERT_FALSE(l->Close());
  EXPECT_TRUE(l->SetOption(IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1).Is(ErrClosed()));
}

// SetupContextForConn

// A handshake that waits for one byte, bound to ctx.
awaitable<Error> ReadOneByte(ContextPtr ctx, StreamConnPtr conn) {
  // Binding comes before the read: only then can the end of ctx close conn and wake a read that
  // would otherwise wait for a byte that no one sends.
  auto done = SetupContextForConn(ctx, conn);
  uint8_t b = 0;
  auto r = co_await conn->Read(std::span<uint8_t>(&b, 1));
  // error() is taken without asking ok(); after a successful read it is an empty Error, which
  // counts as false.
  Error err = r.error();
  // done gets a pointer because it may overwrite err with the context's reason, so err must not be
  // returned before this await.
  co_await done(&err);
  co_return err;
}

TEST(SetupContextForConn, EndingContextBreaksOffBlockedHandshakeWithItsReason) {
  struct Case {
    const char* name;
    bool timeout;  // else cancel
    const char* reason;
  };
  for (const Case& c : {Case{"cancel", false, "context canceled"}, Case{"deadline", true, "context deadline exceeded"}}) {
    SCOPED_TRACE(c.name);
    auto p = MakePair();
    auto [ctx, cancel] = c.timeout ? Context::WithTimeout(Context::Background(), 50ms)
                                   : Context::WithCancel(Context::Background());
    auto result = Start(ReadOneByte(ctx, p.server));
    // The cancel can land before the coroutine has set up its binding or while it is blocked in
    // the read. In the deadline case nobody cancels and the 50 ms run out.
    if (!c.timeout) cancel({});
    Error err = Get(result);
    // The message has to be exactly the context's reason, not the error that the read got from the
    // closed socket.
    EXPECT_EQ(err.Message(), c.reason);
    EXPECT_EQ(ReadString(p.client), "EOF");  // the close broke the handshake off
  }
}

// Plays a handshake without any I/O, so that only the order of cancel, setup and done decides the
// outcome. With both flags false the cancel comes after done.
awaitable<std::vector<Error>> FinishAfter(ContextPtr ctx, CancelFunc cancel, StreamConnPtr conn, bool end_before,
                                          bool end_between) {
  if (end_before) cancel({});
  auto done = SetupContextForConn(ctx, conn);
  if (end_between) cancel({});
  Error ok;
  Error failed = errorf("bad handshake");
  co_await done(&ok);
  co_await done(&failed);  // a second call does not wait anew
  // A caller without a result to replace may pass null.
  co_await done(nullptr);
  if (!end_before && !end_between) cancel({});  // after done: nothing happens to conn
  co_return std::vector<Error>{ok, failed};
}

TEST(SetupContextForConn, ResultIsReplacedOnlyWhenTheContextEndedFirst) {
  struct Case {
    const char* name;
    bool end_before, end_between;
  };
  for (const Case& c : {Case{"ended before setup", true, false}, Case{"ended during handshake", false, true},
                        Case{"handshake finished first", false, false}}) {
    SCOPED_TRACE(c.name);
    auto p = MakePair();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto errs = RunSync(FinishAfter(ctx, cancel, p.server, c.end_before, c.end_between));
    ASSERT_EQ(errs.size(), 2u);
    bool ended_first = c.end_before || c.end_between;
    if (ended_first) {
      // Even a successful handshake reports the cancellation.
      EXPECT_TRUE(errs[0].Is(ErrCanceled()));
      // The handshake's own "bad handshake" is lost here: the context ended first, so its reason
      // wins over success and failure alike.
      EXPECT_TRUE(errs[1].Is(ErrCanceled()));
      EXPECT_TRUE(RunSync(p.server->Write(Bytes("x"))).error().Is(ErrClosed()));
      EXPECT_EQ(ReadString(p.client), "EOF");
    } else {
      EXPECT_FALSE(errs[0]);
      EXPECT_EQ(errs[1].Message(), "bad handshake");
      // FinishAfter cancelled the context after done, so a working write proves that the late
      // cancel no longer reaches the connection.
      ASSERT_TRUE(RunSync(p.server->Write(Bytes("still open"))).ok());
      EXPECT_EQ(ReadString(p.client), "still open");
    }
  }
}

// NewHandleContextListener

// What the handshakes and the panic log saw.
struct Record {
  // Guards the three lists below, which handshakes fill while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  // Holds the first byte of each handshake as a one-letter string, then "passed" if it succeeded:
  // a 'y' client adds "y" and "passed", a 'w' client that sends nothing more adds just "w".
  std::vector<std::string> events;
  std::vector<Error> errors;
  std::vector<std::string> panics;

  void Note(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void Fail(Error e) {
    std::lock_guard l(mu);
    errors.push_back(std::move(e));
    cv.notify_all();
  }
  void Panic(std::exception_ptr p) {
    std::string what = "unknown";
    // An exception_ptr can be looked into only by rethrowing it. This happens before the lock is
    // taken, so the lock covers just the append.
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::lock_guard l(mu);
    panics.push_back(what);
    cv.notify_all();
  }
  // Waits until pred() holds under the lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // wait_for tests pred before it sleeps, so an entry made before this call is not missed. False
    // means that 10 seconds passed without it.
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, pred);
  }
};

// The first byte decides: 'y' passes, 'n' fails, 'p' throws, 'w' waits for
// a second byte.
awaitable<Result<StreamConnPtr>> ByteHandshake(std::shared_ptr<Record> rec, ContextPtr ctx, StreamConnPtr conn) {
  auto done = SetupContextForConn(ctx, conn);
  uint8_t b = 0;
  Error err = (co_await conn->Read(std::span<uint8_t>(&b, 1))).error();
  // Noted before the second read of 'w', so a test can wait until that handshake is known to be
  // halfway.
  if (!err) rec->Note(std::string(1, static_cast<char>(b)));
  // The second byte overwrites b, so it then decides the result by the same rules: 'w' followed by
  // 'y' would pass.
  if (!err && b == 'w') err = (co_await conn->Read(std::span<uint8_t>(&b, 1))).error();
  // Comes before the throw and the refusal below, so the context binding is ended on those paths
  // too. It can also turn a good read into a cancellation, which is why err is tested again after
  // it.
  co_await done(&err);
  if (err) {
    rec->Fail(err);
    // No path here closes conn on failure; the listener that started the handshake is expected to
    // do it.
    co_return err;
  }
  if (b == 'p') throw std::runtime_error("handshake failure");
  if (b != 'y') {
    rec->Fail(errorf("refused"));
    co_return errorf("refused");
  }
  // Tells that the handshake succeeded, not that the listener already has the connection, since
  // this runs before the return.
  rec->Note("passed");
  co_return conn;
}

StreamListenerPtr NewByteListener(std::shared_ptr<Record> rec, StreamListenerPtr inner,
                                  Clock::duration timeout = kDefaultHandshakeTimeout) {
  // The lambda is not a coroutine itself: it passes rec by value, so each ByteHandshake frame
  // keeps the Record alive even if the test body has ended.
  HandshakeFunc handle = [rec](ContextPtr ctx, StreamConnPtr conn) { return ByteHandshake(rec, ctx, conn); };
  PanicLogFunc log = [rec](std::exception_ptr p) { rec->Panic(p); };
  // The parent context never ends by itself, so a handshake is cut short only by the listener's
  // close or by timeout.
  return NewHandleContextListener(Context::Background(), std::move(inner), handle, log, timeout);
}

// The bytes can be sent before anyone accepts; the kernel holds them until the handshake reads.
std::shared_ptr<TcpConn> DialAndSend(AddrPort to, const std::string& first) {
  auto c = Dial(to);
  if (!RunSync(c->Write(Bytes(first))).ok()) throw std::runtime_error("write failed");
  return c;
}

TEST(HandleContextListener, ClosedBeforeAnyAcceptFailsAtOnce) {
  auto rec = std::make_shared<Record>();
  auto inner = Listen();
  auto l = NewByteListener(rec, inner);
  EXPECT_EQ(l->Addr()->String(), inner->Addr()->String());
  EXPECT_FALSE(l->Close());
  auto r = RunSync(l->Accept());
  ASSERT_FALSE(r.ok());
  // There is no "accept tcp" prefix, so this is the wrapper's own error and not one passed up from
  // the inner accept.
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  EXPECT_TRUE(RunSync(inner->Accept()).error().Is(ErrClosed()));  // the inner listener was closed too
  EXPECT_TRUE(rec->events.empty());
}

TEST(HandleContextListener, HandsOutOnlyConnectionsWhoseHandshakeSucceeded) {
  auto rec = std::make_shared<Record>();
  auto inner = Listen();
  auto l = NewByteListener(rec, inner);
  // A single Accept is open while three clients dial, and only the 'y' client may satisfy it,
  // whatever order the handshakes finish in.
  auto accepted = Start(l->Accept());
  auto refused = DialAndSend(AddrOf(*l), "n");
  auto failing = DialAndSend(AddrOf(*l), "p");
  auto passing = DialAndSend(AddrOf(*l), "y");

  auto conn = Get(accepted);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE(RunSync((*conn)->Write(Bytes("welcome"))).ok());
  EXPECT_EQ(ReadString(passing), "welcome");
  // Failed handshakes close their connections, a throwing one included.
  EXPECT_EQ(ReadString(refused), "EOF");
  EXPECT_EQ(ReadString(failing), "EOF");
  // The client can see EOF before the panic log has run, so the entry has to be waited for.
  ASSERT_TRUE(rec->WaitFor([&] { return rec->panics.size() == 1; }));
  EXPECT_EQ(rec->panics[0], "handshake failure");

  // The loop goes on after a failure.
  auto next = Start(l->Accept());
  auto later = DialAndSend(AddrOf(*l), "y");
  auto conn2 = Get(next);
  ASSERT_TRUE(conn2.ok());
  // Matching the two addresses shows that the second Accept gave out the new connection.
  EXPECT_EQ((*conn2)->RemoteAddr()->String(), later->LocalAddr()->String());
  EXPECT_FALSE(l->Close());
}

TEST(HandleContextListener, CloseEndsHandshakesWaitingConnectionsAndPendingAccepts) {
  auto rec = std::make_shared<Record>();
  auto l = NewByteListener(rec, Listen());
  auto first = Start(l->Accept());
  auto a = DialAndSend(AddrOf(*l), "y");
  ASSERT_TRUE(Get(first).ok());
  // Finished, but no Accept takes it.
  auto waiting = DialAndSend(AddrOf(*l), "y");
  // In the middle of its handshake.
  auto slow = DialAndSend(AddrOf(*l), "w");
  // Close must find one finished and one half-done handshake. Two "passed" stand for a and
  // waiting, one "w" for slow; without this wait the close could come before either state is
  // reached.
  ASSERT_TRUE(rec->WaitFor([&] {
    return std::count(rec->events.begin(), rec->events.end(), "passed") == 2 &&
           std::count(rec->events.begin(), rec->events.end(), "w") == 1;
  }));

  EXPECT_FALSE(l->Close());
  EXPECT_EQ(ReadString(waiting), "EOF");
  EXPECT_EQ(ReadString(slow), "EOF");
  ASSERT_TRUE(rec->WaitFor([&] { return !rec->errors.empty(); }));
  // Only slow can have failed, so the first error is its own: the read broken off by the close,
  // reported as a cancellation.
  EXPECT_TRUE(rec->errors[0].Is(ErrCanceled()));
  auto after = RunSync(l->Accept());
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrClosed()));
}

TEST(HandleContextListener, PendingAcceptFailsWithTheInnerListenersError) {
  auto rec = std::make_shared<Record>();
  auto inner = Listen();
  auto l = NewByteListener(rec, inner);
  auto pending = Start(l->Accept());
  // Closing the inner listener alone ends the loop as well.
  EXPECT_FALSE(inner->Close());
  auto r = Get(pending);
  ASSERT_FALSE(r.ok());
  // The prefix and address are those of the inner listener, so its error reaches the waiting
  // Accept unchanged.
  EXPECT_EQ(r.error().Message(), fmt::format("accept tcp {}: use of closed network connection", inner->Addr()->String()));
}

TEST(HandleContextListener, SilentPeerIsCutOffByTheHandshakeDeadline) {
  auto rec = std::make_shared<Record>();
  auto l = NewByteListener(rec, Listen(), 100ms);
  auto pending = Start(l->Accept());
  auto silent = Dial(AddrOf(*l));
  // The EOF is due after about 100 ms, long before the client's own 10 second read deadline, which
  // would show as an error text.
  EXPECT_EQ(ReadString(silent), "EOF");
  ASSERT_TRUE(rec->WaitFor([&] { return !rec->errors.empty(); }));
  EXPECT_EQ(rec->errors[0].Message(), "context deadline exceeded");
  EXPECT_FALSE(l->Close());
  // No handshake ever passed, so the pending Accept can end only with an error.
  EXPECT_FALSE(Get(pending).ok());
}

// Contexts and addresses

TEST(CustomAddr, OwnNetworkAndTextOverTheRealAddress) {
  auto raw = std::make_shared<const UdpAddr>(IpAddr::V4(10, 0, 0, 1), 53);
  CustomAddrPtr a = NewCustomAddr("tun", "flow-7", raw);
  EXPECT_EQ(a->Network(), "tun");
  EXPECT_EQ(a->String(), "flow-7");
  // Compares pointers: the wrapped address object itself comes back, not an equal copy.
  EXPECT_EQ(a->RawAddr(), raw);
}

// Taking ContextPtr by value keeps the context alive in the coroutine frame during the wait.
awaitable<Error> WaitOn(ContextPtr ctx) { co_return co_await WaitDone(ctx); }

TEST(DNSContext, IdTypeAndTheEmbeddedContext) {
  // One hour is far enough away that only the explicit cancel ends the context, while still giving
  // a deadline to compare.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto a = NewDNSContext(ctx);
  auto b = NewDNSContext(ctx);
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().Version(), 4);
  EXPECT_EQ(a->Type(), "");
  EXPECT_EQ(a->Deadline(), ctx->Deadline());
  EXPECT_FALSE(a->Done());
  EXPECT_FALSE(a->Err());

  a->SetType(std::string(kDNSTypeFakeIP));
  auto waiting = Start(WaitOn(*a));  // passed where a context is expected
  cancel({});
  EXPECT_TRUE(Get(waiting).Is(ErrCanceled()));
  EXPECT_TRUE(a->Done());
  EXPECT_TRUE(a->Err().Is(ErrCanceled()));
  EXPECT_EQ(a->Type(), "fakeip");
  // Both contexts share one parent, but the type set on a must not show up in b.
  EXPECT_EQ(b->Type(), "");
}

TEST(ConnContext, IdsMetadataAndThePeekableConnection) {
  auto p = MakePair();
  auto metadata = std::make_shared<Metadata>();
  auto c1 = NewConnContext(p.server, metadata);
  auto c2 = NewConnContext(p.server, metadata);
  EXPECT_NE(c1->ID(), c2->ID());
  EXPECT_EQ(c1->ID().Version(), 4);
  EXPECT_EQ(c1->Metadata(), metadata);  // shared, not copied
  ASSERT_NE(c1->Conn(), nullptr);
  // A plain connection is wrapped, and the wrapper's Upstream leads back to the original.
  EXPECT_EQ(c1->Conn()->Upstream(), p.server);

  auto buffered = NewBufferedConn(p.server);
  EXPECT_EQ(NewConnContext(buffered, metadata)->Conn(), buffered);  // used unchanged

  ASSERT_TRUE(RunSync(p.client->Write(Bytes("hello"))).ok());
  // Several wrappers share p.server, but none has read yet, so no bytes can sit in another
  // wrapper's buffer.
  EXPECT_EQ(ReadString(c1->Conn()), "hello");
}

// Concurrency

// A connection that only notes whether it was closed.
class CloseFlagConn final : public StreamConn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEof(); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error Close() override {
    closed = true;
    return Error();
  }
  // Atomic because the cancelling thread may be the one that closes the connection.
  std::atomic<bool> closed{false};
};

awaitable<Error> FinishNow(HandshakeDone done) {
  Error err;
  co_await done(&err);
  co_return err;
}

TEST(HandshakeStress, DoneRacingTheEndOfTheContext) {
  for (int i = 0; i < 300; ++i) {
    auto conn = std::make_shared<CloseFlagConn>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto done = SetupContextForConn(ctx, conn);
    std::thread ender([cancel = cancel] { cancel({}); });
    Error err = RunSync(FinishNow(done));
    // Joined before the checks, so a close wrongly made by a cancel that came too late would
    // already be visible.
    ender.join();
    // Reported cancellation means the connection was closed before done
    // returned; otherwise it stays open.
    if (err) {
      EXPECT_TRUE(err.Is(ErrCanceled()));
      EXPECT_TRUE(conn->closed);
    } else {
      EXPECT_FALSE(conn->closed);
    }
  }
}

// Returns how many connections it got, which is less than n if the listener fails first. The "ok"
// tells a client that it was the one taken.
awaitable<int> AcceptSome(StreamListenerPtr l, int n) {
  int taken = 0;
  for (int i = 0; i < n; ++i) {
    auto c = co_await l->Accept();
    if (!c.ok()) break;
    ++taken;
    co_await (*c)->Write(Bytes("ok"));
    (*c)->Close();
  }
  co_return taken;
}

TEST(HandleContextListenerStress, EveryFinishedConnectionIsTakenOrClosed) {
  constexpr int kClients = 48;
  auto rec = std::make_shared<Record>();
  auto l = NewByteListener(rec, Listen());
  const AddrPort to = AddrOf(*l);

  std::vector<std::future<int>> takers;
  // Three takers of 8 make 24, half of the 48 clients, so the close later finds clients that no
  // Accept has served.
  for (int i = 0; i < 3; ++i) takers.push_back(Start(AcceptSome(l, 8)));
  std::atomic<int> welcomed = 0, turned_away = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference relies on the joins below. Each thread waits for its answer before it
    // dials again, so at most 4 clients are open at once.
    clients.emplace_back([&] {
      for (int i = 0; i < kClients / 4; ++i) {
        auto c = RunSync(TcpConn::Connect(to));
        if (!c.ok()) {
          ++turned_away;
          continue;
        }
        (*c)->SetReadDeadline(Clock::now() + kWait);
        // After the close, a connection still in the backlog is reset.
        std::string got = RunSync((*c)->Write(Bytes("y"))).ok() ? ReadString(*c) : "reset";
        EXPECT_EQ(got.find("i/o timeout"), std::string::npos);  // nobody is left hanging
        (got == "ok" ? welcomed : turned_away)++;
      }
    });
  }
  int taken = 0;
  for (auto& f : takers) taken += Get(f);
  EXPECT_EQ(taken, 24);
  // Two more Accepts race the close.
  auto late1 = Start(AcceptSome(l, 1));
  auto late2 = Start(AcceptSome(l, 1));
  EXPECT_FALSE(l->Close());
  // Each late Accept gets one connection or an error, so taken ends between 24 and 26.
  taken += Get(late1) + Get(late2);
  for (auto& c : clients) c.join();
  // The two sides have to agree: each connection handed out reached a client as "ok", and the next
  // check shows that the rest of the 48 were turned away.
  EXPECT_EQ(welcomed.load(), taken);
  EXPECT_EQ(welcomed.load() + turned_away.load(), kClients);
}

}  // namespace
}  // namespace krav::net
