#include "common/async.hpp"
#include "common/buf/buffer.hpp"
#include "net/conn/layers.hpp"
#include "net/deadline/pipe.hpp"
#include "net/relay/copy.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/addr_convert.hpp"
#include "net/socket/tcp_conn.hpp"

#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/socket.h>

namespace krav::net {
namespace {

using testsupport::Start;
using testsupport::Get;
using testsupport::Bytes;

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using socket::TcpConn;

constexpr auto kRelayWait = 20s;  // bound of every wait; never reached when things work

// ---- running coroutines from the test thread, with bounded waits ----

using testsupport::Await;

bool Done(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Reproducible bytes, different per seed.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Reads until the end of the stream (ErrEof) or, with a limit, until that
// many bytes arrived.
awaitable<Result<std::string>> ReadAll(StreamConnPtr c, size_t limit = SIZE_MAX) {
  std::string out;
  std::vector<uint8_t> b(65536);
  while (out.size() < limit) {
    auto n = co_await c->Read(std::span<uint8_t>(b.data(), std::min(b.size(), limit - out.size())));
    if (!n.ok()) {
      if (n.error() == ErrEof()) co_return out;
      co_return n.error();
    }
    out.append(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

awaitable<Status> WriteAll(StreamConnPtr c, std::string data) {
  auto n = co_await c->Write(Bytes(data));
  if (!n.ok()) co_return n.error();
  co_return Status();
}

// Writes data count times, until the first failure.
awaitable<Status> Feed(StreamConnPtr c, std::string data, int count) {
  for (int i = 0; i < count; ++i) {
    auto n = co_await c->Write(Bytes(data));
    if (!n.ok()) co_return n.error();
  }
  co_return Status();
}

// Writes data and shuts the write side (the whole connection when it cannot
// half-close).
awaitable<Status> Send(StreamConnPtr c, std::string data) {
  auto n = co_await c->Write(Bytes(data));
  if (!n.ok()) co_return n.error();
  closeWrite(*c);
  co_return Status();
}

// ---- connections ----

struct TcpPair {
  std::shared_ptr<TcpConn> dialed, accepted;
};

awaitable<TcpPair> MakeTcpPair() {
  ip::tcp::acceptor acceptor(runtime::IoContext(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  auto to = socket::FromEndpoint(acceptor.local_endpoint());
  auto dialed = co_await TcpConn::Connect(to);
  if (!dialed.ok()) throw std::runtime_error(dialed.error().Message());
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return TcpPair{std::move(*dialed), TcpConn::New(std::move(s))};
}

// client -> left [relay] right -> server, over two loopback TCP pairs.
struct TcpRig {
  std::shared_ptr<TcpConn> client, left, right, server;
};

TcpRig MakeRig() {
  auto a = Await(MakeTcpPair());
  auto b = Await(MakeTcpPair());
  return TcpRig{a.dialed, a.accepted, b.dialed, b.accepted};
}

// ---- layers of the bypass contract ----

// A layer that passes bytes through unchanged and answers the bypass
// questions as the test sets them; it records what went through it.
class Layer : public StreamConn {
 public:
  explicit Layer(StreamConnPtr inner) : inner_(std::move(inner)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    ++reads;
    if (readError) co_return readError;
    co_return co_await inner_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    ++writes;
    co_return co_await inner_->Write(b);
  }
  Error Close() override {
    ++closes;
    return inner_->Close();
  }
  StreamConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return readerReplaceable; }
  bool WriterReplaceable() const override { return writerReplaceable; }

  std::atomic<bool> readerReplaceable{false};
  std::atomic<bool> writerReplaceable{false};
  Error readError;  // set before use: every read fails with it
  std::atomic<int> reads{0}, writes{0}, closes{0};

 protected:
  StreamConnPtr inner_;
};

// A counting layer: counts what is read and written through it, and lets a
// copier bypass it with its counting functions.
class Counter : public Layer {
 public:
  using Layer::Layer;
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await Layer::Read(b);
    if (n.ok()) readBytes += static_cast<int64_t>(*n);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto n = co_await Layer::Write(b);
    if (n.ok()) writtenBytes += static_cast<int64_t>(*n);
    co_return n;
  }
  StreamConnPtr UnwrapReader(std::vector<CountFunc>& counters) override {
    counters.push_back([this](int64_t n) { readBytes += n; });
    return inner_;
  }
  StreamConnPtr UnwrapWriter(std::vector<CountFunc>& counters) override {
    counters.push_back([this](int64_t n) { writtenBytes += n; });
    return inner_;
  }
  std::atomic<int64_t> readBytes{0}, writtenBytes{0};
};

// Holds bytes that its inner connection no longer has (already read from
// it), handed over one chunk per ReadCached; replaceable once empty.
class Cached : public Layer {
 public:
  Cached(StreamConnPtr inner, std::deque<std::string> chunks) : Layer(std::move(inner)), chunks_(std::move(chunks)) {
    writerReplaceable = true;
  }
  bool ReadCached(buf::Buffer& out) override {
    ++asked;
    if (chunks_.empty()) return false;
    current_ = std::move(chunks_.front());
    chunks_.pop_front();
    out = buf::Buffer::As(std::span<uint8_t>(reinterpret_cast<uint8_t*>(current_.data()), current_.size()));
    return true;
  }
  bool ReaderReplaceable() const override { return chunks_.empty(); }
  int asked = 0;

 private:
  std::deque<std::string> chunks_;
  std::string current_;  // viewed by the last handed-over buffer
};

// Becomes replaceable on one side after `rounds` reads or writes went
// through it; until then it says it may become so.
class Late : public Layer {
 public:
  Late(StreamConnPtr inner, bool readSide, int rounds) : Layer(std::move(inner)), readSide_(readSide), rounds_(rounds) {
    if (readSide_) writerReplaceable = true; else readerReplaceable = true;
  }
  bool ReaderPossiblyReplaceable() const override {
    if (!readSide_) return false;
    ++asked;
    return reads < rounds_;
  }
  bool WriterPossiblyReplaceable() const override {
    if (readSide_) return false;
    ++asked;
    return writes < rounds_;
  }
  bool ReaderReplaceable() const override { return readSide_ ? reads >= rounds_ : true; }
  bool WriterReplaceable() const override { return readSide_ ? true : writes >= rounds_; }
  mutable std::atomic<int> asked{0};

 private:
  bool readSide_;
  int rounds_;
};

// A protocol layer: answers NeedHandshake and takes handshake failures.
class Handshaker : public Layer {
 public:
  using Layer::Layer;
  std::optional<bool> NeedHandshake() const override { return need; }
  bool OffersHandshakeFailure() const override { return offers; }
  awaitable<Status> HandshakeFailure(Error err) override {
    reported.push_back(err);
    co_return reportError;
  }
  std::optional<bool> need;
  bool offers = false;
  Error reportError;
  std::vector<Error> reported;
};

// A layer that cannot half-close, although what it wraps can.
class NoHalfClose : public Layer {
 public:
  using Layer::Layer;
  Error CloseWrite() override { return ErrCloseWriteUnsupported(); }
};

const Error& ErrBoom() {
  static const Error& e = *new Error(Error::New("boom"));
  return e;
}

// ---- layer searches ----

TEST(ConnLayers, NeedHandshakeTakesTheFirstAnswer) {
  auto [a, b] = deadline::Pipe();
  auto asking = [](std::optional<bool> outer, std::optional<bool> inner, StreamConnPtr base) {
    auto in = std::make_shared<Handshaker>(base);
    in->need = inner;
    auto mid = std::make_shared<Layer>(in);
    auto out = std::make_shared<Handshaker>(mid);
    out->need = outer;
    return NeedHandshake(*out);
  };
  struct Case {
    std::optional<bool> outer, inner;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, true, true},
      {false, true, false},
      {true, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(asking(c.outer, c.inner, a), c.want);
  EXPECT_FALSE(NeedHandshake(*a));
}

TEST(ConnLayers, CloseWriteShutsTheFirstCapableLayerOrCloses) {
  struct Case {
    const char* name;
    bool wrap, refuse;  // a plain layer above; a layer that cannot half-close
    bool wantOpen;      // only the write side was shut
  } cases[] = {
      {"socket", false, false, true},
      {"layer over socket", true, false, true},
      {"refusing layer", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Await(MakeTcpPair());
    StreamConnPtr conn = p.dialed;
    if (c.wrap) conn = std::make_shared<Layer>(conn);
    if (c.refuse) conn = std::make_shared<NoHalfClose>(conn);
    closeWrite(*conn);
    auto atPeer = Await(ReadAll(p.accepted));
    ASSERT_TRUE(atPeer.ok()) << atPeer.error().Message();
    EXPECT_EQ(*atPeer, "");
    EXPECT_EQ(p.dialed->NativeHandle() >= 0, c.wantOpen);
    if (c.wantOpen) {  // the read side still works
      ASSERT_TRUE(Await(Send(p.accepted, "back")).ok());
      EXPECT_EQ(*Await(ReadAll(p.dialed)), "back");
    }
  }
  // The in-memory pipe cannot half-close: it is closed completely.
  auto [a, b] = deadline::Pipe();
  closeWrite(*a);
  EXPECT_EQ(*Await(ReadAll(b)), "");
  EXPECT_TRUE(Await(WriteAll(b, "x")).error().Is(deadline::ErrClosedPipe()));
}

// ---- the stream copy ----

TEST(StreamCopy, CountsEveryChunkThroughBypassedCounters) {
  // source: counter > cached "head" > counter > socket. The upper counter
  // sees the handed-over bytes, the lower one only what came from below it.
  const std::string head = "cached-head:";
  const std::string body = Pattern(3 << 20, 7);
  for (bool toPipe : {false, true}) {
    SCOPED_TRACE(toPipe ? "to pipe" : "to socket");
    auto in = Await(MakeTcpPair());
    auto lower = std::make_shared<Counter>(in.accepted);
    auto cached = std::make_shared<Cached>(lower, std::deque<std::string>{head});
    auto upper = std::make_shared<Counter>(cached);

    StreamConnPtr sink, far;
    if (toPipe) {
      std::tie(sink, far) = deadline::Pipe();
    } else {
      auto out = Await(MakeTcpPair());
      sink = out.dialed;
      far = out.accepted;
    }
    auto dst = std::make_shared<Counter>(sink);

    auto received = Start(ReadAll(far));
    auto copy = Start(Copy(upper, dst));
    ASSERT_TRUE(Await(Send(in.dialed, body)).ok());
    CopyResult r = Get(copy);
    ASSERT_FALSE(r.err) << r.err.Message();
    closeWrite(*sink);
    auto got = Get(received);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == head + body);

    const auto total = static_cast<int64_t>(head.size() + body.size());
    EXPECT_EQ(r.bytes, total);
    EXPECT_EQ(r.path, toPipe ? CopyPath::Buffer : CopyPath::Splice);
    EXPECT_EQ(upper->readBytes, total);
    EXPECT_EQ(lower->readBytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(dst->writtenBytes, total);
    // Counted without a byte going through the counting layers themselves.
    EXPECT_EQ(upper->reads + lower->reads + dst->writes, 0);
  }
}

TEST(StreamCopy, HandsOverCachedBytesLayerByLayerBeforeReading) {
  auto in = Await(MakeTcpPair());
  auto out = Await(MakeTcpPair());
  auto inner = std::make_shared<Cached>(in.accepted, std::deque<std::string>{"C", "D"});
  auto outer = std::make_shared<Cached>(inner, std::deque<std::string>{"A", "B"});
  auto received = Start(ReadAll(out.accepted));
  auto copy = Start(Copy(outer, out.dialed));
  ASSERT_TRUE(Await(Send(in.dialed, "E")).ok());
  CopyResult r = Get(copy);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, 5);
  closeWrite(*out.dialed);
  EXPECT_EQ(*Get(received), "ABCDE");
  EXPECT_EQ(outer->asked, 3);  // two chunks, then none
  EXPECT_EQ(inner->asked, 3);
  EXPECT_EQ(outer->reads + inner->reads, 0);
  EXPECT_EQ(r.path, CopyPath::Splice);
}

TEST(StreamCopy, ExaminesPossiblyReplaceableLayersAfterEachBuffer) {
  struct Case {
    bool readSide;
    int rounds;  // after these the layer is replaceable; 1000: never here
    CopyPath wantPath;
  } cases[] = {
      {true, 3, CopyPath::Splice},
      {false, 3, CopyPath::Splice},
      {true, 1000, CopyPath::Buffer},
      {false, 1000, CopyPath::Buffer},
  };
  const std::string body = Pattern(2 << 20, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.readSide ? "reader" : "writer") << " rounds " << c.rounds);
    auto in = Await(MakeTcpPair());
    auto out = Await(MakeTcpPair());
    StreamConnPtr src = in.accepted, dst = out.dialed;
    std::shared_ptr<Late> late;
    if (c.readSide)
      src = late = std::make_shared<Late>(src, true, c.rounds);
    else
      dst = late = std::make_shared<Late>(dst, false, c.rounds);

    auto received = Start(ReadAll(out.accepted));
    auto copy = Start(Copy(src, dst));
    // At most 32 KiB per buffer: more buffers than the limit of rounds.
    auto sending = Start(WriteAll(in.dialed, body));
    ASSERT_TRUE(Get(sending).ok());
    closeWrite(*in.dialed);
    CopyResult r = Get(copy);
    ASSERT_FALSE(r.err) << r.err.Message();
    closeWrite(*out.dialed);
    auto got = Get(received);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == body);
    EXPECT_EQ(r.path, c.wantPath);
    const int through = c.readSide ? late->reads.load() : late->writes.load();
    if (c.rounds < 1000) {
      EXPECT_EQ(through, c.rounds);
    } else {
      EXPECT_LE(late->asked, kMaxReplaceableRounds);
      EXPECT_GT(through, kMaxReplaceableRounds);  // the rest went through it in bulk
    }
  }
}

TEST(StreamCopy, ReportsAFailureBeforeTheFirstByteToTheHandshakeLayer) {
  const Error reportFailed = Error::New("reply failed");
  struct Case {
    const char* name;
    bool dataFirst;  // a byte reached the destination before the failure
    Error reportError;
    size_t wantReports;
  } cases[] = {
      {"report accepted", false, Error(), 1},
      {"report failed", false, reportFailed, 1},
      {"after data", true, Error(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Await(MakeTcpPair());
    auto out = Await(MakeTcpPair());
    auto proto = std::make_shared<Handshaker>(in.accepted);
    proto->offers = true;
    proto->reportError = c.reportError;
    auto outer = std::make_shared<Layer>(proto);  // the search goes below it
    outer->readerReplaceable = true;

    auto copy = Start(Copy(outer, out.dialed));
    if (c.dataFirst) {
      ASSERT_TRUE(Await(WriteAll(in.dialed, "hello")).ok());
      EXPECT_EQ(*Await(ReadAll(out.accepted, 5)), "hello");
    }
    ASSERT_FALSE(in.accepted->SetReadDeadline(Clock::now() - 1s));  // the read fails now
    CopyResult r = Get(copy);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Timeout());
    ASSERT_EQ(proto->reported.size(), c.wantReports);
    if (c.wantReports) {
      EXPECT_TRUE(proto->reported[0].Timeout());
    }
    EXPECT_EQ(r.err.Is(reportFailed), static_cast<bool>(c.reportError));
    if (c.reportError) {
      EXPECT_NE(r.err.Message().find("\nreply failed"), std::string::npos);
    }
    EXPECT_EQ(r.bytes, c.dataFirst ? 5 : 0);
  }
}

TEST(StreamCopy, SpliceHonoursCloseDeadlinesAndAGonePeer) {
  enum Action { CloseSource, SourceDeadline, CloseDestination, PeerGone };
  for (Action a : {CloseSource, SourceDeadline, CloseDestination, PeerGone}) {
    SCOPED_TRACE(a);
    auto in = Await(MakeTcpPair());
    auto out = Await(MakeTcpPair());
    auto copy = Start(Copy(in.accepted, out.dialed));
    ASSERT_TRUE(Await(WriteAll(in.dialed, "first")).ok());
    EXPECT_EQ(*Await(ReadAll(out.accepted, 5)), "first");  // the copy is under way
    std::thread other([&] {
      if (a == CloseSource) (void)in.accepted->Close();
      if (a == SourceDeadline) (void)in.accepted->SetReadDeadline(Clock::now() - 1s);
      if (a == CloseDestination) (void)out.dialed->Close();
      if (a == PeerGone) (void)out.accepted->Close();
    });
    other.join();
    std::future<Status> feeding;
    if (a == CloseDestination || a == PeerGone) {
      // The failure shows at the next write; splicing into a socket whose
      // peer is gone must not raise SIGPIPE.
      feeding = Start(Feed(in.dialed, Pattern(64 << 10, 5), 200));
    }
    CopyResult r = Get(copy);
    if (feeding.valid()) {
      (void)in.dialed->Close();  // the copy no longer reads: unblock the feeder
      (void)Get(feeding);
    }
    EXPECT_EQ(r.path, CopyPath::Splice);
    ASSERT_TRUE(r.err);
    if (a == CloseSource || a == CloseDestination) {
      EXPECT_TRUE(r.err.Is(ErrClosed())) << r.err.Message();
    } else if (a == SourceDeadline) {
      EXPECT_TRUE(r.err.Is(ErrTimeout())) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message().rfind("write tcp ", 0), 0u) << r.err.Message();
    }
    EXPECT_GE(r.bytes, 5);
  }
}

// The pipe descriptors this process holds.
int OpenPipes() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// A spliced copy that waits for its source gives its kernel pipe back: many
// idle relayed connections cost their sockets, not two pipe ends each.
TEST(StreamCopy, IdleSplicingCopiesHoldNoPipes) {
  constexpr int kCopies = 200;
  const int before = OpenPipes();
  struct Idle {
    TcpPair in, out;
    std::future<CopyResult> copy;
  };
  std::vector<Idle> idle;
  for (int i = 0; i < kCopies; ++i) {
    Idle c{Await(MakeTcpPair()), Await(MakeTcpPair()), {}};
    c.copy = Start(Copy(c.in.accepted, c.out.dialed));
    ASSERT_TRUE(Await(WriteAll(c.in.dialed, "ping")).ok());
    ASSERT_EQ(*Await(ReadAll(c.out.accepted, 4)), "ping");
    idle.push_back(std::move(c));
  }
  // Each copy gives its pipe back right after its write; the pool keeps a few.
  auto deadline = std::chrono::steady_clock::now() + kRelayWait;
  while (OpenPipes() - before >= kCopies && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LT(OpenPipes() - before, kCopies);
  // They still splice when bytes come again.
  for (auto& c : idle) {
    ASSERT_TRUE(Await(WriteAll(c.in.dialed, "pong")).ok());
    ASSERT_EQ(*Await(ReadAll(c.out.accepted, 4)), "pong");
    closeWrite(*c.in.dialed);
  }
  for (auto& c : idle) {
    CopyResult r = Get(c.copy);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.bytes, 8);
    EXPECT_EQ(r.path, CopyPath::Splice);
  }
}

// A writer that wants room around the data; it records the buffers it got.
class Headroom : public Layer {
 public:
  using Layer::Layer;
  size_t FrontHeadroom() const override { return 16; }
  size_t RearHeadroom() const override { return 8; }
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override {
    buf::Buffer owned = std::move(b);
    minFront = std::min(minFront, owned.Start());
    minRear = std::min(minRear, owned.FreeLen());
    maxLen = std::max(maxLen, owned.Len());
    allManaged = allManaged && owned.IsManaged();
    auto n = co_await inner_->Write(owned.Bytes());
    if (!n.ok()) co_return n.error();
    co_return Status();
  }
  size_t minFront = SIZE_MAX, minRear = SIZE_MAX, maxLen = 0;
  bool allManaged = true;
};

TEST(StreamCopy, HandsPooledBuffersWithTheWritersHeadroom) {
  const std::string body = Pattern(1 << 20, 9);
  for (bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "pipe source (read waiter)" : "socket source");
    StreamConnPtr src, feed;
    if (fromPipe) {
      std::tie(src, feed) = deadline::Pipe();
    } else {
      auto in = Await(MakeTcpPair());
      src = in.accepted;
      feed = in.dialed;
    }
    auto out = Await(MakeTcpPair());
    auto dst = std::make_shared<Headroom>(out.dialed);
    auto received = Start(ReadAll(out.accepted));
    auto copy = Start(Copy(src, dst));
    ASSERT_TRUE(Await(Send(feed, body)).ok());
    CopyResult r = Get(copy);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.path, CopyPath::Buffer);
    closeWrite(*out.dialed);
    auto got = Get(received);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == body);
    EXPECT_GE(dst->minFront, 16u);
    EXPECT_GE(dst->minRear, 8u);
    EXPECT_LE(dst->maxLen, kCopyBufferSize);
    EXPECT_TRUE(dst->allManaged);
  }
}

// A source that is no socket: each read gives what is left of its current
// segment, as far as the read's room goes, and records that room.
class Segments final : public StreamConn {
 public:
  explicit Segments(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    asked.push_back(b.size());
    while (at_ < segments_.size() && off_ == segments_[at_].size()) {
      ++at_;
      off_ = 0;
    }
    if (at_ == segments_.size()) co_return ErrEof();
    size_t n = std::min(b.size(), segments_[at_].size() - off_);
    std::memcpy(b.data(), segments_[at_].data() + off_, n);
    off_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error Close() override { return Error(); }
  std::vector<size_t> asked;

 private:
  std::vector<std::string> segments_;
  size_t at_ = 0, off_ = 0;
};

TEST(StreamCopy, ReadsThatComeBackFullMoveLargerPiecesIntoASocketUntilOneIsShort) {
  const std::string burst = Pattern(1 << 20, 3), trickle = Pattern(100, 4), again = Pattern(1 << 20, 5);
  auto src = std::make_shared<Segments>(std::vector<std::string>{burst, trickle, again});
  auto out = Await(MakeTcpPair());
  auto received = Start(ReadAll(out.accepted));
  CopyResult r = Await(Copy(src, out.dialed));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, int64_t(burst.size() + trickle.size() + again.size()));
  closeWrite(*out.dialed);
  auto got = Get(received);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == burst + trickle + again);
  // A pooled piece first; once it came back full, bulk pieces until the
  // short read of the trickle, after which the copy starts over pooled.
  const std::vector<size_t> want = {kCopyBufferSize, kBulkPieceSize, kBulkPieceSize, kBulkPieceSize,
                                    kBulkPieceSize, kBulkPieceSize, kCopyBufferSize, kBulkPieceSize};
  ASSERT_GE(src->asked.size(), want.size());
  EXPECT_EQ(std::vector<size_t>(src->asked.begin(), src->asked.begin() + ptrdiff_t(want.size())), want);
}

