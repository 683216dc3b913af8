/*
 * Checks the wrappers that sit between a caller and a connection: buffered and cached bytes, a
 * response check before the first read, a lifetime reference, a stream over a datagram socket, and
 * the choice of whether a deadline wrapper is needed. The tests stack a wrapper on a TCP pair, a
 * UDP socket or a deadline::Pipe, feed the far end and compare what arrives. ReaderReplaceable and
 * WriterReplaceable are the common thread: they say whether a caller may skip the layer without
 * losing bytes or behaviour, and the answer changes as buffers drain or checks finish. Small
 * helpers turn awaitable calls into plain text, so a failure reads as a string.
 */
#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "net/conn/bind_packet_conn.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/cached_conn.hpp"
#include "net/conn/deadline_conn.hpp"
#include "net/conn/early_conn.hpp"
#include "net/conn/extended_conn.hpp"
#include "net/conn/ref_conn.hpp"
#include "net/deadline/conn.hpp"
#include "net/deadline/pipe.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"

#include "testing/tcp.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace krav::net {
namespace {

using testsupport::Start;
using testsupport::Bytes;

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr auto kWrapperWait = 10s;  // bound of every wait; never reached when things work

// The bounded wait turns a hang into a failed assertion instead of a test run that never ends.
bool Ready(auto& fut) { return fut.wait_for(kWrapperWait) == std::future_status::ready; }

std::vector<uint8_t> Vec(const std::string& s) { return {s.begin(), s.end()}; }
// Copies the bytes, so the text stays valid after the buffer behind the span is reused or
// released.
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// The connection is taken by value, so the coroutine frame keeps it alive while the read is
// pending; the destination string lives in the same frame.
awaitable<Result<std::string>> ReadStr(StreamConnPtr c, size_t max) {
  std::string out(max, '\0');
  auto n = co_await c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n.ok()) co_return n.error();
  out.resize(*n);
  co_return out;
}

// The text one read gives, or "error: ..." for a failure.
std::string ReadOnceText(StreamConnPtr c, size_t max = 64) {
  auto r = RunSync(ReadStr(std::move(c), max));
  return r.ok() ? *r : "error: " + r.error().Message();
}

// Reads until n bytes came (a TCP peer may split them).
std::string ReadExactlyText(StreamConnPtr c, size_t n) {
  std::string got;
  while (got.size() < n) {
    // Asks for no more than the missing bytes, so data meant for a later check stays in the
    // connection.
    auto part = RunSync(ReadStr(c, n - got.size()));
    if (!part.ok()) return got + "|error: " + part.error().Message();
    got += *part;
  }
  return got;
}

// An ASSERT in a helper leaves only the helper. After a failed write the test is marked as failed
// but its remaining lines still run.
void WriteOrFail(const StreamConnPtr& c, const std::string& s) { ASSERT_TRUE(RunSync(c->Write(Bytes(s))).ok()); }

// One ReadBuffer into a fresh packet buffer.
std::string ReadBufferOnce(StreamConnPtr c) {
  auto b = buf::Buffer::NewPacket();
  auto st = RunSync(c->ReadBuffer(b));
  if (!st.ok()) return "error: " + st.error().Message();
  return Text(b.Bytes());
}

// Awaitable-returning calls of the wrappers, named so no lambda sits inside
// a co_await.
awaitable<PeekResult> PeekOf(BufferedConnPtr c, size_t n) { co_return co_await c->Peek(n); }
awaitable<DiscardResult> DiscardOf(BufferedConnPtr c, size_t n) { co_return co_await c->Discard(n); }
awaitable<Result<uint8_t>> ByteOf(BufferedConnPtr c) { co_return co_await c->ReadByte(); }
awaitable<Error> ResponseOf(std::shared_ptr<earlyConn> c) { co_return co_await c->Response(); }

// BufferedConn

TEST(BufferedConn, NewBufferedConnNeverStacks) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  EXPECT_EQ(bc->Upstream(), a);
  EXPECT_FALSE(bc->Peeked());
  // Wrapping a buffered connection again gives back the same object. A second buffer on top could
  // take bytes that readers of the first one would then never see.
  EXPECT_EQ(NewBufferedConn(bc), bc);
  // The default buffer size; the peek and append limits tested below follow from it.
  EXPECT_EQ(bc->Reader()->Size(), 4096u);
  EXPECT_TRUE(bc->WriterReplaceable());
  EXPECT_TRUE(bc->ReaderReplaceable());  // nothing buffered yet
  EXPECT_EQ(NewExtendedConn(a), a);      // every stream already has the buffer operations
}

