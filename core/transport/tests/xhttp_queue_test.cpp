// The server's upload queue (order, bounds, the shared byte budget, close,
// the stream-up reader) and the client's transport reuse limits under an
// injected clock.
#include "transport/xhttp/reuse.hpp"
#include "transport/xhttp/upload_queue.hpp"

#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::transport::xhttp {
namespace {

using testsupport::Await;
using testsupport::Eventually;
using testsupport::Get;
using testsupport::Start;

// Does a single Read and cuts the string to what arrived, which may be less than n. The queue is
// taken by reference, so it has to outlive the coroutine when this is handed to Start.
awaitable<Result<std::string>> ReadSome(UploadQueue& q, size_t n) {
  std::string out(n, '\0');
  auto r = co_await q.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) co_return r.error();
  out.resize(*r);
  co_return out;
}

// Asks just for what is still lacking, so it doesn't take bytes past n. On an error the part
// already read is dropped and the error returned; n of 0 returns at once without reading.
awaitable<Result<std::string>> ReadN(UploadQueue& q, size_t n) {
  std::string all;
  while (all.size() < n) {
    auto r = co_await ReadSome(q, n - all.size());
    if (!r) co_return r.error();
    all += *r;
  }
  co_return all;
}

// The null last field makes this a packet with a payload. The stream-up tests build Packet
// directly to put a connection there instead.
Packet P(uint64_t seq, std::string payload) { return Packet{seq, std::move(payload), nullptr}; }

TEST(XhttpUploadQueue, OrderAndRepeats) {
  struct Case {
    std::vector<std::pair<uint64_t, std::string>> pushes;
    std::string want;
  };
  const Case cases[] = {
      {{{2, "c"}, {0, "a"}, {1, "b"}}, "abc"},
      {{{0, "a"}, {1, ""}, {2, "c"}}, "ac"},           // an empty payload just advances
      {{{1, "x"}, {1, "b"}, {0, "a"}}, "ab"},          // the last payload wins
      {{{0, "hello "}, {1, "world"}}, "hello world"},
  };
  for (const auto& c : cases) {
    // In the third row sequence 1 is pushed twice before 0 arrives: "b" replaces "x", and the
    // reader gets "a" and then "b".
    auto qp = std::make_shared<UploadQueue>(30);
    auto& q = *qp;
    for (auto& [seq, payload] : c.pushes) ASSERT_TRUE(Await(q.Push(P(seq, payload))).ok());
    EXPECT_LE(q.HeldPackets(), c.pushes.size());
    // Asking for exactly the wanted length matters: the queue is still open, so a read past the
    // last piece would wait for a further push.
    auto got = Await(ReadN(q, c.want.size()));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(XhttpUploadQueue, ReadWaitsForTheNextPiece) {
  auto qp = std::make_shared<UploadQueue>(30);
    auto& q = *qp;
  // The read starts on an empty queue. Packet 1 must not satisfy it, since 0 is still due. Once 0
  // comes it returns "a" alone although "b" is held and the buffer has room for ten bytes: one
  // read stops at the end of a packet.
  auto f = Start(ReadSome(q, 10));
  ASSERT_TRUE(Await(q.Push(P(1, "b"))).ok());
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(Await(q.Push(P(0, "a"))).ok());
  auto got = Get(f);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "a");
  EXPECT_EQ(*Await(ReadSome(q, 10)), "b");
}

TEST(XhttpUploadQueue, TooManyOutOfOrder) {
  auto qp = std::make_shared<UploadQueue>(30);
    auto& q = *qp;
  // Sequence 0 is left out, so nothing can be delivered and all packets stay held. With a limit of
  // 30 the queue still takes 31, one over the limit; that extra one is what turns the read below
  // into an error instead of a wait.
  for (uint64_t i = 1; i <= 31; ++i) ASSERT_TRUE(Await(q.Push(P(i, "x"))).ok()) << i;
  EXPECT_EQ(q.HeldPackets(), 31u);
  auto r = Await(ReadSome(q, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "packet queue is too large");
  // A 32nd push waits until a piece is read or the queue closes.
  auto blocked = Start(q.Push(P(40, "y")));
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Close reports no error itself, and it has to wake the waiting push, or Get below would not
  // return with the pipe error.
  EXPECT_FALSE(q.Close());
  auto st = Get(blocked);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "io: read/write on closed pipe");
}

TEST(XhttpUploadQueue, FullQueueWaitsForTheReader) {
  auto qp = std::make_shared<UploadQueue>(2);
    auto& q = *qp;
  // Same bound as above, with a limit of 2 and three packets taken, but here sequence 0 is
  // present. Reading "0" therefore makes room, the waiting push of 3 completes, and the rest comes
  // out as "123".
  for (uint64_t i = 0; i <= 2; ++i) ASSERT_TRUE(Await(q.Push(P(i, std::to_string(i)))).ok());
  auto blocked = Start(q.Push(P(3, "3")));
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(*Await(ReadSome(q, 1)), "0");
  ASSERT_TRUE(Get(blocked).ok());
  EXPECT_EQ(*Await(ReadN(q, 3)), "123");
}

TEST(XhttpUploadQueue, CloseAndReader) {
  auto qp = std::make_shared<UploadQueue>(30);
    auto& q = *qp;
  ASSERT_TRUE(Await(q.Push(P(0, "ab"))).ok());
  ASSERT_TRUE(Await(q.Push(P(2, "late"))).ok());
  EXPECT_FALSE(q.Close());
  // Packet 1 would close the gap before "late", but a closed queue takes nothing more. What is in
  // order, "ab", can still be read; then the end is reported and "late" stays undelivered.
  EXPECT_EQ(Await(q.Push(P(1, "x"))).error().Message(), "io: read/write on closed pipe");
  EXPECT_EQ(*Await(ReadSome(q, 10)), "ab");
  auto end = Await(ReadSome(q, 10));
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrEof()));

  auto sp = std::make_shared<UploadQueue>(30);
    auto& s = *sp;
  auto [a, b] = net::deadline::Pipe();
  // A packet with a connection turns the queue over to that reader. From then on both a payload
  // and a second connection are refused with the same message, which the handler sends on with its
  // 409.
  ASSERT_TRUE(Await(s.Push(Packet{0, "", a})).ok());
  EXPECT_EQ(Await(s.Push(P(0, "x"))).error().Message(), "uploadQueue.reader already exists");
  EXPECT_EQ(Await(s.Push(Packet{0, "", b})).error().Message(), "uploadQueue.reader already exists");
}