// A TcpConn over a descriptor that splice(2) refuses (an eventfd): the copy
// takes the buffer path, whose socket calls then fail on it.
TEST(StreamCopy, FallsBackToBuffersWhereSpliceIsRefused) {
  for (bool refusingSource : {true, false}) {
    SCOPED_TRACE(refusingSource ? "source" : "destination");
    ip::tcp::socket s(runtime::IoContext());
    int efd = ::eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    s.assign(ip::tcp::v4(), efd);
    auto odd = TcpConn::New(std::move(s));
    auto p = Await(MakeTcpPair());
    if (!refusingSource) {
      ASSERT_TRUE(Await(WriteAll(p.dialed, "data")).ok());
    }
    CopyResult r = refusingSource ? Await(Copy(odd, p.accepted)) : Await(Copy(p.accepted, odd));
    EXPECT_EQ(r.path, CopyPath::Buffer);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find("non-socket"), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.bytes, 0);
  }
}

// ---- the relay ----

TEST(Relay, LeftEndingAtOnceShutsRightAndRightStillReachesLeft) {
  auto rig = MakeRig();
  auto relay = Start(Relay(rig.left, rig.right));
  ASSERT_FALSE(rig.client->CloseWrite());
  // The server reads the end before it sent anything.
  EXPECT_EQ(*Await(ReadAll(rig.server)), "");
  EXPECT_FALSE(Done(relay));
  const std::string data = Pattern(2 << 20, 11);
  auto sending = Start(Send(rig.server, data));
  auto got = Await(ReadAll(rig.client));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == data);
  ASSERT_TRUE(Get(sending).ok());
  Get(relay);
  EXPECT_EQ(rig.left->NativeHandle(), -1);
  EXPECT_EQ(rig.right->NativeHandle(), -1);
}