TEST(BufferedConn, PeekByteAndDiscardOverTcp) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto bc = NewBufferedConn(p.server);
  WriteOrFail(p.client, "hello world");

  auto peek = RunSync(PeekOf(bc, 5));
  ASSERT_FALSE(peek.err) << peek.err.Message();
  EXPECT_EQ(Text(peek.data), "hello");
  EXPECT_TRUE(bc->Peeked());
  EXPECT_FALSE(bc->ReaderReplaceable());
  // Clears only the flag. The peeked bytes remain in the buffer, which is why the next byte read
  // is still 'h'.
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());

  EXPECT_EQ(bc->UnreadByte(), ErrInvalidUnreadByte());  // a peek reads no byte
  auto c = RunSync(ByteOf(bc));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 'h');
  EXPECT_FALSE(bc->UnreadByte());
  EXPECT_EQ(bc->UnreadByte(), ErrInvalidUnreadByte());  // only one byte goes back

  // The 'h' was put back, so all 11 bytes are unread again: dropping 6 removes "hello " and leaves
  // the 5 of "world".
  auto d = RunSync(DiscardOf(bc, 6));
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.discarded, 6u);
  EXPECT_EQ(ReadExactlyText(bc, 5), "world");

  // A peek larger than the buffer fails at once and gives what is there.
  WriteOrFail(p.client, "xyz");
  ASSERT_EQ(Text(RunSync(PeekOf(bc, 3)).data), "xyz");
  // 4097 is one more than the 4096 bytes the buffer can hold, so no further reading could satisfy
  // the peek.
  auto big = RunSync(PeekOf(bc, 4097));
  EXPECT_EQ(big.err, ErrBufferFull());
  EXPECT_EQ(Text(big.data), "xyz");

  // A peek cut short by the peer's end gives the bytes with the error.
  ASSERT_FALSE(p.client->CloseWrite());
  // Only 3 of the 10 bytes exist and the peer has ended its stream, so the peek stops on end of
  // file instead of waiting for more.
  auto cut = RunSync(PeekOf(bc, 10));
  EXPECT_TRUE(cut.err.Is(ErrEof()));
  EXPECT_EQ(Text(cut.data), "xyz");
}

TEST(BufferedConn, ReadsNeverMixBufferedAndNewBytes) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto bc = NewBufferedConn(p.server);
  ASSERT_TRUE(bc->AppendData(Bytes("early")));
  WriteOrFail(p.client, "later");
  // The read has room for 64 bytes but returns just the 5 buffered ones. It does not go on to the
  // socket, where it might have to wait although it already has data to give.
  EXPECT_EQ(ReadOnceText(bc), "early");
  EXPECT_EQ(ReadExactlyText(bc, 5), "later");

  // ReadBuffer takes only buffered bytes while there are some, then reads
  // the connection itself.
  ASSERT_TRUE(bc->AppendData(Bytes("abc")));
  WriteOrFail(p.client, "def");
  EXPECT_EQ(ReadBufferOnce(bc), "abc");
  EXPECT_EQ(ReadBufferOnce(bc), "def");
}

TEST(BufferedConn, ReadCachedHandsOverOnceThenDetaches) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto bc = NewBufferedConn(p.server);
  WriteOrFail(p.client, "0123456789");
  // Peeking all 10 bytes forces the whole text into the buffer, so the single ReadCached below can
  // hand over everything.
  ASSERT_EQ(Text(RunSync(PeekOf(bc, 10)).data), "0123456789");

  buf::Buffer cached;
  ASSERT_TRUE(bc->ReadCached(cached));
  EXPECT_EQ(Text(cached.Bytes()), "0123456789");
  EXPECT_EQ(cached.Start(), 0u);
  EXPECT_FALSE(cached.IsManaged());
  EXPECT_EQ(bc->Buffered(), 0u);
  EXPECT_TRUE(bc->ReaderReplaceable());
  ASSERT_NE(bc->Reader(), nullptr);  // still attached until a call finds nothing

  buf::Buffer none;
  // The buffer was emptied by the previous call, so this one finds nothing and drops the reader.
  // From here on the wrapper only forwards to the connection, and the operations that need a
  // buffer are refused.
  EXPECT_FALSE(bc->ReadCached(none));
  EXPECT_EQ(bc->Reader(), nullptr);
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_FALSE(bc->ReadCached(none));  // it never reattaches

  // Detached: reads go to the connection, buffer operations serve no more.
  WriteOrFail(p.client, "direct");
  EXPECT_EQ(ReadExactlyText(bc, 6), "direct");
  EXPECT_FALSE(bc->AppendData(Bytes("x")));
  EXPECT_EQ(RunSync(PeekOf(bc, 1)).err, ErrReaderDetached());
  EXPECT_EQ(bc->UnreadByte(), ErrReaderDetached());
  WriteOrFail(p.client, "buf");
  EXPECT_EQ(ReadBufferOnce(bc), "buf");
}