TEST(XhttpUploadQueue, SharedByteBudget) {
  auto budget = std::make_shared<ByteBudget>(10);
  auto ap = std::make_shared<UploadQueue>(30, budget), bp = std::make_shared<UploadQueue>(30, budget);
  auto &a = *ap, &b = *bp;
  // The budget counts bytes over both queues: 6 in a and 4 in b make 10. One more byte is refused
  // at once instead of waiting, and Held stays at 10, so a refused push takes nothing from the
  // budget.
  ASSERT_TRUE(Await(a.Push(P(1, "123456"))).ok());
  ASSERT_TRUE(Await(b.Push(P(1, "1234"))).ok());
  auto over = Await(b.Push(P(2, "x")));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(ErrBudgetExceeded()));
  EXPECT_EQ(budget->Held.load(), 10);
  // Read bytes go back to the budget; so do a closed queue's.
  ASSERT_TRUE(Await(a.Push(P(0, "0"))).ok() == false);  // 1 more byte does not fit either
  // An empty payload costs no bytes, so it fits a full budget. It fills the gap at 0 and lets
  // "1234" out; reading those four bytes brings Held from 10 to 6.
  ASSERT_TRUE(Await(b.Push(P(0, ""))).ok());
  EXPECT_EQ(*Await(ReadN(b, 4)), "1234");
  EXPECT_EQ(budget->Held.load(), 6);
  {
    // Held goes from 6 back to 10 here. The queue is then dropped with its packet unread and
    // without a Close call, and its four bytes must still return.
    auto c = std::make_shared<UploadQueue>(30, budget);
    ASSERT_TRUE(Await(c->Push(P(5, "abcd"))).ok());
  }
  EXPECT_EQ(budget->Held.load(), 6);
}

// A transport that counts its closes.
struct CountingTransport : RoundTripper {
  explicit CountingTransport(int id) : id(id) {}
  // These tests lend and release transports but send no request, so an error is enough.
  awaitable<Result<Response>> RoundTrip(ContextPtr, Request, StreamConnPtr) override {
    co_return Error::New("unused");
  }
  void CloseTransport() override { ++closes; }
  int id;
  int closes = 0;
};

// The manager's callbacks point into this object, so it must outlive the manager; each block below
// declares it first for that reason. Setting now moves the manager's clock without waiting, and
// made keeps every transport alive so its closes can be read after the manager has dropped it.
struct ReuseFixture {
  TimePoint now = Clock::now();
  std::vector<std::shared_ptr<CountingTransport>> made;
  ReuseManagerPtr Make(ReuseConfig c) {
    auto m = ReuseManager::New(
        c,
        [this] {
          // The size is read before the push, so ids count from 0 and match the index in made.
          made.push_back(std::make_shared<CountingTransport>(int(made.size())));
          return made.back();
        },
        [this] { return now; });
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : nullptr;
  }
  // Tells which transport is behind a handle. Both casts are unchecked: the handle must come from
  // a manager built by Make.
  static int Id(const RoundTripperPtr& t) {
    return static_cast<CountingTransport*>(static_cast<ReuseTransport*>(t.get())->Entry()->transport.get())->id;
  }
};