TEST(Relay, DestinationWithoutHalfCloseIsClosedCompletely) {
  auto in = Await(MakeTcpPair());
  auto [right, far] = deadline::Pipe();
  auto relay = Start(Relay(in.accepted, right));
  auto farRead = Start(ReadAll(far));
  ASSERT_TRUE(Await(Send(in.dialed, "bye")).ok());
  EXPECT_EQ(*Get(farRead), "bye");
  // Closed, not shut: nothing can be written back ...
  EXPECT_TRUE(Await(WriteAll(far, "late")).error().Is(deadline::ErrClosedPipe()));
  // ... and the other direction ended too, closing left.
  auto atClient = Await(ReadAll(in.dialed));
  ASSERT_TRUE(atClient.ok()) << atClient.error().Message();
  EXPECT_EQ(*atClient, "");
  Get(relay);
  EXPECT_EQ(in.accepted->NativeHandle(), -1);
}

TEST(Relay, ReadErrorOnRightClosesBoth) {
  auto rig = MakeRig();
  auto broken = std::make_shared<Layer>(rig.right);
  broken->readError = ErrBoom();
  auto relay = Start(Relay(rig.left, broken));
  // right->left failed: left is closed, so the client reads the end ...
  EXPECT_EQ(*Await(ReadAll(rig.client)), "");
  // ... left->right then fails on the closed left and right is closed.
  Get(relay);
  EXPECT_EQ(rig.left->NativeHandle(), -1);
  EXPECT_EQ(rig.right->NativeHandle(), -1);
  EXPECT_GE(broken->closes, 1);
  EXPECT_EQ(*Await(ReadAll(rig.server)), "");
}