// The room is 4096 less the unread bytes, wherever they lie. With 4000 appended and 1000 read,
// 3000 are unread and 1096 fit, although only 96 are free at the end; the unread bytes must slide
// to the front first. 1097 is one too many.
TEST(BufferedConn, AppendDataBoundaries) {
  constexpr size_t L = 4096;
  struct Case {
    const char* name;
    size_t preload;   // bytes appended first (w)
    size_t consumed;  // of them read before (r)
    size_t append;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the room, no slide", 1000, 0, L - 1000, true},
      {"exactly the room, slides the unread bytes", 4000, 1000, L - 3000, true},
      {"one byte more than the room", 4000, 1000, L - 3000 + 1, false},
      {"full buffer of a fresh reader", 0, 0, L, true},
      {"one byte over a fresh reader", 0, 0, L + 1, false},
      {"zero bytes", 4000, 1000, 0, true},
      {"zero bytes into a full buffer", L, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is ever written to b, so whatever is read in this test must have come from the
    // buffer.
    auto [a, b] = deadline::Pipe();
    auto bc = NewBufferedConn(a);
    std::string pre(c.preload, '\0'), add(c.append, '\0');
    // Lower case for the first bytes and upper case for the appended ones, in a repeating pattern,
    // so a wrong offset or order shows up in the comparison.
    for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<char>('a' + i % 26);
    for (size_t i = 0; i < add.size(); ++i) add[i] = static_cast<char>('A' + i % 26);
    ASSERT_TRUE(bc->AppendData(Bytes(pre)));
    if (c.consumed) {
      ASSERT_EQ(ReadOnceText(bc, c.consumed), pre.substr(0, c.consumed));
    }

    EXPECT_EQ(bc->AppendData(Bytes(add)), c.ok);
    // A refused append must leave the buffer as it was: no part of the new bytes is taken.
    const std::string want = pre.substr(c.consumed) + (c.ok ? add : "");
    EXPECT_EQ(bc->Buffered(), want.size());
    // With nothing buffered, a read would go to the silent pipe and wait. That happens in the case
    // that goes one byte over a fresh reader.
    if (!want.empty()) {
      EXPECT_EQ(ReadOnceText(bc, L), want);  // one read: all of it is buffered
    }
  }
}

TEST(BufferedConn, WarpConnWithBioReader) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  // No reader, or one without unread bytes: the connection as it is.
  EXPECT_EQ(WarpConnWithBioReader(p.server, nullptr), p.server);
  auto empty = std::make_shared<BufferedReader>(p.server);
  EXPECT_EQ(WarpConnWithBioReader(p.server, empty), p.server);

  // A parser read "HEAD" and left the rest in its reader.
  auto reader = std::make_shared<BufferedReader>(p.server);
  WriteOrFail(p.client, "HEADbody");
  // The peek pulls all 8 bytes off the socket and the discard drops "HEAD". "body" now exists only
  // inside this reader, so using the bare socket from here on would lose it.
  auto head = RunSync(reader->Peek(8));
  ASSERT_FALSE(head.err);
  ASSERT_EQ(RunSync(reader->Discard(4)).discarded, 4u);

  auto warped = WarpConnWithBioReader(p.server, reader);
  auto bc = std::dynamic_pointer_cast<BufferedConn>(warped);
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->Peeked());
  EXPECT_EQ(bc->Reader(), reader);
  EXPECT_EQ(bc->Upstream(), p.server);
  EXPECT_EQ(WarpConnWithBioReader(bc, reader), bc);  // already over that very reader
  // The second reader holds no bytes, so the rule for an empty reader applies and the connection
  // comes back unchanged.
  EXPECT_EQ(WarpConnWithBioReader(bc, std::make_shared<BufferedReader>(p.server)), bc);

  WriteOrFail(p.client, "tail");
  // The first read gives only what the parser left behind, even if "tail" has already arrived; the
  // next one goes to the socket.
  EXPECT_EQ(ReadOnceText(bc), "body");
  EXPECT_EQ(ReadExactlyText(bc, 4), "tail");
}