TEST(XhttpReuse, Limits) {
  {  // all empty: one transport for everyone
    ReuseFixture f;
    auto m = f.Make({});
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(f.made.size(), 1u);
    EXPECT_EQ(ReuseFixture::Id(c), 0);
  }
  {  // max-connections 2: two are made first, then the one with fewer users
    ReuseFixture f;
    auto m = f.Make({.MaxConnections = "2"});
    auto a = m->GetTransport();
    // On a handle this gives the loan back and doesn't close the transport. Transport 0 is now
    // idle, yet the next call makes another because there are fewer than 2; c then goes to 0,
    // which has no users against one on transport 1.
    a->CloseTransport();
    auto b = m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    auto c = m->GetTransport();
    EXPECT_EQ(ReuseFixture::Id(c), 0);
  }
  {  // max-concurrency 1
    ReuseFixture f;
    auto m = f.Make({.MaxConcurrency = "1"});
    // Transport 0 is full with one user, so b needs a second. After both are released, c takes 0
    // again and no third is made.
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    a->CloseTransport();
    b->CloseTransport();
    auto c = m->GetTransport();
    EXPECT_EQ(ReuseFixture::Id(c), 0);
    EXPECT_EQ(f.made.size(), 2u);
  }
  {  // c-max-reuse-times 1: lent twice, closed at the last release
    ReuseFixture f;
    auto m = f.Make({.CMaxReuseTimes = "1"});
    // The first loan isn't counted as a reuse: a opens transport 0, b is its one reuse, and c
    // needs transport 1.
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(ReuseFixture::Id(b), 0);
    EXPECT_EQ(ReuseFixture::Id(c), 1);
    a->CloseTransport();
    EXPECT_EQ(f.made[0]->closes, 0);
    b->CloseTransport();
    b->CloseTransport();  // a handle releases once
    EXPECT_EQ(f.made[0]->closes, 1);
  }
  {  // h-max-request-times 1
    ReuseFixture f;
    auto m = f.Make({.HMaxRequestTimes = "1"});
    auto a = m->GetTransport(), b = m->GetTransport();
    EXPECT_EQ(f.made.size(), 2u);
    // Transport 0 has used up its one request, so its release closes it. The entry stays in the
    // list until the next GetTransport, hence 2 entries before and after: first 0 and 1, then 1
    // and 2.
    a->CloseTransport();
    EXPECT_EQ(f.made[0]->closes, 1);
    EXPECT_EQ(m->Entries(), 2u);
    auto c = m->GetTransport();
    EXPECT_EQ(m->Entries(), 2u);  // the closed one dropped, a new one made
    EXPECT_EQ(ReuseFixture::Id(c), 2);
  }
  {  // h-max-reusable-secs 10: lent while busy, dropped once idle
    ReuseFixture f;
    auto m = f.Make({.HMaxReusableSecs = "10"});
    auto a = m->GetTransport();
    // 11 seconds is past the limit of 10, but a still holds transport 0, so b shares it. The close
    // waits for the last of the two releases.
    f.now += std::chrono::seconds(11);
    auto b = m->GetTransport();
    EXPECT_EQ(ReuseFixture::Id(b), 0);
    a->CloseTransport();
    EXPECT_EQ(f.made[0]->closes, 0);
    b->CloseTransport();
    EXPECT_EQ(f.made[0]->closes, 1);
    auto c = m->GetTransport();
    EXPECT_EQ(ReuseFixture::Id(c), 1);
    EXPECT_EQ(m->Entries(), 1u);
  }
  {  // Close of the manager closes every transport once
    ReuseFixture f;
    auto m = f.Make({.MaxConcurrency = "1"});
    auto a = m->GetTransport(), b = m->GetTransport();
    // Transports still on loan are closed too. The later release of a must not close its transport
    // a second time.
    EXPECT_FALSE(m->Close());
    a->CloseTransport();
    EXPECT_EQ(f.made[0]->closes, 1);
    EXPECT_EQ(f.made[1]->closes, 1);
  }
}

TEST(XhttpReuse, ConfigErrors) {
  // No config gives success with a null manager, which callers must tell apart from an empty
  // config: that one gives a manager that shares a single transport.
  auto none = ReuseManager::New(std::nullopt, [] { return RoundTripperPtr(); });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  const std::pair<ReuseConfig, const char*> bad[] = {
      {{.MaxConcurrency = "x"}, "invalid max-concurrency: "},
      {{.MaxConnections = "2-1"}, "invalid max-connections: invalid range: 2-1"},
      {{.CMaxReuseTimes = "a"}, "invalid c-max-reuse-times: "},
      {{.HMaxRequestTimes = "-"}, "invalid h-max-request-times: "},
      {{.HMaxReusableSecs = "1-2-3"}, "invalid h-max-reusable-secs: invalid range: 1-2-3"},
  };
  for (const auto& [c, want] : bad) {
    auto m = ReuseManager::New(c, [] { return RoundTripperPtr(); });
    ASSERT_FALSE(m.ok()) << want;
    // rfind from position 0 tests for a prefix, since some rows give just the start of the message
    // and leave the detail after it open.
    EXPECT_EQ(m.error().Message().rfind(want, 0), 0u) << m.error().Message();
  }
}

}  // namespace
}  // namespace krav::transport::xhttp