TEST(Relay, HalfClosesEachDirectionOnItsOwn) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client first" : "server first");
    auto rig = MakeRig();
    auto relay = Start(Relay(rig.left, rig.right));
    auto first = clientFirst ? rig.client : rig.server;
    auto second = clientFirst ? rig.server : rig.client;
    ASSERT_TRUE(Await(Send(first, "one way")).ok());
    EXPECT_EQ(*Await(ReadAll(second)), "one way");
    EXPECT_FALSE(Done(relay));
    ASSERT_TRUE(Await(Send(second, "other way")).ok());
    EXPECT_EQ(*Await(ReadAll(first)), "other way");
    Get(relay);
    EXPECT_EQ(rig.left->NativeHandle(), -1);
    EXPECT_EQ(rig.right->NativeHandle(), -1);
  }
}

// Resets the connection: the peer reads ECONNRESET, not the end.
void Reset(const std::shared_ptr<TcpConn>& c) {
  (void)c->TryNative(socket::Dir::Write, [](int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  (void)c->Close();
}

TEST(Relay, APeerResetReachesTheOtherPeerAsAReset) {
  for (bool serverResets : {true, false}) {
    SCOPED_TRACE(serverResets ? "upstream resets" : "client resets");
    auto rig = MakeRig();
    auto relay = Start(Relay(rig.left, rig.right));
    auto resetting = serverResets ? rig.server : rig.client;
    auto other = serverResets ? rig.client : rig.server;
    // Some bytes first, so the cut comes in the middle of a transfer.
    ASSERT_TRUE(Await(WriteAll(resetting, "partial")).ok());
    EXPECT_EQ(*Await(ReadAll(other, 7)), "partial");
    Reset(resetting);
    auto rest = Await(ReadAll(other));
    ASSERT_FALSE(rest.ok()) << "the cut-off transfer looked complete";
    EXPECT_TRUE(rest.error().Is(socket::ErrConnectionReset())) << rest.error().Message();
    Get(relay);
    EXPECT_EQ(rig.left->NativeHandle(), -1);
    EXPECT_EQ(rig.right->NativeHandle(), -1);
  }
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A peer that never finishes after the other side did holds the pair only
// for the half-close time; then both close and the descriptors return.
TEST(Relay, TheHalfCloseTimeEndsAPairWhoseOtherSideNeverFinishes) {
  SetHalfCloseTimeout(200ms);
  auto halfClosedPair = [](bool clientFinishes) {
    SCOPED_TRACE(clientFinishes ? "client sent FIN, upstream silent" : "upstream sent FIN, client silent");
    auto rig = MakeRig();
    auto relay = Start(Relay(rig.left, rig.right));
    auto finishing = clientFinishes ? rig.client : rig.server;
    auto silent = clientFinishes ? rig.server : rig.client;
    ASSERT_TRUE(Await(Send(finishing, "last words")).ok());
    EXPECT_EQ(*Await(ReadAll(silent, 10)), "last words");
    // The silent peer neither writes nor closes: the relay still ends.
    Get(relay);
    EXPECT_EQ(rig.left->NativeHandle(), -1);
    EXPECT_EQ(rig.right->NativeHandle(), -1);
    EXPECT_EQ(*Await(ReadAll(finishing)), "");
    (void)rig.client->Close();
    (void)rig.server->Close();
  };
  // One pass first: the splice pipe pool and the runtime's timer keep their
  // descriptors for the process, they are not the pair's.
  halfClosedPair(true);
  size_t before = OpenDescriptors();
  for (bool clientFinishes : {true, false}) halfClosedPair(clientFinishes);
  SetHalfCloseTimeout(kDefaultHalfCloseTimeout);
  EXPECT_EQ(OpenDescriptors(), before);
}

// Megabytes both ways at once, checked byte for byte: over two TCP pairs
// (spliced) and with the in-memory pipe as right (pooled buffers, the pipe
// read as a read waiter).
TEST(Relay, MovesMegabytesBothWays) {
  for (bool pipeRight : {false, true}) {
    SCOPED_TRACE(pipeRight ? "pipe" : "tcp");
    auto in = Await(MakeTcpPair());
    StreamConnPtr client = in.dialed, left = in.accepted, right, server;
    if (pipeRight) {
      std::tie(right, server) = deadline::Pipe();
    } else {
      auto out = Await(MakeTcpPair());
      right = out.dialed;
      server = out.accepted;
    }
    const std::string up = Pattern(6 << 20, 21), down = Pattern(5 << 20, 22);
    auto relay = Start(Relay(left, right));
    auto upWrite = Start(WriteAll(client, up));
    auto downWrite = Start(WriteAll(server, down));
    auto upRead = Start(ReadAll(server, up.size()));
    auto downRead = Start(ReadAll(client, down.size()));
    ASSERT_TRUE(Get(upWrite).ok());
    ASSERT_TRUE(Get(downWrite).ok());
    auto atServer = Get(upRead);
    auto atClient = Get(downRead);
    ASSERT_TRUE(atServer.ok() && atClient.ok());
    EXPECT_TRUE(*atServer == up);
    EXPECT_TRUE(*atClient == down);
    // Ending: the client shuts, the server sees the end and closes.
    closeWrite(*client);
    EXPECT_EQ(*Await(ReadAll(server)), "");
    (void)server->Close();
    EXPECT_EQ(*Await(ReadAll(client)), "");
    Get(relay);
  }
}

TEST(RelayStress, ConcurrentRelaysWithClosesFromAnotherThread) {
  constexpr int kRelays = 12;
  constexpr size_t kSize = 512 << 10;
  struct One {
    std::shared_ptr<TcpConn> client, server;
    StreamConnPtr left, right;
    std::future<void> relay;
    std::future<Status> upWrite, downWrite;
    std::future<Result<std::string>> upRead, downRead;
    std::string up, down;
    bool cut = false;
  };
  std::vector<One> all(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    auto& o = all[static_cast<size_t>(i)];
    auto rig = MakeRig();
    o.client = rig.client;
    o.server = rig.server;
    o.left = rig.left;
    o.right = rig.right;
    if (i % 3 == 2) o.right = std::make_shared<Layer>(o.right);  // forces the buffer path
    o.cut = i % 2 == 1;
    o.up = Pattern(kSize, static_cast<uint32_t>(100 + i));
    o.down = Pattern(kSize, static_cast<uint32_t>(200 + i));
    o.relay = Start(Relay(o.left, o.right));
    o.upWrite = Start(WriteAll(o.client, o.up));
    o.downWrite = Start(WriteAll(o.server, o.down));
    o.upRead = Start(ReadAll(o.server, kSize));
    o.downRead = Start(ReadAll(o.client, kSize));
  }
  std::thread closer([&] {
    for (auto& o : all)
      if (o.cut) {
        (void)o.left->Close();
        (void)o.right->Close();
      }
  });
  closer.join();
  for (auto& o : all) {
    auto upW = Get(o.upWrite);
    auto downW = Get(o.downWrite);
    auto atServer = Get(o.upRead);
    auto atClient = Get(o.downRead);
    if (o.cut) {
      Get(o.relay);  // ends without the peers' help
      continue;
    }
    ASSERT_TRUE(upW.ok() && downW.ok() && atServer.ok() && atClient.ok());
    EXPECT_TRUE(*atServer == o.up);
    EXPECT_TRUE(*atClient == o.down);
    ASSERT_FALSE(o.client->CloseWrite());
    ASSERT_FALSE(o.server->CloseWrite());
  }
  for (auto& o : all)
    if (!o.cut) Get(o.relay);
  for (auto& o : all) EXPECT_EQ(dynamic_cast<TcpConn&>(*o.left).NativeHandle(), -1);
}

}  // namespace
}  // namespace krav::net