// CachedConn

TEST(CachedConn, ShortReadsThenTheConnection) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto cc = NewCachedConn(p.server, Vec("abcdef"));
  EXPECT_EQ(cc->Upstream(), p.server);
  EXPECT_FALSE(cc->ReaderReplaceable());
  EXPECT_EQ(ReadOnceText(cc, 4), "abcd");
  EXPECT_FALSE(cc->ReaderReplaceable());
  // Two of the six bytes are left, so a read of 4 returns just those and does not top up from the
  // socket. With the cache used up, the read side may be bypassed.
  EXPECT_EQ(ReadOnceText(cc, 4), "ef");
  EXPECT_TRUE(cc->ReaderReplaceable());
  WriteOrFail(p.client, "own");
  EXPECT_EQ(ReadExactlyText(cc, 3), "own");
  buf::Buffer none;
  EXPECT_FALSE(cc->ReadCached(none));
}

TEST(CachedConn, ReadCachedOnceAndReadBufferSkipsTheCache) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto cc = NewCachedConn(p.server, Vec("xyz"));
  // ReadBuffer reads the connection: the copier takes the cache by ReadCached.
  WriteOrFail(p.client, "zz");
  EXPECT_EQ(ReadBufferOnce(cc), "zz");

  buf::Buffer cached;
  // The earlier ReadBuffer left the cache alone, so all three bytes are still here. A caller that
  // wants them in order must take the cache before it uses ReadBuffer.
  ASSERT_TRUE(cc->ReadCached(cached));
  EXPECT_EQ(Text(cached.Bytes()), "xyz");
  EXPECT_EQ(cached.Start(), 0u);
  EXPECT_FALSE(cached.IsManaged());
  EXPECT_TRUE(cc->ReaderReplaceable());
  buf::Buffer none;
  EXPECT_FALSE(cc->ReadCached(none));

  auto empty = NewCachedConn(p.server, {});
  EXPECT_TRUE(empty->ReaderReplaceable());
  EXPECT_FALSE(empty->ReadCached(none));
}

// earlyConn

TEST(EarlyConn, FailedResponseFailsEveryReadAndRunsOnce) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto calls = std::make_shared<std::atomic<int>>(0);
  const Error bad = Error::New("bad response");
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine frame,
  // so that object has to stay alive until the call has finished.
  ResponseFunc check = [calls, bad]() -> awaitable<Error> {
    calls->fetch_add(1);
    co_return bad;
  };
  auto ec = NewEarlyConn(p.client, check);
  EXPECT_FALSE(ec->Success());
  // Before the response is known the read side cannot be skipped yet, but it may become skippable.
  // The failure below does not change either answer.
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->WriterReplaceable());

  WriteOrFail(p.server, "unread");  // never reached: reads fail before reading
  EXPECT_EQ(ReadOnceText(ec), "error: bad response");
  EXPECT_EQ(ReadBufferOnce(ec), "error: bad response");
  EXPECT_EQ(RunSync(ResponseOf(ec)), bad);
  // Two reads and a direct Response call were made, yet the check ran once; its stored error
  // answered the later calls.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_FALSE(ec->Success());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  EXPECT_FALSE(ec->ReaderReplaceable());

  // Writes are not affected.
  WriteOrFail(ec, "still");
  EXPECT_EQ(ReadExactlyText(p.server, 5), "still");
}

// Reads at most the missing part of the two bytes, so payload that follows "OK" directly is left
// for the connection's own reader.
awaitable<Error> ReadOkResponse(StreamConnPtr c, std::shared_ptr<std::atomic<int>> calls) {
  calls->fetch_add(1);
  std::string got;
  while (got.size() < 2) {
    auto part = co_await ReadStr(c, 2 - got.size());
    if (!part.ok()) co_return part.error();
    got += *part;
  }
  if (got != "OK") co_return errorf("unexpected response {}", got);
  co_return Error();
}

TEST(EarlyConnStress, ConcurrentReadersWaitForOneResponse) {
  for (int round = 0; round < 20; ++round) {
    auto p = RunSync(testsupport::ConnectTcpPair());
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto inner = p.client;
    // An ordinary lambda that passes its captures by value as coroutine parameters, so the running
    // check does not depend on the lambda. It reads the socket below the wrapper: a read through
    // the wrapper would itself need the response first.
    ResponseFunc check = [inner, calls]() { return ReadOkResponse(inner, calls); };
    auto ec = NewEarlyConn(p.client, check);

    std::vector<std::future<Error>> waiting;
    // All four calls are started before the peer sends "OK", so none of them can find a finished
    // response at the start.
    for (int i = 0; i < 4; ++i) waiting.push_back(Start(ResponseOf(ec)));
    WriteOrFail(p.server, "OK");
    for (auto& w : waiting) {
      ASSERT_TRUE(Ready(w));
      EXPECT_FALSE(w.get());
    }
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(ec->Success());
    EXPECT_TRUE(ec->ReaderReplaceable());
    // Once the response succeeded, "possibly" gives way to a definite yes and the read side may be
    // bypassed.
    EXPECT_FALSE(ec->ReaderPossiblyReplaceable());

    WriteOrFail(p.server, "data");
    EXPECT_EQ(ReadExactlyText(ec, 4), "data");
    EXPECT_EQ(calls->load(), 1);
  }
}

// refConn

TEST(RefConn, KeepsItsReferenceWhileACallRuns) {
  auto [a, b] = deadline::Pipe();
  auto owner = std::make_shared<std::string>("transport");
  // A weak pointer watches the object without keeping it alive. After owner.reset() below, the
  // wrapper holds the only reference.
  std::weak_ptr<std::string> watch = owner;
  auto rc = NewRefConn(a, owner);
  owner.reset();
  EXPECT_EQ(rc->Upstream(), a);
  EXPECT_TRUE(rc->ReaderReplaceable());
  EXPECT_TRUE(rc->WriterReplaceable());
  EXPECT_EQ(rc->LocalAddr()->Network(), "pipe");

  // A read in flight holds the reference after the wrapper is gone.
  auto pending = Start(ReadStr(rc, 16));
  // Drops the test's handle only. The pending ReadStr has its own copy of the pointer in its
  // frame, which keeps the wrapper, and through it the reference, alive until the read ends.
  rc.reset();
  EXPECT_FALSE(watch.expired());
  WriteOrFail(b, "late");
  ASSERT_TRUE(Ready(pending));
  auto got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "late");
  EXPECT_TRUE(watch.expired());
}

TEST(RefConn, PassesIOAndClose) {
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto rc = NewRefConn(p.client, std::make_shared<int>(7));
  // The reference is stored without its type, so whoever casts it back must know what was put in.
  EXPECT_EQ(*std::static_pointer_cast<int>(rc->Ref()), 7);
  EXPECT_EQ(rc->RemoteAddr()->String(), p.server->LocalAddr()->String());
  WriteOrFail(rc, "ping");
  EXPECT_EQ(ReadExactlyText(p.server, 4), "ping");
  WriteOrFail(p.server, "pong");
  EXPECT_EQ(ReadExactlyText(rc, 4), "pong");
  EXPECT_FALSE(rc->Close());
  EXPECT_TRUE(ReadOnceText(p.client).starts_with("error:"));  // closing the wrapper closed the socket
}

// bindPacketConn

class NoAddrDatagram final : public DatagramConn {
 public:
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t>) override { co_return ErrEof(); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override { co_return b.size(); }
  Error Close() override { return Error(); }
};

TEST(BindPacketConn, StreamToOnePeerOverUdp) {
  auto a = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  auto peer = socket::UdpConn::Listen({IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(a.ok() && peer.ok());
  auto bound = NewBindPacketConn(*a, (*peer)->LocalAddr());
  EXPECT_TRUE(std::dynamic_pointer_cast<packet::enhanceUDPConn>(bound->PacketConn()));
  EXPECT_EQ(bound->RemoteAddr(), (*peer)->LocalAddr());
  EXPECT_EQ(bound->LocalAddr()->String(), (*a)->LocalAddr()->String());
  // Beneath this stream lies a datagram connection that needs an address for each write. There is
  // no stream a caller could use in its place, so neither direction may be bypassed.
  EXPECT_EQ(bound->Upstream(), nullptr);
  EXPECT_FALSE(bound->ReaderReplaceable());
  EXPECT_FALSE(bound->WriterReplaceable());

  WriteOrFail(bound, "ping");
  std::vector<uint8_t> room(64);
  auto got = RunSync((*peer)->ReadFrom(room));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Text(std::span<const uint8_t>(room.data(), got->first)), "ping");
  EXPECT_EQ(got->second->String(), (*a)->LocalAddr()->String());

  static const uint8_t pong[] = {'p', 'o', 'n', 'g'};
  ASSERT_TRUE(RunSync((*peer)->WriteTo(pong, (*a)->LocalAddr())).ok());
  EXPECT_EQ(ReadOnceText(bound), "pong");

  // The datagram side passes to the packet connection.
  ASSERT_TRUE(RunSync((*peer)->WriteTo(pong, (*a)->LocalAddr())).ok());
  // The lending read also reports the sender, which the plain stream read above has no way to
  // return.
  auto lent = RunSync(bound->WaitReadFrom());
  ASSERT_TRUE(lent.ok());
  EXPECT_EQ(Text(lent->data), "pong");
  EXPECT_EQ(lent->from->String(), (*peer)->LocalAddr()->String());
  lent->release();

  EXPECT_FALSE(bound->Close());
  EXPECT_TRUE(ReadOnceText(bound).starts_with("error:"));
}

TEST(BindPacketConn, LocalAddrFallsBackToAnyUdp) {
  auto bound = NewBindPacketConn(std::make_shared<NoAddrDatagram>(), nullptr);
  ASSERT_NE(bound->LocalAddr(), nullptr);
  EXPECT_EQ(bound->LocalAddr()->Network(), "udp");
  EXPECT_EQ(bound->LocalAddr()->String(), "0.0.0.0:0");
}

// The packet layers answer the bypass questions of DatagramConn itself.
TEST(BindPacketConn, PacketLayersAnswerThroughDatagramConn) {
  auto fake = std::make_shared<NoAddrDatagram>();
  // Held through the base type, the layers are asked as a caller that knows only DatagramConn
  // would ask them. An answer that existed only on the derived type would not be found.
  const DatagramConnPtr generic = packet::NewEnhancePacketConn(fake);
  const DatagramConnPtr ref = packet::NewRefPacketConn(fake, nullptr);
  const DatagramConnPtr safe = packet::NewThreadSafePacketConn(fake);
  for (const auto& c : {generic, ref, safe}) EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(generic->WriterReplaceable());
  EXPECT_TRUE(ref->WriterReplaceable());
  EXPECT_FALSE(safe->WriterReplaceable());  // every write must pass its lock
}

// NewDeadlineConn

TEST(DeadlineConn, NoSecondWrapper) {
  auto [a, b] = deadline::Pipe();
  auto p = RunSync(testsupport::ConnectTcpPair());
  auto dl = deadline::NewConn(p.client);

  struct Case {
    const char* name;
    StreamConnPtr conn;
    bool same;
  };
  auto busy = NewBufferedConn(a);
  ASSERT_TRUE(busy->AppendData(Bytes("held")));  // reads do not pass through yet
  const Case cases[] = {
      {"pipe end", a, true},
      {"deadline wrapper", dl, true},
      {"replaceable layer over a pipe end", NewRefConn(b, nullptr), true},
      {"replaceable layers over a deadline wrapper", NewBufferedConn(NewRefConn(dl, nullptr)), true},
      {"buffered bytes in front of a pipe end", busy, false},
      {"plain socket", p.server, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same connection comes back when a stream with its own read deadlines can be reached
    // through layers that let reads pass. The buffered and reference layers over dl are both
    // replaceable, so no wrapper is added; busy still holds 4 bytes, so the pipe end below it does
    // not count.
    auto got = NewDeadlineConn(c.conn);
    if (c.same) {
      EXPECT_EQ(got, c.conn);
    } else {
      auto wrapped = std::dynamic_pointer_cast<deadline::Conn>(got);
      ASSERT_TRUE(wrapped);
      EXPECT_EQ(wrapped->Upstream(), c.conn);
    }
  }
  EXPECT_EQ(NewDeadlineConn(nullptr), nullptr);
}

TEST(DeadlineConn, WrappedConnHonoursReadDeadline) {
  auto [a, b] = deadline::Pipe();
  auto slow = NewCachedConn(a, Vec("c"));  // not replaceable while it holds a byte
  auto dc = NewDeadlineConn(slow);
  ASSERT_TRUE(std::dynamic_pointer_cast<deadline::Conn>(dc));
  EXPECT_EQ(ReadOnceText(dc), "c");
  // The cached byte is gone and nobody writes to b, so only this deadline can end the read.
  ASSERT_FALSE(dc->SetReadDeadline(Clock::now() + 20ms));
  auto r = RunSync(ReadStr(dc, 8));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout());
}

}  // namespace
}  // namespace krav::net
